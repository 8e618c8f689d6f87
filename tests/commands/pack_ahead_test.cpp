// pack_ahead_test.cpp -- adding with the pool's workers gives what the main thread alone gives:
// the archive byte for byte, standard output, the error stream with its progress lines, the
// status, and the same end when a break comes in the middle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "commands/ahead_support.h"

namespace hako::test {
namespace {

// Members whose sizes sit around the 60 bytes read ahead, the 59 repeated ones and the ring's
// 4,096, so that the run state each member starts from comes from every part of the one before;
// real licences; many small files; and, with `large`, one beyond what is held in memory, which
// streams.
void make_pack_folder(const fs::path& root, bool large = true) {
    const std::vector<std::size_t> sizes = {0,    1,    59,   60,   61,    100,  118,  119,
                                            120,  4095, 4096, 4155, 4156,  4157, 4215, 8251,
                                            8252, 9000, 0,    2,    70000, 3,    4216, 61};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string content = random_bytes(sizes[i], static_cast<unsigned>(i));
        // Text-like halves, shifted from file to file, make long matches that reach into the
        // carried bytes, which differ from member to member.
        for (std::size_t k = 0; k < content.size() / 2; ++k) content[k] = "abcab cab"[(k + i) % 9];
        const fs::path path = root / ("s" + std::to_string(i % 3)) / ("f" + std::to_string(i));
        fs::create_directories(path.parent_path());
        write_file(path, content);
    }
    // Just past the 60 bytes read ahead, of two letters: the coding of about a quarter of them
    // depends on the run state the files before leave.
    std::mt19937 letters(5);
    for (int i = 0; i < 40; ++i) {
        std::string content(61 + static_cast<std::size_t>(i % 3), 'a');
        for (char& c : content) c = "ab"[letters() % 2];
        write_file(root / "ab" / ("t" + std::to_string(100 + i)), content);
    }
    copy_licences(root / "lic");
    for (int i = 0; i < 150; ++i)
        write_file(root / "many" / ("m" + std::to_string(i)),
                   std::string(static_cast<std::size_t>(i * 7), static_cast<char>('a' + i % 26)) +
                       random_bytes(static_cast<std::size_t>(i), 1000u + static_cast<unsigned>(i)));
    // Files large enough to be coded before their turn, one among the first members and one
    // among the last: the members between then start from states worked out from the sizes and
    // ends of the files before them.
    for (const auto& [name, size] :
         {std::pair{"s1/e1", 1500000u}, std::pair{"many/e2", 2300000u}}) {
        std::string content = random_bytes(size, size);
        for (std::size_t k = 0; k < content.size(); k += 3) content[k] = "the licence "[k % 12];
        write_file(root / name, content);
    }
    // Past the 16 MiB kept in memory: compressed by the main thread while the others wait.
    if (!large) return;
    std::string content = random_bytes(4096, 7);
    while (content.size() <= (16u << 20)) content += content.substr(0, 1 << 20);
    write_file(root / "big" / "large", content);
}

struct Outcome {
    RunResult result;
    std::vector<std::uint8_t> archive;
    bool left_files = false;
    std::map<std::string, std::string> sources;  // what M left of them
};

// `hako a -r arc src\` (or `command` for `a`) into a new archive, or over the one there with
// `again`, with the pool's four workers or with none.
Outcome pack(const fs::path& dir, bool pooled, std::vector<std::string> env = {},
             bool again = false, const std::string& command = "a") {
    if (!again) fs::remove(dir / "ARC.LZH");
    env.push_back(pooled ? "HAKO_THREADS=4" : "HAKO_THREADS=1");
    Outcome o;
    o.result =
        run_hako({command, "-r", "arc", "src\\"}, {.cwd = dir, .env = env, .err_terminal = true});
    if (command == "m") o.sources = snapshot(dir / "src");
    if (fs::exists(dir / "ARC.LZH")) o.archive = read_bytes(dir / "ARC.LZH");
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "src" && e.path().filename() != "ARC.LZH") o.left_files = true;
    return o;
}

// The pooled run gave what the run without helpers gave: status, output, error stream, archive.
void expect_as_without_helpers(const Outcome& all, const Outcome& one) {
    EXPECT_EQ(all.result.status, one.result.status);
    EXPECT_EQ(all.result.out, one.result.out);
    EXPECT_EQ(all.result.err, one.result.err);
    EXPECT_TRUE(all.archive == one.archive) << "archives differ";
}

