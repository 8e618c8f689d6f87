// extract_ahead_test.cpp -- extracting and printing an archive with the pool's workers gives what
// the main thread alone gives: the files left (bytes, dates, attributes), standard output, the
// error stream with its progress marks, the questions and the status, also for damaged members,
// reads and writes that fail, a break or a kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "commands/ahead_support.h"

namespace hako::test {
namespace {

// Members of the other method hako reads, made of literals alone (a flag byte of eight ones
// before every eight bytes): their bytes reach the member stream one at a time, so its buffer
// fills and is written whole, also as the last thing of a member of sixteen blocks exactly.
FixtureMember literal_lz5_member(const std::string& name, const std::string& content) {
    FixtureMember m;
    m.method = "-lz5-";
    m.name = name;
    for (std::size_t at = 0; at < content.size(); at += 8) {
        m.packed.push_back(0xFF);
        for (std::size_t k = at; k < at + 8 && k < content.size(); ++k)
            m.packed.push_back(static_cast<std::uint8_t>(content[k]));
    }
    m.original_size = static_cast<std::uint32_t>(content.size());
    m.crc = fixture_crc16({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    m.date = dos_date(2001, 2, 3);
    m.time = dos_time(4, 5, 6);
    return m;
}

// The settings that load the fault library into hako and kill it at the `at`-th change of a file.
std::vector<std::string> killed_at(int at) {
    return {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
            "HAKO_FAULT_KILL_AT=" + std::to_string(at)};
}

// What a run leaves in its folder: each file's size, a digest of its bytes, its time and its
// mode, so that a difference is shown without the bytes.
std::map<std::string, std::string> files_left(const fs::path& dir, bool times) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        const std::string relative = fs::relative(entry.path(), dir).string();
        if (S_ISDIR(st.st_mode)) {
            files[relative] = "dir " + std::to_string(st.st_mode & 07777);
            continue;
        }
        const std::string bytes = read_file(entry.path());
        files[relative] = std::to_string(bytes.size()) + " " +
                          std::to_string(std::hash<std::string>{}(bytes)) + " " +
                          (times ? std::to_string(st.st_mtime) : "-") + " " +
                          std::to_string(st.st_mode & 07777);
    }
    return files;
}

// Where two texts part, and their sizes; empty when they are the same.
std::string parting(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", apart from " + std::to_string(at) + ": '" + a.substr(at, 80) + "' against '" +
           b.substr(at, 80) + "'";
}

// The entries of two folders' listings that differ; empty when none does.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
    std::string text;
    for (const auto& [name, state] : a)
        if (const auto found = b.find(name); found == b.end() || found->second != state)
            text += name + ": " + state + " against " +
                    (found == b.end() ? "nothing" : found->second) + "\n";
    for (const auto& [name, state] : b)
        if (!a.contains(name)) text += name + ": nothing against " + state + "\n";
    return text;
}

struct Extraction {
    std::vector<std::string> args;  // the archive is ../t.lzh
    std::vector<std::string> env = {};
    std::string input = {};
    long file_size_limit = -1;
    // What stands in the folder before the run.
    std::function<void(const fs::path&)> prepare = {};
    // A killed run leaves the file it was writing dated by the clock.
    bool times = true;
    long open_files_limit = -1;
    // On a terminal the progress marks come between a member's writes.
    bool err_terminal = true;
};

class ExtractOnEveryProcessor : public ::testing::Test {
  protected:
    void SetUp() override {
        // The large member has a test of its own: coding it is slow under the sanitizers.
        make_folder(dir_ / "src", false);
        const RunResult packed =
            run_hako({"a", "-r", "arc", "src\\"}, {.cwd = dir_.path(), .env = {"HAKO_THREADS=1"}});
        ASSERT_EQ(packed.status, 0) << packed.err;
        archive_ = read_bytes(dir_ / "ARC.LZH");
        // Before the large member, which stays last.
        const std::vector<std::uint8_t> more =
            fixture_archive({literal_lz5_member("LZ5\\ODD", random_bytes(200000, 3)),
                             literal_lz5_member("LZ5\\WHOLE", random_bytes(16 * 4096, 4))},
                            false);
        const std::vector<Place> places = walk(archive_);
        archive_.insert(archive_.begin() + static_cast<long>(places.back().header), more.begin(),
                        more.end());
        places_ = walk(archive_);
        ASSERT_GT(places_.size(), 130u);
    }

    struct Outcome {
        RunResult result;
        std::map<std::string, std::string> files;
    };

