// safe_rewrite_test.cpp -- rewrites as real machines meet them: two updates at once, a process
// killed at any call, sources that fail or lie about their size, links and leftovers under the
// fixed names. After each, the archive's name holds a whole archive, and the next update works.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "commands/rewrite_folders.h"

namespace hako::test {
namespace {

using Names = std::vector<std::string>;

// The status for a run that SIGKILL ended, 128 + 9 = 137, on the same scale as the 128 + SIGINT of
// an interrupted one. scan_kills tells a killed run from a completed one by it.
constexpr int KILLED = 128 + SIGKILL;
// These texts go through error_text and are compared with the end of the error stream, so they
// must match hako's messages byte for byte.
const std::string WORK_FILE = "No se puede crear el fichero de trabajo";
const std::string CANNOT_READ = "No se puede leer el fichero";
const std::string CANNOT_RENAME = "No se puede renombrar el archivo";

// hako with the fault library loaded and `settings` for it.
RunResult run_faulty(const std::vector<std::string>& args, const fs::path& cwd,
                     std::vector<std::string> settings) {
    // `settings` came by value, so what is appended here stays out of the caller's list.
    settings.push_back("LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD));
    // A sanitized hako wants its runtime first; the library only passes calls on.
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    // ASAN_OPTIONS is both unset and set: a value inherited from the test's own environment must
    // give way to the one above, which also turns leak reports off.
    return run_hako(args, {.cwd = cwd, .env = settings, .unset_env = {"ASAN_OPTIONS"}});
}

// Every member of the archive, extracted by hako into a fresh folder: name -> content. The
// archive must test whole (status 0).
std::map<std::string, std::string> contents(const fs::path& archive) {
    // Works on a copy in a folder of its own: the archive under test is only read, and no file
    // lying beside it can be mistaken for an extracted member.
    TempDir out;
    fs::copy_file(archive, out / "x.lzh");
    RunResult t = run_hako({"t", "x.lzh"}, {.cwd = out.path()});
    EXPECT_EQ(t.status, 0) << t.err;
    RunResult e = run_hako({"e", "x.lzh"}, {.cwd = out.path()});
    EXPECT_EQ(e.status, 0) << e.err;
    // The copy has to go before the snapshot, or it would appear in the map as if it were a
    // member.
    fs::remove(out / "x.lzh");
    return snapshot(out.path());
}

// The archive in `dir`: hako keeps the host's spelling of a name it updates, and makes a new one
// as typed.
fs::path archive_in(const fs::path& dir) {
    // When neither spelling exists the result is ARC.LZH, the name a new archive gets. scan_kills
    // relies on this after D has removed arc.lzh and the next A has made the archive anew.
    return fs::exists(dir / "arc.lzh") ? dir / "arc.lzh" : dir / "ARC.LZH";
}

// The archive's name holds a whole archive: it parses to its end mark and tests whole.
void expect_whole(const fs::path& archive) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next step.
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_TRUE(parse_archive(archive).end_mark);
    // The returned map is dropped: what counts here are the status checks that contents makes on
    // the `t` and `e` runs.
    contents(archive);
}

// ---- The lock ---------------------------------------------------------------------------------

// Holds the advisory lock of `path` (made if missing) for its lifetime, as a running update does.
class HeldLock {
  public:
    // O_CREAT without O_TRUNC: a file that is already there keeps its bytes, which the
    // before-and-after snapshots of the lock test depend on.
    explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
        EXPECT_GE(fd_, 0);
        // LOCK_NB makes a lock held elsewhere a failed expectation instead of a test that hangs.
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // No LOCK_UN is needed: a flock belongs to the open file and goes when its last descriptor is
    // closed.
    ~HeldLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time and drop the lock while the first
    // object still counts on it.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_;
};

// The end of the error stream when a work file is locked: a line with the cause, then the usual
// work-file error. The caller compares with ends_with, so output before it does not matter.
std::string in_use(const std::string& path) {
    return "\nEl fichero de trabajo esta en uso por otra ejecucion de hako" +
           error_text(WORK_FILE, path);
}

// Each case locks the one fixed name that its command needs, runs the command and expects status 2
// with the folder unchanged. For `m` the unchanged folder also shows that no source was deleted.
TEST(Lock, AWorkFileInUseStopsTheRunBeforeAnythingChanges) {
    struct Case {
        Names args;
        std::string work_dir;  // HAKOTMP below the folder, or none
        std::string locked;    // the file whose lock is held, below the folder
        // Differs from `locked` only for the work directory: the host path has a slash, hako's
        // message a backslash.
        std::string named;     // as the error names it
    };
    const std::vector<Case> cases = {
        {{"a", "arc", "b.txt"}, "", "HAKO_.)2(", "HAKO_.)2("},
        {{"m", "arc", "b.txt"}, "", "HAKO_.)2(", "HAKO_.)2("},
        {{"d", "arc", "b.txt"}, "", "HAKO_.)2(", "HAKO_.)2("},
        {{"f", "arc"}, "", "HAKO_.)2(", "HAKO_.)2("},
        // Two updates through one work directory: the second waits for nothing and stops.
        {{"a", "arc", "b.txt"}, "work", "work/HAKO_.)2(", "work\\HAKO_.)2("},
        {{"s", "arc"}, "", "HAKO_.)2(", "HAKO_.)2("},
        {{"p", "arc", "-v"}, "", "HAKO_VW.TMP", "HAKO_VW.TMP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + c.locked);
        TempDir dir;
        small_folder(dir.path());
        fs::create_directory(dir / "work");
        // Gives the locked file some content, so that a run which emptied or replaced it before
        // trying the lock would show in the snapshot.
        write_file(dir / c.locked, "another run's");
        const auto before = snapshot(dir.path());
        // Must be alive during run_hako. It is released at the end of each pass, before `dir`
        // goes, since locals are destroyed in reverse order.
        HeldLock lock(dir / c.locked);
        std::vector<std::string> env;
        // The value is relative ("HAKOTMP=work") and so is taken from the run's working directory,
        // which is `dir`.
        if (!c.work_dir.empty()) env.push_back("HAKOTMP=" + c.work_dir);
        RunResult r = run_hako(c.args, {.cwd = dir.path(), .env = env});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.ends_with(in_use(c.named))) << r.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// The counterpart of the lock test: the same names exist, but nobody holds their locks, so the run
// takes them for remains, deletes them and completes with status 0.
TEST(Lock, ALeftoverOfAnInterruptedRunIsRemovedWithANotice) {
    TempDir dir;
    small_folder(dir.path());
    fs::create_directory(dir / "work");
    write_file(dir / "HAKO_.)2(", "half an archive");
    write_file(dir / "work/HAKO_.)2(", "half a copy");
    RunResult r = run_hako({"a", "arc", "b.txt"}, {.cwd = dir.path(), .env = {"HAKOTMP=work"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // starts_with fixes the order too: the file beside the archive is reported first, then the one
    // in the work directory, and only then does the update announce itself.
    EXPECT_TRUE(r.out.starts_with(
        "\nBorrado el fichero temporal de una ejecucion interrumpida : 'HAKO_.)2('\n"
        "Borrado el fichero temporal de una ejecucion interrumpida : 'work\\HAKO_.)2('\n"
        "Actualizando el archivo : 'ARC.LZH'\n"))
        << r.out;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (Names{"B.TXT", "KEEP.TXT", "Z.TXT"}));
    // The old member held "old b"; finding "new b" shows that the update itself was done, not only
    // the cleaning.
    EXPECT_EQ(contents(dir / "arc.lzh").at("B.TXT"), "new b");
    EXPECT_EQ(leftovers(dir.path()), Names{});
    EXPECT_EQ(leftovers(dir / "work"), Names{});
}

// With the link in place each command must stop with status 2, leaving both the link and its
// target alone. The link is not treated as a leftover either, although it bears a leftover's name.
TEST(FixedNames, ALinkUnderAFixedNameIsNeverFollowed) {
    struct Case {
        Names args;
        std::string link;   // below the folder
        std::string named;  // as the error names it
    };
    const std::vector<Case> cases = {
        {{"a", "arc", "b.txt"}, "HAKO_.)2(", "HAKO_.)2("},
        {{"d", "arc", "b.txt"}, "HAKO_.)2(", "HAKO_.)2("},
        {{"a", "arc", "b.txt", "-wwork"}, "work/HAKO_.)2(", "work\\HAKO_.)2("},
        {{"s", "arc"}, "HAKO_.)2(", "HAKO_.)2("},
        {{"p", "arc", "-v"}, "HAKO_VW.TMP", "HAKO_VW.TMP"},
    };
    for (const Case& c : cases) {
        // The two kinds catch different mistakes: an existing target could be overwritten, while a
        // dangling link lets a plain create make a file at the far end.
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(c.args[0] + " " + c.link + (dangling ? " dangling" : ""));
            TempDir dir;
            TempDir elsewhere;
            small_folder(dir.path());
            fs::create_directory(dir / "work");
            if (!dangling) write_file(elsewhere / "victim", "precious");
            // The target is in a second temporary folder, out of reach of anything the command
            // does to its own folder by name.
            fs::create_symlink(elsewhere / "victim", dir / c.link);
            const auto before = snapshot(dir.path());
            RunResult r = run_hako(c.args, {.cwd = dir.path()});
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(r.err.ends_with(error_text(WORK_FILE, c.named))) << r.err;
            EXPECT_TRUE(fs::is_symlink(dir / c.link));
            EXPECT_EQ(snapshot(dir.path()), before);
            if (dangling) {
                // Opening the link with O_CREAT and without O_EXCL or O_NOFOLLOW would have made
                // this file.
                EXPECT_FALSE(fs::exists(elsewhere / "victim"));
            } else {
                EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
            }
        }
    }
}

// ---- The swap ---------------------------------------------------------------------------------

mode_t mode_of(const fs::path& path) {
    // Permission bits with setuid, setgid and sticky, without the file type. A failed stat gives
    // 0, which matches neither of the modes expected below.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Tells whether a name still stands for the same file: a rename over it brings another inode,
// writing in place keeps the old one. A failed stat gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(Swap, TheNewArchiveTakesTheOldOnesPermissionsAndANewOneTheUsual) {
    TempDir dir;
    small_folder(dir.path());
    fs::permissions(dir / "arc.lzh", static_cast<fs::perms>(0640));
    const ino_t old_inode = inode_of(dir / "arc.lzh");
    ASSERT_EQ(run_hako({"a", "arc", "b.txt"}, {.cwd = dir.path()}).status, 0);
    EXPECT_EQ(mode_of(dir / "arc.lzh"), 0640u);
    // The old archive still exists while its successor is written, so the file system cannot have
    // reused its inode number: a different number means a different file.
    EXPECT_NE(inode_of(dir / "arc.lzh"), old_inode);

    // The child inherits this mask, so the usual mode is known: 0666 without 022 is 0644. The mask
    // is put back before the ASSERT, which could otherwise leave the test with it changed.
    const mode_t mask = umask(022);
    RunResult fresh = run_hako({"a", "new", "b.txt"}, {.cwd = dir.path()});
    umask(mask);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(mode_of(dir / "NEW.LZH"), 0644u);
}

TEST(Swap, NothingToChangeLeavesTheVeryFileAsItWas) {
    TempDir dir;
    small_folder(dir.path());
    // A date long past, so that a rewrite, even one yielding identical bytes, would show in the
    // modification time.
    set_mtime(dir / "arc.lzh", 1999, 9, 9, 9, 9, 8);
    const ino_t inode = inode_of(dir / "arc.lzh");
    const std::int64_t date = mtime_of(dir / "arc.lzh");
    // U and F with nothing newer.
    for (const char* name : {"a.txt", "b.txt", "c.bin"}) set_mtime(dir / name, 1980, 1, 1, 0, 0, 0);
    // The sources now date from 1980 and the members from 1990, so neither command finds anything
    // newer.
    for (const Names& args : {Names{"u", "arc", "b.txt"}, Names{"f", "arc"}}) {
        RunResult r = run_hako(args, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
        // Equal bytes alone would also pass for an archive rewritten with the same content; the
        // inode and the date rule that out.
        EXPECT_EQ(inode_of(dir / "arc.lzh"), inode);
        EXPECT_EQ(mtime_of(dir / "arc.lzh"), date);
        EXPECT_EQ(leftovers(dir.path()), Names{});
    }
}

// Every file-changing call of a run, in order, as the fault library writes them down.
std::vector<std::string> traced(const Names& args, const fs::path& dir,
                                std::vector<std::string> env = {}) {
    // The trace gets a folder of its own: in `dir` it could be gathered as a source or spoil
    // checks on what the folder holds.
    TempDir trace;
    env.push_back("HAKO_FAULT_TRACE=" + (trace / "calls").string());
    RunResult r = run_faulty(args, dir, env);
    // A run that failed would leave a trace cut short, and the order checks would then rest on
    // part of the calls.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::ifstream in(trace / "calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

// Position of the first such call. If there is none, the failure is recorded and the size of the
// list is returned, so the callers' comparisons still have a value to work with.
std::size_t index_of(const std::vector<std::string>& calls, const std::string& call) {
    const auto at = std::find(calls.begin(), calls.end(), call);
    EXPECT_NE(at, calls.end()) << call;
    return static_cast<std::size_t>(at - calls.begin());
}

TEST(Swap, LockFirstThenOneRenameThenTheDirectorySyncThenMovesSourcesAway) {
    TempDir dir;
    small_folder(dir.path());
    // The trace gives fsync targets as full paths, but open, rename and unlink with the names as
    // passed. canonical resolves links in the temporary folder's path, so that the strings can be
    // equal.
    const std::string d = fs::canonical(dir.path()).string();
    const std::vector<std::string> calls = traced({"m", "arc", "a.txt", "b.txt"}, dir.path());
    ASSERT_FALSE(calls.empty());
    // Nothing is read before the lock exists; the archive is never renamed away.
    EXPECT_EQ(calls.front(), "open HAKO_.)2(");
    // The data must reach the disk before the rename gives it the archive's name; the other way
    // round, a power cut could leave that name on an incomplete file.
    const std::size_t synced = index_of(calls, "fsync " + d + "/HAKO_.)2(");
    const std::size_t swapped = index_of(calls, "rename HAKO_.)2( arc.lzh");
    // Syncing the directory makes the rename itself lasting. Only after that may M delete its
    // sources, as until then a crash could bring back the old archive, which lacks them.
    const std::size_t dir_synced = index_of(calls, "fsync " + d);
    EXPECT_LT(synced, swapped);
    EXPECT_LT(swapped, dir_synced);
    EXPECT_GT(index_of(calls, "unlink a.txt"), dir_synced);
    EXPECT_GT(index_of(calls, "unlink b.txt"), dir_synced);
    for (const std::string& call : calls)
        EXPECT_FALSE(call.starts_with("rename") && call != "rename HAKO_.)2( arc.lzh") << call;

    // Every member deleted: the archive goes, and the directory is synced after.
    small_folder(dir.path());
    const std::vector<std::string> all = traced({"d", "arc", "*.*"}, dir.path());
    EXPECT_LT(index_of(all, "unlink arc.lzh"), index_of(all, "fsync " + d));
    EXPECT_FALSE(fs::exists(dir / "arc.lzh"));
}

// ---- Opening the archive --------------------------------------------------------------------

TEST(Opening, OnlyAMissingArchiveIsANewOne) {
    // `make` puts something other than a readable archive under arc.lzh, and `message` is the
    // error expected for it. Each case runs both with and without a work directory.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p, p); },
         "No se puede usar el archivo"},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "No se puede usar el archivo"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "Acceso denegado"},
        // Not found, so a new archive; but the name is taken, and a rename never replaces.
        {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".x", p); },
         CANNOT_RENAME},
    };
    for (const Case& c : cases) {
        for (const bool work : {false, true}) {
            SCOPED_TRACE(c.name + (work ? " with -w" : ""));
            TempDir dir;
            TempDir work_dir;
            put(dir / "b.txt", "new b");
            // The ASSERT inside the FIFO's lambda returns from the lambda only; the run below
            // would still take place.
            c.make(dir / "arc.lzh");
            Names args = {"a", "arc", "b.txt"};
            if (work) args.push_back("-w" + work_dir.path().string());
            RunResult r = run_hako(args, {.cwd = dir.path()});
            EXPECT_TRUE(r.err.ends_with(error_text(c.message, "ARC.LZH"))) << r.err;
            EXPECT_EQ(leftovers(dir.path()), Names{});
            // The dangling link points here: a file at this path would mean that the new archive
            // was written through the link.
            EXPECT_FALSE(fs::exists(dir / "arc.lzh.x"));
            // The last step of a copy-back fails: the whole new archive stays in the work
            // directory, and the message says so.
            const bool copied = work && c.message == CANNOT_RENAME;
            // Only the dangling link gets as far as a finished archive. With -w that gives status
            // 3 and a file kept in the work directory; without it, status 2 and nothing left. The
            // other three cases stop with 2 either way.
            EXPECT_EQ(r.status, copied ? 3 : 2);
            EXPECT_EQ(leftovers(work_dir.path()), copied ? Names{"HAKO_.)2("} : Names{});
        }
    }
}

TEST(Opening, ABackupLeftByAnEarlierVersionIsRestoredOrNamed) {
    TempDir dir;
    small_folder(dir.path());
    // Leaves the old archive only under the backup name, with nothing under its own.
    fs::rename(dir / "arc.lzh", dir / "HAKO_.)1(");
    RunResult restored = run_hako({"a", "arc", "a.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(
        restored.out.starts_with("\nRecuperado el archivo que una ejecucion interrumpida "
                                 "dejo como copia de seguridad : 'ARC.LZH'\n"
                                 "Actualizando el archivo : 'ARC.LZH'\n"))
        << restored.out;
    // The original spelling arc.lzh was lost with the rename, so the recovered archive bears the
    // upper-cased name. Its three old members are there beside the added A.TXT, which shows that
    // the backup was used and not an empty start.
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"A.TXT", "B.TXT", "KEEP.TXT", "Z.TXT"}));
    EXPECT_EQ(leftovers(dir.path()), Names{});