TEST(AddOnEveryProcessor, SameAsOnOneProcessor) {
    TempDir dir;
    make_pack_folder(dir / "src");
    const Outcome one = pack(dir.path(), false);
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    EXPECT_GT(one.archive.size(), 100000u);
    const Outcome all = pack(dir.path(), true);
    expect_as_without_helpers(all, one);
}

// Thousands of files across many folders, most too small to be handed to a worker: none is left
// out on either side, the archives are the same, and restored into a tree that has some of the
// names in another case, each member goes to the existing entry.
TEST(AddOnEveryProcessor, ThousandsOfSmallFilesInManyFolders) {
    TempDir dir;
    constexpr int FOLDERS = 40;
    constexpr int FILES = 80;
    for (int k = 0; k < FOLDERS; ++k) {
        fs::create_directories(dir / "src" / ("d" + std::to_string(k)));
        for (int i = 0; i < FILES; ++i) {
            const auto size = static_cast<std::size_t>((i * 37 + k * 11) % 5000);
            write_file(dir / "src" / ("d" + std::to_string(k)) / ("f" + std::to_string(i)),
                       random_bytes(size, static_cast<unsigned>(k * FILES + i)));
        }
    }
    const Outcome one = pack(dir.path(), false);
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    const Outcome all = pack(dir.path(), true);
    expect_as_without_helpers(all, one);
    EXPECT_EQ(member_names(dir / "ARC.LZH").size(), static_cast<std::size_t>(FOLDERS * FILES));

    // Members are stored as "D39\\F79": the existing entries differ in case, found after
    // thousands of members in other folders.
    const std::vector<std::pair<const char*, const char*>> existing = {
        {"Out/d0/F0", "src/d0/f0"}, {"Out/d39/f79", "src/d39/f79"}, {"Out/D20/f41", "src/d20/f41"}};
    for (const auto& [name, source] : existing) {
        fs::create_directories((dir / name).parent_path());
        write_file(dir / name, "old");
        // Older than the member, so that it is replaced.
        fs::last_write_time(dir / name, fs::last_write_time(dir / source) - std::chrono::hours(48));
    }
    RunResult x = run_hako({"x", "-x", "-m", "arc", "OUT\\"}, {.cwd = dir.path()});
    ASSERT_EQ(x.status, 0) << x.err;
    for (const auto& [name, source] : existing)
        EXPECT_TRUE(read_file(dir / name) == read_file(dir / source)) << name;
    std::size_t restored = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "Out"))
        if (e.is_regular_file()) ++restored;
    EXPECT_EQ(restored, static_cast<std::size_t>(FOLDERS * FILES));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir / "Out"), {}).size(),
              static_cast<std::size_t>(FOLDERS));
}

// Over an archive that holds the folder every member gives way to its file, so the pool codes
// them as for a new archive: the same archive as without helpers.
TEST(AddOnEveryProcessor, ReplacingEveryMemberAsOnOneProcessor) {
    TempDir dir;
    make_pack_folder(dir / "src", false);
    ASSERT_EQ(pack(dir.path(), false).result.status, 0);
    const std::vector<std::uint8_t> first = read_bytes(dir / "ARC.LZH");
    const Outcome one = pack(dir.path(), false, {}, true);
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    write_bytes(dir / "ARC.LZH", first);
    const Outcome all = pack(dir.path(), true, {}, true);
    expect_as_without_helpers(all, one);
}

// The main thread codes the first file itself while the feeder gathers the small files behind it
// into one job and then waits for room for a large file, the room taken by a larger one coded
// before its turn: the gathered files must count as fed, or the main thread waits for them while
// the feeder waits for the main thread. A run that hangs is broken off, and fails.
TEST(AddOnEveryProcessor, SmallFilesGatheredBeforeAFileThatWaitsForRoom) {
    TempDir dir;
    write_file(dir / "src" / "0first", random_bytes(4u << 20, 1));
    for (int i = 10; i < 30; ++i)
        write_file(dir / "src" / ("a" + std::to_string(i)),
                   random_bytes(100, static_cast<unsigned>(i)));
    write_file(dir / "src" / "b", random_bytes((12u << 20) + (512u << 10), 2));
    write_file(dir / "src" / "d", random_bytes(15u << 20, 3));
    std::vector<std::uint8_t> archives[2];
    for (int pooled = 0; pooled < 2; ++pooled) {
        fs::remove(dir / "ARC.LZH");
        const RunResult r =
            run_hako({"a", "arc", "src\\"}, {.cwd = dir.path(),
                                             .env = {pooled ? "HAKO_THREADS=4" : "HAKO_THREADS=1"},
                                             .signal_after_ms = SANITIZED ? 60000 : 20000});
        ASSERT_EQ(r.status, 0) << (pooled ? "pooled" : "alone");
        archives[pooled] = read_bytes(dir / "ARC.LZH");
    }
    EXPECT_TRUE(archives[0] == archives[1]) << "archives differ";
}