    // One run over t.lzh in a folder of its own: with the pool's four workers, or with none.
    Outcome run_once(const Extraction& run, bool pooled, std::vector<std::string> env = {}) {
        env.insert(env.end(), run.env.begin(), run.env.end());
        env.push_back(pooled ? "HAKO_THREADS=4" : "HAKO_THREADS=1");
        std::vector<std::string> unset;
        for (const std::string& setting : env)
            if (setting.starts_with("ASAN_OPTIONS=")) unset.push_back("ASAN_OPTIONS");
        const fs::path folder = dir_ / (pooled ? "all" : "one");
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (run.prepare) run.prepare(folder);
        Outcome outcome;
        outcome.result = run_hako(run.args, {.cwd = folder,
                                             .input = run.input,
                                             .env = env,
                                             .unset_env = unset,
                                             .file_size_limit = run.file_size_limit,
                                             .open_files_limit = run.open_files_limit,
                                             .err_terminal = run.err_terminal});
        outcome.files = files_left(folder, run.times);
        return outcome;
    }

    // The run without helpers and with the pool, which must agree. Gives the run without.
    RunResult expect_same(const std::vector<std::uint8_t>& bytes, const Extraction& run,
                          int status = -1) {
        write_bytes(dir_ / "t.lzh", bytes);
        const Outcome one = run_once(run, false);
        const Outcome all = run_once(run, true);
        if (status >= 0) {
            EXPECT_EQ(one.result.status, status) << one.result.err.substr(0, 2000);
        }
        EXPECT_EQ(all.result.status, one.result.status);
        EXPECT_EQ(parting(all.result.out, one.result.out), "");
        EXPECT_EQ(parting(all.result.err, one.result.err), "");
        EXPECT_EQ(differences(all.files, one.files), "");
        return one.result;
    }

    // A break at the pool's platform call `at` leaves what a break at some call leaves without
    // helpers.
    void expect_break_as_without_helpers(const std::vector<std::uint8_t>& bytes,
                                         const Extraction& run, int at) {
        write_bytes(dir_ / "t.lzh", bytes);
        const auto broken_at = [&](int call, bool pooled) {
            return run_once(run, pooled, {"HAKO_TEST_BREAK_AT=" + std::to_string(call)});
        };
        const Outcome all = broken_at(at, true);
        EXPECT_NE(all.result.status, 0);
        std::string closest = "none of the same lengths";
        for (const Outcome& one : breaks_of_same_lengths(
                 at, all, [&](int call) { return broken_at(call, false); },
                 [](const Outcome& o) { return o.result; })) {
            if (one.result.out == all.result.out && one.result.err == all.result.err &&
                one.result.status == all.result.status && one.files == all.files)
                return;
            closest = parting(all.result.out, one.result.out) + " " +
                      parting(all.result.err, one.result.err) + " " +
                      differences(all.files, one.files);
        }
        ADD_FAILURE() << "no break without helpers leaves what the pool's at " << at
                      << " leaves; the last of the same lengths: " << closest;
    }

    // A kill at the pool's change of a file `at` leaves the files that a kill at some change
    // without helpers leaves: the same files whole, the others absent. The helpers make changes
    // of their own (they write files that have no name yet), so the counts differ.
    void expect_kill_as_without_helpers(const std::vector<std::uint8_t>& bytes,
                                        const Extraction& run, int at) {
        write_bytes(dir_ / "t.lzh", bytes);
        const auto killed = [&](int call, bool pooled) {
            Extraction stopped = run;
            const std::vector<std::string> kill = killed_at(call);
            stopped.env.insert(stopped.env.end(), kill.begin(), kill.end());
            stopped.times = false;
            return run_once(stopped, pooled);
        };
        const Outcome all = killed(at, true);
        // Files named so far: a replacement passes through a temporary name, a directory is made
        // before its first file.
        const auto files_whole = [](const Outcome& o) {
            return std::count_if(o.files.begin(), o.files.end(), [](const auto& entry) {
                return !entry.second.starts_with("dir") && !entry.first.ends_with("HAKO_NEW.TMP");
            });
        };
        std::string closest = "none with as many files";
        for (const Outcome& one : runs_measuring_the_same(
                 at, all, [&](int call) { return killed(call, false); }, files_whole)) {
            if (one.result.status == all.result.status && one.files == all.files) return;
            closest = differences(all.files, one.files);
        }
        ADD_FAILURE() << "no kill without helpers leaves what the pool's at " << at
                      << " leaves; the last with as many files: " << closest;
    }

