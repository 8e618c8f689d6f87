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

}  // namespace
}  // namespace hako::test