// Files changed once the workers have read them, before their turn: just before the first write
// of the new archive, which the main thread makes once it has stored the first file (random
// bytes, stored as they are; the workers read the small files behind it meanwhile). The run ends
// as without helpers, where each change is seen when the file is opened in its turn.
TEST(AddOnEveryProcessor, FilesChangedAfterTheListingAsOnOneProcessor) {
    const std::vector<std::string> all_changes = {"append",     "rewrite", "shrink", "replace",
                                                  "unreadable", "remove",  "fifo"};
    // Dated alike in every run: the runs compared make their folders at other moments.
    const auto make = [&](const fs::path& root) {
        write_file(root / "a", random_bytes(100000, 1));
        set_mtime(root / "a", 2001, 2, 3, 4, 5, 6);
        for (std::size_t i = 0; i < all_changes.size(); ++i) {
            const fs::path file = root / ("c" + std::to_string(i));
            write_file(file,
                       std::string(150 + i, 'c') + random_bytes(80, static_cast<unsigned>(i)));
            set_mtime(file, 2001, 2, 3, 4, 5, 6);
        }
    };
    // "unreadable" is read all the same by root, and stored read-only.
    const int denied = geteuid() == 0 ? 0 : 2;
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"append", "rewrite", "shrink", "replace", "unreadable"}, denied},
        {{"remove"}, 2},
        {{"fifo"}, 2}};
    TempDir unchanged;
    make(unchanged / "src");
    const Outcome as_listed = pack(unchanged.path(), false);
    ASSERT_EQ(as_listed.result.status, 0) << as_listed.result.err;
    // M deletes a file only while it is the version stored.
    for (const auto& [changes, status] : cases)
        for (const std::string command : {"a", "m"}) {
            SCOPED_TRACE(command + " " + changes.front());
            Outcome outcomes[2];
            for (const bool pooled : {false, true}) {
                TempDir dir;
                make(dir / "src");
                std::string list = "HAKO_FAULT_CHANGE_AT_WRITE=HAKO_.)2(";
                for (const std::string& how : changes) {
                    const auto at = std::find(all_changes.begin(), all_changes.end(), how);
                    list +=
                        ";" + how + ":" +
                        (dir / "src" / ("c" + std::to_string(at - all_changes.begin()))).string();
                }
                outcomes[pooled] =
                    pack(dir.path(), pooled,
                         {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", list},
                         false, command);
            }
            const Outcome& one = outcomes[0];
            const Outcome& all = outcomes[1];
            EXPECT_EQ(one.result.status, status) << one.result.err;
            EXPECT_FALSE(one.archive == as_listed.archive) << "the change came too late";
            expect_as_without_helpers(all, one);
            EXPECT_FALSE(all.left_files);
            EXPECT_TRUE(all.sources == one.sources) << "M left other files";
        }
}

// A break at a call of the pool's run ends it as a break at some call ends the run without
// helpers: the same words, no archive and no temporary file left behind, whichever file the
// workers had reached.
TEST(AddOnEveryProcessor, BreakEndsTheRunAsOnOneProcessor) {
    TempDir dir;
    make_pack_folder(dir / "src", false);
    const auto broken_at = [&](int call, bool pooled) {
        return pack(dir.path(), pooled, {"HAKO_TEST_BREAK_AT=" + std::to_string(call)});
    };
    for (const int at : {300, 2000}) {
        SCOPED_TRACE(at);
        const Outcome all = broken_at(at, true);
        EXPECT_NE(all.result.status, 0);
        EXPECT_FALSE(all.left_files);
        EXPECT_TRUE(all.archive.empty());
        bool found = false;
        for (const Outcome& one : breaks_of_same_lengths(
                 at, all, [&](int call) { return broken_at(call, false); },
                 [](const Outcome& o) { return o.result; }))
            found =
                found || (one.result.out == all.result.out && one.result.err == all.result.err &&
                          one.result.status == all.result.status && !one.left_files);
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace hako::test