    TempDir dir_;
    std::vector<std::uint8_t> archive_;
    std::vector<Place> places_;
};

// With paths and without, below a base directory, some members only, and printed.
TEST_F(ExtractOnEveryProcessor, SameAsOnOneProcessor) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"x", "-x", "../t"},
                                                 {"e", "-m", "../t", "OUT\\"},
                                                 {"x", "-x", "-m", "../t", "BLOCKS\\*", "LZ5\\*"},
                                                 {"p", "../t"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        expect_same(archive_, {.args = args, .input = std::string(8, 'y')}, 0);
    }
}

// A changed byte in a licence, in a member of many blocks and in one whose bytes come one at a
// time, a member whose packed size stops short (its decoding runs into the next header), and an
// archive that ends inside a member.
TEST_F(ExtractOnEveryProcessor, DamagedMembersAsOnOneProcessor) {
    std::vector<std::uint8_t> bytes = archive_;
    const Place& licence = find_member(places_, "-lh1-", 3000);
    bytes[licence.data + licence.packed / 2] ^= 0x5A;
    const Place& blocks = find_member(places_, "-lh1-", 20000);
    bytes[blocks.data + 40] ^= 0x01;
    const Place& literal = find_member(places_, "-lz5-", 100000);
    bytes[literal.data + 70001] ^= 0x10;
    set_packed(bytes, places_[3], places_[3].packed / 2);
    expect_same(bytes, {.args = {"x", "-x", "-m", "../t"}}, 1);
    std::vector<std::uint8_t> cut = archive_;
    cut.resize(blocks.data + blocks.packed / 2);
    expect_same(cut, {.args = {"x", "-x", "-m", "../t"}}, 1);
}

// Reads of the archive that fail or end early under the main thread, at the start of a member's
// data, inside it (also after the writes of its first 64 KiB) and in the look-ahead past it: the
// main thread sees other bytes than the helpers decoded, and must write what one processor
// writes.
TEST_F(ExtractOnEveryProcessor, FailingReadsAsOnOneProcessor) {
    const Place& small = find_member(places_, "-lh1-", 100);
    const Place& blocks = find_member(places_, "-lh1-", 20000);
    const Place& long_one = find_member(places_, "-lh1-", 1000, 200000);
    const Place& literal = find_member(places_, "-lz5-", 100000);
    for (const std::size_t offset :
         {small.data, small.data + small.packed / 2, blocks.data + 5000,
          blocks.data + blocks.packed, long_one.data + long_one.packed * 3 / 4,
          literal.data + 150000}) {
        for (const char* how : {"eio", "short"}) {
            SCOPED_TRACE(std::to_string(offset) + " " + how);
            expect_same(archive_,
                        {.args = {"x", "-x", "-m", "../t"}, .env = faulty_reads(offset, how)});
        }
    }
    // Killed at changes of the files around a member read short in its middle: what the main
    // thread does itself after the parting leaves what one processor leaves.
    for (const auto& [offset, kills] :
         {std::pair{long_one.data + long_one.packed * 3 / 4, std::vector{3, 5, 7}},
          std::pair{literal.data + 150000, std::vector{297, 299, 301}}}) {
        for (const int at : kills) {
            SCOPED_TRACE(std::to_string(offset) + " killed at " + std::to_string(at));
            expect_kill_as_without_helpers(
                archive_, {.args = {"x", "-x", "-m", "../t"}, .env = faulty_reads(offset, "short")},
                at);
        }
    }
}

// A file that may not grow past a size: the write that crosses it fails in the first member that
// large, one write into it or several.
TEST_F(ExtractOnEveryProcessor, FailingWritesAsOnOneProcessor) {
    for (const long limit : {3000L, 20000L, 65536L, 70000L, 150000L}) {
        SCOPED_TRACE(limit);
        const RunResult one =
            expect_same(archive_, {.args = {"x", "-x", "-m", "../t"}, .file_size_limit = limit});
        EXPECT_NE(one.status, 0);
    }
}

