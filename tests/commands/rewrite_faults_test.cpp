// rewrite_faults_test.cpp -- failures and breaks at every moment of a rewrite: the archive under
// its name is always the old one or, once it stood complete in its place, the new one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "commands/rewrite_folders.h"

namespace hako::test {
namespace {

using Names = std::vector<std::string>;

enum class Outcome { old_archive, new_archive, no_archive, other };

Outcome classify(const fs::path& archive, const std::vector<std::uint8_t>& old_bytes,
                 const std::vector<std::uint8_t>& new_bytes, bool new_is_absent) {
    if (!fs::exists(archive)) return new_is_absent ? Outcome::no_archive : Outcome::other;
    const auto bytes = read_bytes(archive);
    if (bytes == old_bytes) return Outcome::old_archive;
    if (!new_is_absent && bytes == new_bytes) return Outcome::new_archive;
    return Outcome::other;
}

struct ScanResult {
    int runs = 0;              // runs broken before the normal end
    int new_after_break = 0;   // of those, runs that left the new archive in place
    int copy_back_breaks = 0;  // of those, runs that ended with status 3
};

// Raises the break at platform call 1, 2, 3, ... of the command until a run completes, and
// checks every run's leftovers against a run that was not broken. The runs have no helpers: a
// file the pool read saves the main thread its calls, so a call's number would say less there
// and more here from one run to the next.
ScanResult scan_breaks(const std::function<void(const fs::path&)>& setup,
                       const std::vector<std::string>& args, bool with_work_dir = false) {
    ScanResult scan;
    TempDir reference;
    TempDir reference_work;
    setup(reference.path());
    const auto old_bytes = read_bytes(reference / "arc.lzh");
    std::vector<std::string> env = {"HAKO_THREADS=1"};
    if (with_work_dir) env.push_back("HAKOTMP=" + reference_work.path().string());
    RunResult whole = run_hako(args, {.cwd = reference.path(), .env = env});
    EXPECT_EQ(whole.status, 0) << whole.err;
    const bool new_is_absent = !fs::exists(reference / "arc.lzh");
    const auto new_bytes =
        new_is_absent ? std::vector<std::uint8_t>{} : read_bytes(reference / "arc.lzh");
    const auto new_files = snapshot(reference.path());

    bool seen_new = false;
    for (int n = 1; n < 5000; ++n) {
        TempDir dir;
        TempDir work;
        setup(dir.path());
        std::vector<std::string> run_env = {"HAKO_THREADS=1",
                                            "HAKO_TEST_BREAK_AT=" + std::to_string(n)};
        if (with_work_dir) run_env.push_back("HAKOTMP=" + work.path().string());
        RunResult r = run_hako(args, {.cwd = dir.path(), .env = run_env});
        const Outcome outcome = classify(dir / "arc.lzh", old_bytes, new_bytes, new_is_absent);
        if (r.status == 0) {
            EXPECT_TRUE(outcome == Outcome::new_archive || outcome == Outcome::no_archive) << n;
            EXPECT_EQ(snapshot(dir.path()), new_files);
            return scan;
        }
        ++scan.runs;
        SCOPED_TRACE("break at call " + std::to_string(n) + "\n" + r.err);
        EXPECT_TRUE(r.err.ends_with(error_text("Interrumpido por el usuario"))) << r.err;
        // After its clean-up a break ends the run by its signal, as the shell expects.
        EXPECT_EQ(r.status, 128 + SIGINT);
        EXPECT_EQ(leftovers(dir.path()), Names{});
        if (r.err.find("Fallo al copiar el archivo nuevo: el archivo sigue como estaba, y el "
                       "nuevo queda entero en el fichero temporal del directorio de trabajo") !=
            std::string::npos) {
            // The copy-back: the unfinished copy beside the archive is gone, the old archive
            // never left its place, and the work directory's temporary holds the whole new one.
            ++scan.copy_back_breaks;
            EXPECT_EQ(outcome, Outcome::old_archive);
            EXPECT_EQ(leftovers(work.path()), Names{"HAKO_.)2("});
            EXPECT_EQ(read_bytes(work / "HAKO_.)2("), new_bytes);
            continue;
        }
        EXPECT_EQ(leftovers(work.path()), Names{});
        const bool is_new =
            new_is_absent ? outcome == Outcome::no_archive : outcome == Outcome::new_archive;
        if (is_new) {
            ++scan.new_after_break;
            seen_new = true;
        } else {
            // Once the new archive has stood in its place, no later break brings back the old.
            EXPECT_FALSE(seen_new);
            EXPECT_EQ(outcome, Outcome::old_archive);
        }
    }
    ADD_FAILURE() << "the run never completed";
    return scan;
}

TEST(BreakAtEveryCall, AddToAnExistingArchive) {
    const ScanResult scan = scan_breaks(small_folder, {"a", "arc"});
    EXPECT_GT(scan.runs, 20);
    // The moments after the swap (the directory sync, the line end after the command): the new
    // archive stays.
    EXPECT_GE(scan.new_after_break, 2);
}

TEST(BreakAtEveryCall, UpdateWithNothingNewerAndFreshen) {
    auto unchanged = [](const fs::path& dir) {
        small_folder(dir);
        for (const char* name : {"a.txt", "b.txt", "c.bin"})
            set_mtime(dir / name, 1980, 1, 1, 0, 0, 0);
    };
    EXPECT_GT(scan_breaks(unchanged, {"u", "arc"}).runs, 10);
    EXPECT_GT(scan_breaks(small_folder, {"f", "arc"}).runs, 10);
}

TEST(BreakAtEveryCall, MoveDeletesNothingBeforeTheArchiveIsInPlace) {
    const ScanResult scan = scan_breaks(small_folder, {"m", "arc", "a.txt", "b.txt"});
    EXPECT_GT(scan.runs, 20);
}

TEST(BreakAtEveryCall, DeleteSomeAndDeleteAll) {
    EXPECT_GE(scan_breaks(small_folder, {"d", "arc", "keep.txt"}).new_after_break, 1);
    EXPECT_GT(scan_breaks(small_folder, {"d", "arc", "*.*"}).runs, 5);
}

TEST(BreakAtEveryCall, CopyBackThroughTheWorkDirectory) {
    const ScanResult scan = scan_breaks(small_folder, {"a", "arc", "-t"}, true);
    EXPECT_GE(scan.copy_back_breaks, 3);
    EXPECT_GE(scan.new_after_break, 1);
}

TEST(RealSignals, InterruptAtManyMomentsOfALargeAddAndDelete) {
    auto big_folder = [](const fs::path& dir) {
        std::vector<FixtureMember> members;
        for (int i = 0; i < 30; ++i)
            members.push_back(stored_member("M" + std::to_string(100 + i) + ".DAT",
                                            random_bytes(150000, static_cast<unsigned>(i))));
        write_bytes(dir / "arc.lzh", fixture_archive(members));
        for (int i = 0; i < 4; ++i)
            put(dir / ("n" + std::to_string(i) + ".txt"), prose(200000, 9 + i));
    };
    TempDir sample;
    big_folder(sample.path());
    const auto old_bytes = read_bytes(sample / "arc.lzh");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"a", "arc", "*.txt"},
                                                 std::vector<std::string>{"d", "arc", "m10*.*"}}) {
        TempDir whole;
        big_folder(whole.path());
        // Only the run itself is timed, so that the moments below fall inside it.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_hako(args, {.cwd = whole.path()}).status, 0);
        const auto new_bytes = read_bytes(whole / "arc.lzh");
        const int span = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
        std::mt19937 gen(static_cast<unsigned>(span));
        int interrupted = 0;
        // Twelve moments at least; on a machine so busy that none of them came while the run
        // was under way, more rounds of twelve, since the run's length was only guessed.
        for (int k = 0; k < 12 || (interrupted == 0 && k < 48); ++k) {
            TempDir dir;
            big_folder(dir.path());
            // Spread over the run, with some randomness within each twelfth of it.
            const int delay = span * (k % 12) / 12 +
                              static_cast<int>(gen() % static_cast<unsigned>(span / 12 + 1));
            RunResult r = run_hako(args, {.cwd = dir.path(), .signal_after_ms = delay});
            SCOPED_TRACE(args[0] + " interrupted after " + std::to_string(delay) + " ms");
            const Outcome outcome = classify(dir / "arc.lzh", old_bytes, new_bytes, false);
            EXPECT_TRUE(outcome == Outcome::old_archive || outcome == Outcome::new_archive);
            EXPECT_EQ(leftovers(dir.path()), Names{});
            if (r.err.ends_with(error_text("Interrumpido por el usuario"))) {
                ++interrupted;
                EXPECT_EQ(r.status, 128 + 2);
            } else if (r.status == 0) {
                EXPECT_EQ(outcome, Outcome::new_archive);
            } else {
                // Killed before the handler was installed: nothing was touched yet.
                EXPECT_EQ(r.status, 128 + 2);
                EXPECT_EQ(outcome, Outcome::old_archive);
            }
        }
        EXPECT_GT(interrupted, 0);
    }
}