    // Both there: the archive is updated, the backup is named and left alone.
    write_bytes(dir / "HAKO_.)1(", OLD_ARCHIVE);
    RunResult both = run_hako({"d", "arc", "a.txt"}, {.cwd = dir.path()});
    // Status 1 is a warning, not a refusal: the deletion was carried out, as the member list below
    // shows.
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, std::string("Aviso : copia de seguridad de una ejecucion interrumpida; "
                                    "revisela y borrela : 'HAKO_.)1('\n\n"));
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"B.TXT", "KEEP.TXT", "Z.TXT"}));
    EXPECT_EQ(read_bytes(dir / "HAKO_.)1("), OLD_ARCHIVE);
}

// ---- Sources --------------------------------------------------------------------------------

TEST(Sources, AReadFailureAnywhereStoresNothingAndMoveDeletesNothing) {
    struct Point {
        std::string file;  // as hako names it
        long offset;
        int nth;  // 2: the second reading, when compression did not pay
    };
    // A file that a helper read whole is stored from what it read: only the main thread reads a
    // file a second time.
    const std::vector<Point> points = {
        {"A.TXT", 0, 1},    {"A.TXT", 1, 1},    {"A.TXT", 4095, 1}, {"A.TXT", 4096, 1},
        {"A.TXT", 8999, 1}, {"C.BIN", 0, 1},    {"C.BIN", 4096, 1}, {"C.BIN", 4999, 1},
        {"C.BIN", 0, 2},    {"C.BIN", 2500, 2},
    };
    int runs = 0;
    for (const Point& p : points) {
        for (const char* how : {"eio", "short"}) {
            for (const char* command : {"a", "m"}) {
                SCOPED_TRACE(std::string(command) + " " + p.file + " at " +
                             std::to_string(p.offset) + " (" + how + ", reading " +
                             std::to_string(p.nth) + ")");
                TempDir dir;
                small_folder(dir.path());
                const auto before = snapshot(dir.path());
                std::string lower = p.file;
                for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
                std::vector<std::string> env = {"HAKO_FAULT_READ=" + lower + ":" +
                                                std::to_string(p.offset) + ":" + how + ":" +
                                                std::to_string(p.nth)};
                if (p.nth == 2) env.push_back("HAKO_THREADS=1");
                RunResult r = run_faulty({command, "arc"}, dir.path(), env);
                ++runs;
                EXPECT_EQ(r.status, 2);
                EXPECT_TRUE(r.err.ends_with(error_text(CANNOT_READ, p.file))) << r.err;
                EXPECT_EQ(snapshot(dir.path()), before);
            }
        }
    }
    EXPECT_EQ(runs, 40);
}

