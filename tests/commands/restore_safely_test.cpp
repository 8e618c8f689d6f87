// restore_safely_test.cpp -- every file that E and X restore takes its name whole: a run killed or
// broken at any moment leaves each file whole, old or absent, never cut, and the same command then
// finishes the work; a link or a file with other names at a member's place is replaced, never
// written through; what a killed run left under a temporary name is removed by the next one.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <csignal>
#include <map>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

constexpr int KILLED = 128 + SIGKILL;
constexpr int BROKEN = 128 + SIGINT;

const std::string HEAD = "\nDescomprime  : '..\\ARC.LZH'\n";

std::string leftover(const std::string& path) {
    return "Borrado el fichero temporal de una ejecucion interrumpida : '" + path + "'\n";
}

// The environment that loads the fault library with one setting.
std::vector<std::string> with_fault(const std::string& setting) {
    return {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", setting};
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
}

bool is_temporary(const std::string& relative) {
    return fs::path(relative).filename().string().starts_with("HAKO_");
}

// An archive of four members over two folders, one of them larger than the member stream's
// buffer, and a target folder that holds an old version of the first.
class Restore : public testing::Test {
  protected:
    void SetUp() override {
        contents = {{"A.TXT", "alfa, la version nueva\n"},
                    {"SUB/B.TXT", std::string(9000, 'b')},
                    {"SUB/DEEP/C.TXT", ""},
                    {"SUB/DEEP/D.TXT", {}}};
        const Bytes large = sample_text(70000, 3);
        contents["SUB/DEEP/D.TXT"].assign(large.begin(), large.end());
        write_bytes(dir / "arc.lzh",
                    fixture_archive({coded_member("A.TXT", "-lh0-", bytes_of(contents["A.TXT"]),
                                                  bytes_of(contents["A.TXT"])),
                                     lh1_member("SUB\\B.TXT", bytes_of(contents["SUB/B.TXT"])),
                                     coded_member("SUB\\DEEP\\C.TXT", "-lh0-", {}, {}),
                                     lh1_member("SUB\\DEEP\\D.TXT", large)}));
    }
    void reset() {
        fs::remove_all(target);
        fs::create_directories(target);
        write_file(target / "A.TXT", OLD);
        set_mtime(target / "A.TXT", 1999, 1, 1, 0, 0, 0);
    }
    RunResult extract(const std::vector<std::string>& env = {}) {
        return run_hako({"x", "-x", "-m", "../arc"}, {.cwd = target, .env = env});
    }
    // After a run stopped at some moment: every file under a member's name is whole (A.TXT may
    // still be the old one); what a temporary name holds is the owner's alone until it is whole.
    // Gives the temporaries left.
    std::vector<std::string> check_stopped() {
        std::vector<std::string> temporaries;
        for (const std::string& name : files_below(target)) {
            const std::string bytes = read_file(target / name);
            if (is_temporary(name)) {
                temporaries.push_back(name);
                bool whole = false;
                for (const auto& [member, content] : contents) whole = whole || bytes == content;
                if (!whole) {
                    EXPECT_EQ(mode_of(target / name) & 077, 0u) << name;
                }
                continue;
            }
            EXPECT_TRUE(contents.contains(name)) << name;
            if (name == "A.TXT" && bytes == OLD) continue;
            EXPECT_EQ(bytes, contents[name]) << name << " is cut";
            EXPECT_EQ(mtime_of(target / name), MEMBER_MTIME) << name;
        }
        return temporaries;
    }
    // Every member whole in the target, with its time, and nothing else.
    void check_finished() {
        std::vector<std::string> names;
        for (const auto& [member, content] : contents) names.push_back(member);
        EXPECT_EQ(files_below(target), names);
        for (const auto& [member, content] : contents) {
            EXPECT_EQ(read_file(target / member), content) << member;
            EXPECT_EQ(mtime_of(target / member), MEMBER_MTIME) << member;
        }
    }

    const std::string OLD = "alfa, la version vieja\n";
    TempDir dir;
    const fs::path target = dir / "t";
    std::map<std::string, std::string> contents;
};

TEST_F(Restore, KilledAtEveryChangeEachFileIsWholeOrAbsentAndTheSameCommandFinishes) {
    int kills = 0;
    int left = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at file-changing call " + std::to_string(n));
        reset();
        const RunResult killed = extract(with_fault("HAKO_FAULT_KILL_AT=" + std::to_string(n)));
        if (killed.status != KILLED) {
            EXPECT_EQ(killed.status, 0) << killed.err;
            check_finished();
            break;
        }
        ++kills;
        const std::vector<std::string> temporaries = check_stopped();
        const RunResult again = extract();
        EXPECT_EQ(again.status, 0) << again.err;
        check_finished();
        for (const std::string& name : temporaries) {
            ++left;
            std::string shown = name;
            std::replace(shown.begin(), shown.end(), '/', '\\');
            EXPECT_NE(again.out.find("\n" + leftover(shown)), std::string::npos) << again.out;
        }
    }
    // Each member's file is made, written, dated, given its mode and named; two folders made.
    // Only the one that replaces an old file goes by a temporary name that a kill can leave.
    EXPECT_GT(kills, 16);
    EXPECT_GT(left, 2);
}