TEST(Faults, AWriteFailureWhileTheNewArchiveIsBuilt) {
    TempDir dir;
    small_folder(dir.path());
    put(dir / "big.bin", random_bytes(200000, 5));
    RunResult r = run_hako({"a", "arc"}, {.cwd = dir.path(), .file_size_limit = 100000});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with(error_text("No se puede escribir el fichero", "HAKO_.)2(")))
        << r.err;
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
    EXPECT_EQ(leftovers(dir.path()), Names{});
    EXPECT_EQ(read_file(dir / "big.bin"), random_bytes(200000, 5));

    // Without an old archive nothing at all is left.
    fs::remove(dir / "arc.lzh");
    RunResult fresh = run_hako({"a", "arc"}, {.cwd = dir.path(), .file_size_limit = 100000});
    EXPECT_EQ(fresh.status, 2);
    EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

TEST(Faults, ASourceThatVanishesBeforeItsTurn) {
    TempDir dir;
    small_folder(dir.path());
    put(dir / "big.dat", random_bytes(6 << 20, 6));
    put(dir / "zz.txt", "gone before its turn");
    // Gathering is over once the temporary archive has data; big.dat then takes a while.
    std::atomic<bool> stop = false;
    std::thread remover([&] {
        std::error_code ec;
        while (!stop &&
               !(fs::exists(dir / "HAKO_.)2(") && fs::file_size(dir / "HAKO_.)2(", ec) > 0))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        fs::remove(dir / "zz.txt");
    });
    RunResult r = run_hako({"a", "arc"}, {.cwd = dir.path()});
    stop = true;
    remover.join();
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with(error_text("No se puede leer el fichero", "ZZ.TXT"))) << r.err;
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