// A file under /sys claims a page but gives a few bytes: it is no file to store.
TEST(Sources, AFileThatClaimsMoreThanItGivesIsAReadError) {
    const fs::path claim = "/sys/devices/system/cpu/online";
    struct stat info {};
    // The stat comes first, so st_size is looked at only when it was filled in. Where the size is
    // not larger than the content, the file cannot serve for this test and it is skipped.
    if (::stat(claim.c_str(), &info) != 0 ||
        info.st_size <= static_cast<off_t>(read_file(claim).size()))
        GTEST_SKIP() << claim << " is not there or tells its size";
    TempDir dir;
    small_folder(dir.path());
    RunResult r = run_hako({"a", "arc", claim.string()}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with(error_text(CANNOT_READ, "\\SYS\\DEVICES\\SYSTEM\\CPU\\ONLINE")))
        << r.err;
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

// hako with its error stream appended to `log` in the folder it packs.
int run_logging_into(const fs::path& dir, const std::string& log, const Names& args) {
    // Forks directly, as the error stream has to be a file inside the packed folder. The
    // environment and descriptors are changed in the child only, so the test process keeps its
    // own.
    const pid_t child = fork();
    if (child == 0) {
        // Opened before the chdir, because `dir` might be relative. O_APPEND sends each write to
        // the current end, after the lines already in the log.
        const int fd = ::open((dir / log).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        // _exit and not exit: the child must not flush the parent's buffered output a second time
        // or run its exit handlers. 126 marks a failed preparation, 127 a failed exec.
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(fd, 2);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // execv asks for non-const pointers but does not write through them. The strings belong to
        // `args`, which outlives the call, and the list must end with a null pointer.
        std::vector<char*> argv = {const_cast<char*>(HAKO_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // A fixed time zone, and none of the host's own HAKO or HAKOTMP, so that the run does not
        // depend on the machine's settings.
        setenv("TZ", "UTC", 1);
        unsetenv("HAKO");
        unsetenv("HAKOTMP");
        execv(HAKO_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A signal is reported as 128 plus its number, as in KILLED.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reading the log to its moving end might not finish, as each line hako writes makes it longer.
// none.txt matches nothing and so provides a warning, hence status 1.
TEST(Sources, TheRunsOwnLogInThePackedFolderIsStoredAsItWasWhenOpened) {
    TempDir dir;
    small_folder(dir.path());
    fs::remove(dir / "arc.lzh");
    put(dir / "log.txt", "earlier runs\n");
    // Whatever the run writes to its error stream grows the file it packs; the run still ends,
    // with what the log held when it was opened.
    EXPECT_EQ(run_logging_into(dir.path(), "log.txt", {"a", "arc", "*.*", "none.txt"}), 1);
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"A.TXT", "B.TXT", "C.BIN", "LOG.TXT"}));
    const std::string stored = contents(dir / "ARC.LZH").at("LOG.TXT");
    const std::string log = read_file(dir / "log.txt");
    EXPECT_TRUE(stored.starts_with("earlier runs\n"));
    // The stored member must be a beginning of the final log. Its exact length is left open, since
    // that depends on what had been written when the file was opened.
    EXPECT_EQ(log.substr(0, stored.size()), stored);
    EXPECT_TRUE(log.ends_with("Aviso : ningun fichero coincide : 'NONE.TXT'\n\n")) << log;
}

TEST(Sources, BytesAddedWhileAFileIsReadAreLeftOutAndMoveKeepsTheFile) {
    TempDir dir;
    small_folder(dir.path());
    // 3 MiB, so that reading and packing take long enough for the writer to add lines meanwhile.
    const std::string start = prose(3 << 20, 7);
    put(dir / "grow.log", start);
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        std::ofstream out(dir / "grow.log", std::ios::app | std::ios::binary);
        while (!stop) {
            // The flush passes each line to the file at once; left in the stream's buffer it would
            // not make the file grow during the read.
            out << "one more line\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    RunResult r = run_hako({"m", "arc", "grow.log", "b.txt"}, {.cwd = dir.path()});
    // The writer goes on until the run is over, so growth spans the whole reading. It is joined
    // before the file is read below, so that its length no longer changes.
    stop = true;
    writer.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Aviso : el fichero crecio mientras se leia; lo anadido no se ha "
                         "guardado : 'GROW.LOG'\n"),
              std::string::npos)
        << r.err;
    const std::string stored = contents(dir / "arc.lzh").at("GROW.LOG");
    const std::string now = read_file(dir / "grow.log");
    // The writer only appends, so the text present at the start is the least that can be stored;
    // lines that came after the file was opened make the final file longer than the member.
    EXPECT_GE(stored.size(), start.size());
    EXPECT_LT(stored.size(), now.size());
    EXPECT_EQ(now.substr(0, stored.size()), stored);
    // The archive holds b.txt whole: that one is moved; the log stays.
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    EXPECT_TRUE(fs::exists(dir / "grow.log"));
}

TEST(Sources, FreshenKeepsAMemberWhoseFileIsNoRegularFile) {
    TempDir dir;
    small_folder(dir.path());
    fs::remove(dir / "b.txt");
    // Opening a FIFO for reading waits for a writer, and there is none here: a run that opened it
    // like a common file would hang.
    ASSERT_EQ(mkfifo((dir / "b.txt").c_str(), 0600), 0);
    RunResult r = run_hako({"f", "arc", "b.txt"}, {.cwd = dir.path()});
    // The member is left out of the update with a warning; nothing else is to be freshened, so the
    // archive keeps its exact bytes.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Aviso : no es un fichero normal; el miembro queda como estaba "
                                 ": 'B.TXT'\n\n"));
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

// ---- Kills --------------------------------------------------------------------------------

struct KillScan {
    int kills = 0;            // runs stopped dead
    // Runs after which D had already removed the archive count here as well.
    int new_in_place = 0;     // of those, runs after which the new archive stood in place
    int leftovers_found = 0;  // of those, runs that left a temporary file for the next to remove
};

// Kills the command at its file-changing call 1, 2, 3, ... until a run completes. After each
// kill the archive's name holds the old archive or the new one (or, once D removed it, none),
// and the next update, an A of another file, works and takes the leftovers away.
KillScan scan_kills(const Names& args, bool with_work_dir = false) {
    KillScan scan;
    TempDir reference;
    TempDir reference_work;
    small_folder(reference.path());
    put(reference / "next.txt", "the next update");
    std::vector<std::string> env;
    if (with_work_dir) env.push_back("HAKOTMP=" + reference_work.path().string());
    EXPECT_EQ(run_hako(args, {.cwd = reference.path(), .env = env}).status, 0);
    const bool removes = !fs::exists(reference / "arc.lzh");
    const auto new_bytes =
        removes ? std::vector<std::uint8_t>{} : read_bytes(reference / "arc.lzh");

    for (int n = 1; n < 2000; ++n) {
        TempDir dir;
        TempDir work;
        small_folder(dir.path());
        put(dir / "next.txt", "the next update");
        // On one processor: with the pool, how many pieces the new archive is written in
        // depends on which files a worker coded in time, and so does the count of calls.
        std::vector<std::string> run_env = {"HAKO_FAULT_KILL_AT=" + std::to_string(n),
                                            "HAKO_THREADS=1"};
        if (with_work_dir) run_env.push_back("HAKOTMP=" + work.path().string());
        RunResult r = run_faulty(args, dir.path(), run_env);
        if (r.status != KILLED) {
            EXPECT_EQ(r.status, 0) << r.err;
            return scan;
        }
        ++scan.kills;
        SCOPED_TRACE("killed at file-changing call " + std::to_string(n));
        std::vector<std::string> members;
        if (fs::exists(dir / "arc.lzh")) {
            const auto bytes = read_bytes(dir / "arc.lzh");
            EXPECT_TRUE(bytes == OLD_ARCHIVE || bytes == new_bytes);
            if (bytes == new_bytes && bytes != OLD_ARCHIVE) ++scan.new_in_place;
            members = member_names(dir / "arc.lzh");
        } else {
            EXPECT_TRUE(removes);
            ++scan.new_in_place;
        }
        const bool left = !leftovers(dir.path()).empty() || !leftovers(work.path()).empty();
        if (left) ++scan.leftovers_found;

        std::vector<std::string> next_env;
        if (with_work_dir) next_env.push_back("HAKOTMP=" + work.path().string());
        RunResult next = run_hako({"a", "arc", "next.txt"}, {.cwd = dir.path(), .env = next_env});
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.out.find("Borrado el fichero temporal") != std::string::npos, left)
            << next.out;
        std::set<std::string> expected(members.begin(), members.end());
        expected.insert("NEXT.TXT");
        const Names now = member_names(archive_in(dir.path()));
        EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), expected);
        expect_whole(archive_in(dir.path()));
        EXPECT_EQ(leftovers(dir.path()), Names{});
        EXPECT_EQ(leftovers(work.path()), Names{});
    }
    ADD_FAILURE() << "the run never completed";
    return scan;
}