TEST_F(Restore, BrokenAtEveryCallNothingIsCutAndNothingIsLeftBehind) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE("broken at platform call " + std::to_string(n));
        reset();
        const RunResult broken = extract({"HAKO_TEST_BREAK_AT=" + std::to_string(n)});
        if (broken.status != BROKEN) {
            EXPECT_EQ(broken.status, 0) << broken.err;
            check_finished();
            break;
        }
        EXPECT_EQ(check_stopped(), std::vector<std::string>{});
    }
}

TEST_F(Restore, ALeftoverIsRemovedWithANoticeAndAHeldOneOrALinkIsLeftAlone) {
    reset();
    fs::create_directories(target / "SUB/DEEP");
    write_file(target / "SUB/HAKO_NEW.TMP", "cut");
    write_file(dir / "elsewhere.txt", "elsewhere");
    fs::create_symlink(dir / "elsewhere.txt", target / "SUB/DEEP/HAKO_NEW.TMP");
    // Another run making a file in the folder holds its temporary name locked.
    write_file(target / "HAKO_NEW.TMP", "held");
    const int held = ::open((target / "HAKO_NEW.TMP").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    const RunResult r = extract();
    ::close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, HEAD + "A.TXT Extraido\n" + leftover("SUB\\HAKO_NEW.TMP") +
                         "SUB\\B.TXT Extraido\nSUB\\DEEP\\C.TXT Extraido\n"
                         "SUB\\DEEP\\D.TXT Extraido\n");
    EXPECT_EQ(read_file(target / "HAKO_NEW.TMP"), "held");
    EXPECT_TRUE(fs::is_symlink(target / "SUB/DEEP/HAKO_NEW.TMP"));
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "elsewhere");
    fs::remove(target / "HAKO_NEW.TMP");
    fs::remove(target / "SUB/DEEP/HAKO_NEW.TMP");
    check_finished();
}

TEST_F(Restore, AFileWithOtherNamesAtAMembersPlaceIsReplacedNeverWrittenThrough) {
    reset();
    fs::create_directories(target / "SUB/DEEP");
    write_file(dir / "victim.txt", "victim");
    fs::permissions(dir / "victim.txt", fs::perms::owner_read | fs::perms::owner_write);
    set_mtime(dir / "victim.txt", 1999, 1, 1, 0, 0, 0);
    fs::create_hard_link(dir / "victim.txt", target / "SUB/B.TXT");
    // The archive itself, seen at a member's place, is skipped with its notice.
    fs::create_hard_link(dir / "arc.lzh", target / "SUB/DEEP/C.TXT");
    const Bytes archive = read_bytes(dir / "arc.lzh");

    const RunResult r = extract();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, HEAD + "A.TXT Extraido\nSUB\\B.TXT Extraido\n" +
                         "Fichero : 'SUB\\DEEP\\C.TXT' : es el archivo que se esta leyendo, no "
                         "se extrae\nSUB\\DEEP\\D.TXT Extraido\n");
    EXPECT_EQ(read_file(dir / "victim.txt"), "victim");
    EXPECT_EQ(mtime_of(dir / "victim.txt"), 915148800);  // 1999-01-01
    EXPECT_EQ(mode_of(dir / "victim.txt"), 0600u);
    EXPECT_EQ(read_file(target / "SUB/B.TXT"), contents["SUB/B.TXT"]);
    // The new file has the permissions the old one had.
    EXPECT_EQ(mode_of(target / "SUB/B.TXT"), 0600u);
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), archive);
}

TEST_F(Restore, TheArchiveLinkedAtAMembersPlaceWhileTheQuestionWaitsStaysWhole) {
    reset();
    const Bytes archive = read_bytes(dir / "arc.lzh");
    // The old A.TXT is looked at, the question put, and then the archive takes its name.
    const RunResult r =
        run_hako({"e", "-c", "../arc", "A.TXT"},
                 {.cwd = target,
                  .input = "y",
                  .env = with_fault("HAKO_FAULT_LINK_AT_KEY=" + (dir / "arc.lzh").string() + ":" +
                                    (target / "A.TXT").string())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "'A.TXT' : Ya existe. Sobrescribir (Y/N) ? Y\n\n");
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), archive);
    EXPECT_EQ(read_file(target / "A.TXT"), contents["A.TXT"]);
}

}  // namespace
}  // namespace hako::test