TEST(Faults, AStaleBackupFileNeverOverwritesTheArchive) {
    TempDir dir;
    small_folder(dir.path());
    write_file(dir / "HAKO_.)1(", "stale backup");
    for (const char* command : {"a", "d"}) {
        RunResult r = run_hako({command, "arc", "b.txt"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'HAKO_.)1('"), std::string::npos) << r.err;
        EXPECT_EQ(member_names(dir / "arc.lzh"), std::string(command) == "a"
                                                     ? (Names{"B.TXT", "KEEP.TXT", "Z.TXT"})
                                                     : (Names{"KEEP.TXT", "Z.TXT"}));
        EXPECT_EQ(read_file(dir / "HAKO_.)1("), "stale backup");
        EXPECT_EQ(leftovers(dir.path()), Names{"HAKO_.)1("});
    }
}

TEST(Faults, AFileOfFourGigabytesIsRefused) {
    TempDir dir;
    small_folder(dir.path());
    { std::ofstream(dir / "huge.bin").put('x'); }
    fs::resize_file(dir / "huge.bin", std::uint64_t{1} << 32);
    RunResult r = run_hako({"a", "arc", "huge.bin"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with(error_text("Fichero demasiado grande (4 GB o mas)", "HUGE.BIN")))
        << r.err;
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), OLD_ARCHIVE);
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

TEST(DamagedArchive, AWalkThatStopsAtDamageAbandonsTheRewrite) {
    std::vector<FixtureMember> members = {stored_member("A.TXT", "first"),
                                          stored_member("B.TXT", "second"),
                                          stored_member("C.TXT", "third")};
    std::vector<std::uint8_t> bad_checksum = fixture_archive(members);
    const std::size_t second = fixture_header(members[0]).size() + members[0].packed.size();
    bad_checksum[second + 1] ^= 0x55;
    std::vector<std::uint8_t> cut_data = fixture_archive(members, false);
    cut_data.pop_back();
    std::vector<std::uint8_t> cut_header = fixture_archive(members, false);
    cut_header.resize(second + 5);
    // An end mark where the second header's size byte was: the members behind it would be lost.
    std::vector<std::uint8_t> early_end = fixture_archive(members);
    early_end[second] = 0;
    std::vector<std::uint8_t> trailing = fixture_archive(members);
    trailing.push_back(0x1A);

    // No end mark at all, the file ending where the next header would start: it may have been
    // cut at a member's end, and nothing can vouch for the rest. An empty file alike.
    const std::vector<std::uint8_t> no_end_mark = fixture_archive(members, false);
    const std::vector<std::uint8_t> empty;

    for (const auto& damaged :
         {bad_checksum, cut_data, cut_header, early_end, trailing, no_end_mark, empty}) {
        for (const std::vector<std::string>& args :
             {Names{"a", "arc", "new.txt"}, Names{"d", "arc", "a.txt"}, Names{"f", "arc"},
              Names{"d", "arc", "c.txt"}}) {
            TempDir dir;
            write_bytes(dir / "arc.lzh", damaged);
            put(dir / "new.txt", "new");
            put(dir / "a.txt", "newer a");
            RunResult r = run_hako(args, {.cwd = dir.path()});
            SCOPED_TRACE(args[0] + " " + args.back());
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(r.err.ends_with(error_text("No se puede usar el archivo", "ARC.LZH")) ||
                        r.err.ends_with(error_text("No se puede leer el fichero", "ARC.LZH")))
                << r.err;
            EXPECT_EQ(read_bytes(dir / "arc.lzh"), damaged);
            EXPECT_EQ(leftovers(dir.path()), Names{});
        }
    }
}

}  // namespace
}  // namespace hako::test