// The commands cover adding, moving, freshening, deleting one member, deleting all, and adding
// through a work directory.
TEST(Kills, AtEveryFileChangingCallOfEachUpdatingCommand) {
    struct Case {
        Names args;
        bool work_dir;
    };
    const std::vector<Case> cases = {
        {{"a", "arc"}, false},          {{"m", "arc", "a.txt", "b.txt"}, false},
        {{"f", "arc", "b.txt"}, false}, {{"d", "arc", "keep.txt"}, false},
        {{"d", "arc", "*.*"}, false},   {{"a", "arc", "-t"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const KillScan scan = scan_kills(c.args, c.work_dir);
        EXPECT_GT(scan.kills, 2);
        // These two show that the scan reached both sides of the swap: kills that left a temporary
        // file, and kills that came when the result already stood in place.
        EXPECT_GT(scan.leftovers_found, 0);
        EXPECT_GT(scan.new_in_place, 0);
        std::printf(
            "kills %s%s: %d runs killed, %d with the new archive in place, %d left a "
            "temporary file\n",
            c.args[0].c_str(), c.work_dir ? " -w" : "", scan.kills, scan.new_in_place,
            scan.leftovers_found);
    }
}

// ---- Two updates at once ----------------------------------------------------------------

// Rounds per order in the suite; scripts/stress_rewrite.sh asks for many more.
int rounds() {
    const char* value = std::getenv("HAKO_STRESS_ROUNDS");
    // Unset means 6. atoi gives 0 for text that is no number, and max raises that, or a negative
    // count, to 1, so a race is run at least once.
    return value != nullptr ? std::max(1, std::atoi(value)) : 6;
}

// The files of two contenders must not overlap and must be matched by their own `args` only;
// otherwise a member could not be traced to the process that stored it.
struct Contender {
    Names args;
    std::vector<std::string> files;  // its own files, below the folder
};

// Runs the two at once, the second starting a moment after the first, round after round.
// Whatever a process reports done is in the archive, intact; what it does not, it did not
// touch: M deleted nothing of it.
void race(const Contender& first, const Contender& second, bool work_dir) {
    int both_done = 0;
    int one_refused = 0;
    // A fixed seed gives the same pauses each time; how the two processes then interleave still
    // depends on the machine.
    std::mt19937 gen(7);
    for (int round = 0; round < rounds(); ++round) {
        for (const bool swapped : {false, true}) {
            const Contender& x = swapped ? second : first;
            const Contender& y = swapped ? first : second;
            TempDir dir;
            small_folder(dir.path());
            std::map<std::string, std::string> written;
            unsigned seed = 100;
            for (const Contender* c : {&x, &y})
                for (const std::string& f : c->files) {
                    // Every file gets its own seed and ends with its own name, so contents that
                    // landed under the wrong member would show.
                    written[f] = prose(60000, seed++) + f;
                    put(dir / f, written[f]);
                }
            std::vector<std::string> env;
            if (work_dir) {
                fs::create_directory(dir / "work");
                env.push_back("HAKOTMP=" + (dir / "work").string());
            }
            RunResult rx;
            RunResult ry;
            // 0 to 39,999 microseconds, so the second process may start at varying points of the
            // first one's work, or after its end.
            const int pause = static_cast<int>(gen() % 40000);
            // Each thread writes only its own result, which is read after both joins, so no lock
            // is needed.
            std::thread tx([&] { rx = run_hako(x.args, {.cwd = dir.path(), .env = env}); });
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
            std::thread ty([&] { ry = run_hako(y.args, {.cwd = dir.path(), .env = env}); });
            tx.join();
            ty.join();

            // Also checks that the archive tests whole. When both report success, the files of
            // both must be in it: a process that built on the archive as it was before the other's
            // swap would have lost the other's members.
            const std::map<std::string, std::string> held = contents(dir / "arc.lzh");
            for (const auto& [c, r] : {std::pair{&x, &rx}, std::pair{&y, &ry}}) {
                SCOPED_TRACE(c->args[0] + " in round " + std::to_string(round) +
                             (swapped ? " (swapped)" : ""));
                if (r->status == 0) {
                    for (const std::string& f : c->files) {
                        std::string upper = f;
                        for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
                        // ASSERT because at() below would throw for a missing name; it ends the
                        // whole race.
                        ASSERT_TRUE(held.contains(upper)) << upper;
                        EXPECT_EQ(held.at(upper), written.at(f));
                        // A finished M has deleted its sources; A has left them.
                        EXPECT_EQ(fs::exists(dir / f), c->args[0] != "m");
                    }
                } else {
                    EXPECT_EQ(r->status, 2) << r->err;
                    EXPECT_TRUE(r->err.find("en uso por otra ejecucion") != std::string::npos)
                        << r->err;
                    for (const std::string& f : c->files) EXPECT_TRUE(fs::exists(dir / f));
                }
            }
            // A refusal comes from a lock the other process holds, so at least one of the two must
            // get through.
            EXPECT_TRUE(rx.status == 0 || ry.status == 0);
            (rx.status == 0 && ry.status == 0 ? both_done : one_refused) += 1;
            EXPECT_EQ(leftovers(dir.path()), Names{});
        }
    }
    // Both outcomes are correct, and which occurs depends on timing, so the counts are printed and
    // not checked.
    std::printf("race %s + %s%s: %d rounds with both done, %d with one refused\n",
                first.args[0].c_str(), second.args[0].c_str(), work_dir ? " (-w)" : "", both_done,
                one_refused);
}

TEST(Concurrent, TwoAddsInBothOrders) {
    race({{"a", "arc", "p*.txt"}, {"p1.txt", "p2.txt", "p3.txt"}},
         {{"a", "arc", "q*.txt"}, {"q1.txt", "q2.txt", "q3.txt"}}, false);
}

// With -w and HAKOTMP both runs use the same temporary name in the work directory as well as the
// one beside the archive.
TEST(Concurrent, TwoAddsThroughOneWorkDirectory) {
    race({{"a", "arc", "p*.txt", "-w"}, {"p1.txt", "p2.txt", "p3.txt"}},
         {{"a", "arc", "q*.txt", "-w"}, {"q1.txt", "q2.txt", "q3.txt"}}, true);
}

// The pairing where a lost update would cost data: M deletes p1.txt to p3.txt, and from then on
// the archive holds the only copy.
TEST(Concurrent, AMoveAndAnAdd) {
    race({{"m", "arc", "p*.txt"}, {"p1.txt", "p2.txt", "p3.txt"}},
         {{"a", "arc", "q*.txt"}, {"q1.txt", "q2.txt", "q3.txt"}}, false);
}

}  // namespace
}  // namespace hako::test