// Thousands of small members, their files written ahead by the workers, under limits of open
// files that allow many of them, a few (none are written ahead then) or more than hako asks for:
// every file restored as on one processor, also in a folder where a file or a leftover of an
// interrupted run stands at names the members take.
TEST_F(ExtractOnEveryProcessor, ManySmallFilesAsOnOneProcessor) {
    std::vector<FixtureMember> members;
    for (int i = 0; i < 3000; ++i) {
        const std::string text(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
        members.push_back(stored_member("D" + std::to_string(i / 500) + "\\F" + std::to_string(i),
                                        text, dos_date(2000 + i % 20, 1 + i % 12, 1 + i % 28)));
    }
    const std::vector<std::uint8_t> bytes = fixture_archive(members);
    for (const long limit : {-1L, 48L, 600L, 1100L}) {
        SCOPED_TRACE(limit);
        expect_same(bytes, {.args = {"x", "-x", "-m", "../t"}, .open_files_limit = limit}, 0);
    }
    // A stored member that claims more than its packed bytes, and an archive that ends inside
    // one: the workers copy only whole ones.
    const std::vector<Place> places = walk(bytes);
    std::vector<std::uint8_t> claiming = bytes;
    set_packed(claiming, places[1250], places[1250].packed / 2);
    expect_same(claiming, {.args = {"x", "-x", "-m", "../t"}}, 1);
    const std::vector<std::uint8_t> cut(bytes.begin(),
                                        bytes.begin() + static_cast<long>(places[2590].data + 100));
    expect_same(cut, {.args = {"x", "-x", "-m", "../t"}});
    // Links at members' places, to a file outside the target and to nothing: replaced, never
    // written through, as on one processor.
    const fs::path outside = dir_ / "outside.txt";
    write_file(outside, "not to be touched");
    const auto prepare = [&outside](const fs::path& folder) {
        write_file(folder / "D3" / "F1700", "old");
        set_mtime(folder / "D3" / "F1700", 1990, 1, 1, 0, 0, 0);
        write_file(folder / "D4" / "HAKO_NEW.TMP", "left by a killed run");
        fs::create_directories(folder / "D1");
        fs::create_symlink(outside, folder / "D1" / "F600");
        fs::create_symlink(folder / "nothing", folder / "D1" / "F601");
        // Older than the members, so that they replace the links.
        const timespec old_times[2] = {{631152000, 0}, {631152000, 0}};
        for (const char* name : {"F600", "F601"})
            utimensat(AT_FDCWD, (folder / "D1" / name).c_str(), old_times, AT_SYMLINK_NOFOLLOW);
    };
    expect_same(bytes, {.args = {"x", "-x", "-m", "../t"}, .prepare = prepare}, 0);
    EXPECT_EQ(read_file(outside), "not to be touched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "all" / "D1" / "F600")));
}

// A folder that passes its group on to the files made in it (set-group-ID) gives it to every
// member restored there, also to those whose files the workers wrote elsewhere in the target.
TEST(ExtractGroups, AFolderThatPassesItsGroupOnGivesItToEveryFile) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder another group takes root";
    std::vector<FixtureMember> members;
    for (int i = 0; i < 300; ++i)
        members.push_back(stored_member((i % 2 ? "SHARED\\F" : "OWN\\F") + std::to_string(i),
                                        std::string(static_cast<std::size_t>(i), 'g')));
    TempDir dir;
    write_bytes(dir / "t.lzh", fixture_archive(members));
    for (const char* threads : {"HAKO_THREADS=1", "HAKO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        const fs::path out = dir / (std::string("out") + threads[13]);
        fs::create_directories(out / "SHARED");
        fs::create_directories(out / "OWN");
        ASSERT_EQ(chown((out / "SHARED").c_str(), 0, 4242), 0);
        ASSERT_EQ(chmod((out / "SHARED").c_str(), 02775), 0);
        const RunResult r = run_hako({"x", "-x", "-m", "../t"}, {.cwd = out, .env = {threads}});
        ASSERT_EQ(r.status, 0) << r.err;
        for (int i = 0; i < 300; ++i) {
            struct stat st {};
            const fs::path file = out / (i % 2 ? "SHARED" : "OWN") / ("F" + std::to_string(i));
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_gid, i % 2 ? 4242u : getegid()) << file;
        }
    }
}

// A member restored beyond what is held ahead streams on the main thread (it comes first) while
// the members after it are decoded ahead; a break inside it or just after it, and a failing read
// inside it, end the run as on one processor.
TEST_F(ExtractOnEveryProcessor, LargeMemberAsOnOneProcessor) {
    const fs::path src = dir_ / "large";
    copy_licences(src / "before");
    write_file(src / "big", random_bytes(4096, 7) + std::string(17u << 20, '\0'));
    copy_licences(src / "after");
    const RunResult packed =
        run_hako({"a", "-r", "large", "large\\"}, {.cwd = dir_.path(), .env = {"HAKO_THREADS=1"}});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::vector<std::uint8_t> bytes = read_bytes(dir_ / "LARGE.LZH");
    const std::vector<Place> places = walk(bytes);
    const auto big = std::find_if(places.begin(), places.end(),
                                  [](const Place& p) { return p.original > (17u << 20); });
    ASSERT_NE(big, places.end());
    const Extraction all{.args = {"x", "-x", "-m", "../t"}};
    expect_same(bytes, all, 0);
    for (const int at : {60, 150, 300}) {
        SCOPED_TRACE(at);
        expect_break_as_without_helpers(bytes, all, at);
    }
    Extraction failing = all;
    failing.env = faulty_reads(big->data + big->packed / 2, "short");
    expect_same(bytes, failing, 1);
}

// A break ends the run as it ends without helpers, whichever member the pool had reached (in the
// first members, of many blocks, in the small ones, in those written a byte at a time); a kill at
// the same change of a file leaves the same bytes of it.
TEST_F(ExtractOnEveryProcessor, BreakAndKillAsOnOneProcessor) {
    for (const int at : {15, 27, 31, 40, 333, 1308, 1312, 1322}) {
        SCOPED_TRACE(at);
        expect_break_as_without_helpers(archive_, {.args = {"x", "-x", "-m", "../t"}}, at);
    }
    for (const int at : {2, 4, 6, 13, 298, 300, 302}) {
        SCOPED_TRACE(at);
        expect_kill_as_without_helpers(archive_, {.args = {"x", "-x", "-m", "../t"}}, at);
    }
}

// With no progress marks (the error stream a pipe): a write that fails at one of five file-size
// limits is told as on one processor, a member of the same name as the one before it (newer) is
// looked at once that one is whole and replaces it, and a break at a call and a kill at a change
// of a file leave what one processor leaves.
TEST_F(ExtractOnEveryProcessor, QuietRunAsOnOneProcessor) {
    std::vector<std::uint8_t> bytes =
        fixture_archive({stored_member("SAME\\F", random_bytes(1u << 20, 9), dos_date(1999, 1, 1)),
                         stored_member("SAME\\F", "newer", dos_date(2001, 1, 1))},
                        false);
    bytes.insert(bytes.end(), archive_.begin(), archive_.end());
    const Extraction quiet{.args = {"x", "-x", "-m", "../t"}, .err_terminal = false};
    EXPECT_EQ(expect_same(bytes, quiet, 0).out.find("Fichero existente"), std::string::npos);
    for (const long limit : {3000L, 20000L, 70000L, 150000L, (1L << 20) - 1}) {
        SCOPED_TRACE(limit);
        Extraction limited = quiet;
        limited.file_size_limit = limit;
        EXPECT_NE(expect_same(bytes, limited).status, 0);
    }
    for (const int at : {12, 15, 19, 40, 333, 480}) {
        SCOPED_TRACE(at);
        expect_break_as_without_helpers(bytes, quiet, at);
    }
    for (const int at : {1, 2, 3, 4, 6, 13, 298, 300}) {
        SCOPED_TRACE(at);
        expect_kill_as_without_helpers(bytes, quiet, at);
    }
}

// Files already there: older ones asked about (answered yes and no in turn), newer ones kept
// without a question, a read-only one refused; and the same with -m and with -c.
TEST_F(ExtractOnEveryProcessor, QuestionsAsOnOneProcessor) {
    const auto prepare = [](const fs::path& folder) {
        for (int i = 0; i < 40; i += 3) {
            const fs::path file = folder / "MANY" / ("M" + std::to_string(i));
            write_file(file, "old");
            set_mtime(file, i % 2 ? 1990 : 2090, 1, 1, 0, 0, 0);
        }
        write_file(folder / "BLOCKS" / "B70000", "older");
        set_mtime(folder / "BLOCKS" / "B70000", 1990, 1, 1, 0, 0, 0);
        write_file(folder / "BLOCKS" / "B8193", "read-only");
        set_mtime(folder / "BLOCKS" / "B8193", 1990, 1, 1, 0, 0, 0);
        fs::permissions(folder / "BLOCKS" / "B8193", fs::perms::owner_write,
                        fs::perm_options::remove);
    };
    for (const std::vector<std::string>& args : {std::vector<std::string>{"x", "-x", "../t"},
                                                 {"x", "-x", "-m", "../t"},
                                                 {"x", "-x", "-c", "../t"}}) {
        SCOPED_TRACE(args[2]);
        expect_same(archive_, {.args = args, .input = "yynynyynnyyyny", .prepare = prepare});
    }
}

}  // namespace
}  // namespace hako::test
