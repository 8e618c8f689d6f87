// memory_limits_test.cpp -- small stack and address-space limits, as `ulimit -s` and `ulimit -v`
// set them: the work is done, or it ends with error 15 and the usual clean-up; never a crash.
#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

const fs::path LICENSE = "/usr/share/common-licenses/GPL-3";

class MemoryLimits : public testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(LICENSE, dir / "gpl.txt");
        const Bytes text = sample_text(300'000);
        write_bytes(dir / "big.txt", text);
        const RunResult made = run_hako({"a", "arc", "gpl.txt", "big.txt"}, {.cwd = dir.path()});
        ASSERT_EQ(made.status, 0) << made.err;
        archive = read_bytes(dir / "ARC.LZH");
    }
    TempDir dir;
    Bytes archive;
};

// Each command with a 256 KiB stack: the stream buffers and the decoder's history are on the heap.
TEST_F(MemoryLimits, ASmallStackIsEnough) {
    const RunOptions small = {.cwd = dir.path(), .stack_limit = 256 * 1024};
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"t", "arc"},
                                               {"l", "arc"},
                                               {"p", "arc", "GPL.TXT"},
                                               {"e", "-m", "arc", "OUT\\"},
                                               {"u", "arc", "gpl.txt"},
                                               {"f", "-c", "arc"},
                                               {"s", "arc"},
                                               {"d", "arc", "BIG.TXT"}}) {
        const RunResult r = run_hako(args, small);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(read_file(dir / "OUT/GPL.TXT"), read_file(LICENSE));
    EXPECT_EQ(read_bytes(dir / "OUT/BIG.TXT"), read_bytes(dir / "big.txt"));
}

// An address-space limit from too small to load the program up to enough: every run either does
// its work or stops with error 15, leaving no partial file and the archive as it was.
TEST_F(MemoryLimits, ARefusedAllocationIsError15WithTheCleanUp) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    const std::string expected = read_file(LICENSE);
    int refused = 0;
    int done = 0;
    for (long limit = 1 << 20; limit <= 12 << 20; limit += 96 << 10) {
        SCOPED_TRACE(limit);
        const RunOptions options = {.cwd = dir.path(), .address_space_limit = limit};
        fs::remove_all(dir / "OUT");
        const RunResult e = run_hako({"e", "-m", "arc", "OUT\\"}, options);
        // 127: the loader itself found no room; the program never ran.
        if (e.status == 127) continue;
        const RunResult u = run_hako({"u", "-c", "arc", "gpl.txt"}, options);
        for (const RunResult* r : {&e, &u}) {
            ASSERT_TRUE(r->status == 0 || r->status == 2) << r->status << r->err;
            if (r->status == 2) {
                ++refused;
                EXPECT_TRUE(r->err.ends_with("\nNo hay memoria suficiente\n")) << r->err;
            } else {
                ++done;
            }
        }
        if (e.status == 0) {
            EXPECT_EQ(read_file(dir / "OUT/GPL.TXT"), expected);
        } else {
            // What was being written is gone; what was whole stays whole.
            if (fs::exists(dir / "OUT")) {
                for (const std::string& name : files_below(dir / "OUT"))
                    EXPECT_EQ(read_bytes(dir / "OUT" / name),
                              read_bytes(dir / (name == "GPL.TXT" ? "gpl.txt" : "big.txt")))
                        << name;
            }
        }
        if (u.status == 2) {
            EXPECT_EQ(read_bytes(dir / "ARC.LZH"), archive);
        }
        // No backup or temporary archive is left behind.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.is_regular_file()) beside.push_back(entry.path().filename().string());
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"ARC.LZH", "big.txt", "gpl.txt"}));
        write_bytes(dir / "ARC.LZH", archive);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(done, 0);
}

// A folder of many files under limits just below the one that lets the run end: a refusal while
// the list of names grows past its first name is message 9, elsewhere message 15; either way no
// archive or temporary file is left.
TEST(MemoryLimitsOfTheNameList, AListThatCannotGrowIsMessage9) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
    TempDir dir;
    fs::create_directory(dir / "tree");
    for (int i = 10000; i < 15000; ++i)
        write_bytes(dir / "tree" / ("a_rather_long_name_that_takes_room_" + std::to_string(i)), {});
    const auto run = [&](long limit) {
        fs::remove(dir / "ARC.LZH");
        return run_hako({"a", "-r", "arc", "tree\\"},
                        {.cwd = dir.path(), .address_space_limit = limit});
    };
    // The smallest limit, to 16 KiB, at which the run ends well.
    long low = 1 << 20;
    long high = 64 << 20;
    ASSERT_EQ(run(high).status, 0);
    while (high - low > 16 << 10) {
        const long middle = (low + high) / 2;
        (run(middle).status == 0 ? high : low) = middle;
    }
    int names = 0;
    for (long limit = high - (16 << 10); limit > high - (1 << 20); limit -= 16 << 10) {
        SCOPED_TRACE(limit);
        const RunResult r = run(limit);
        if (r.status == 0 || r.status == 127) continue;
        ASSERT_EQ(r.status, 2) << r.err;
        if (r.err.ends_with("\nNo hay memoria para mas nombres de fichero\n"))
            ++names;
        else
            EXPECT_TRUE(r.err.ends_with("\nNo hay memoria suficiente\n")) << r.err;
        EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));
        EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
    }
    EXPECT_GT(names, 0);
}

// A directory whose buffer cannot be had is not taken for an empty one, which would leave its
// files out of an archive that reports success.
TEST(MemoryLimitsOfTheNameList, ADirectoryWithoutMemoryIsMessage15) {
    TempDir dir;
    fs::create_directories(dir / "tree" / "sub");
    write_bytes(dir / "tree" / "a.txt", Bytes{'a'});
    write_bytes(dir / "tree" / "sub" / "b.txt", Bytes{'b'});
    const RunResult r = run_hako(
        {"a", "-r", "arc", "tree\\"},
        {.cwd = dir.path(),
         .env = {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "HAKO_FAULT_OPENDIR=sub"},
         .unset_env = {"ASAN_OPTIONS"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with("\nNo hay memoria suficiente\n")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));
}

}  // namespace
}  // namespace hako::test
