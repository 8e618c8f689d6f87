// extract_questions_test.cpp -- existing files, missing directories and their questions, the base
// directory, paths kept or dropped, and runs over several archives.
#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

// Standard output starts with this in every test that reads arc.lzh, while the questions are
// expected on the error stream.
const std::string HEAD = "\nDescomprime  : 'ARC.LZH'\n";
const std::string OVERWRITE = "'A.TXT' : Ya existe. Sobrescribir (Y/N) ? ";

// The archive holds "new" and the disk "old", so the content of A.TXT alone tells whether it was
// replaced. SetUp leaves the file with the current time; tests that depend on its age must set the
// stamp themselves.
class ExistingFile : public testing::Test {
  protected:
    void SetUp() override {
        write_bytes(
            dir / "arc.lzh",
            fixture_archive({coded_member("A.TXT", "-lh0-", bytes_of("new"), bytes_of("new"))}));
        write_file(dir / "A.TXT", "old");
    }
    // With this stamp the file counts as older than the member and the question is put; with the
    // one below, twelve hours and two seconds later, the file is kept without asking.
    void make_older() { set_mtime(dir / "A.TXT", 1999, 12, 31, 23, 59, 58); }
    void make_as_new() { set_mtime(dir / "A.TXT", 2000, 1, 1, 12, 0, 0); }

    TempDir dir;
};

// A Ctrl-C that comes while the question is put, before the key is awaited, ends the run then:
// it is not left for after a key that may never come. (A second break, a SIGTERM, comes later
// in case the first one was missed; the status tells which one ended the run.)
TEST_F(ExistingFile, ABreakWhileTheQuestionIsPutEndsTheWait) {
    // The -c option is needed for the question to come up, as SetUp has just written A.TXT and its
    // stamp is recent. AddressSanitizer normally refuses to start when another library is
    // preloaded ahead of its runtime, so that check is switched off, and the leak check with it.
    const RunResult r = run_hako({"e", "-c", "arc"},
                                 {.cwd = dir.path(),
                                  .env = {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                                          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                          "HAKO_FAULT_BREAK_AT_KEY=1"},
                                  .unset_env = {"ASAN_OPTIONS"},
                                  .signal_after_ms = 3000,
                                  .signal_number = SIGTERM,
                                  .hold_input = true});
    // SIGINT gives 130 here, whereas the late SIGTERM would give 143, so a missed first break
    // fails the test.
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out, HEAD);
    EXPECT_TRUE(r.err.starts_with(OVERWRITE)) << r.err;
    EXPECT_TRUE(r.err.ends_with("Interrumpido por el usuario\n")) << r.err;
    EXPECT_EQ(read_file(dir / "A.TXT"), "old");
}

// What is typed, what is echoed, and whether the file was replaced.
struct Answer {
    // The keys waiting on standard input; an empty string means that the input ends at once.
    std::string typed;
    // Just the accepted key, in upper case; keys that are no answer are not echoed.
    std::string echoed;
    bool replaced;
};

TEST_F(ExistingFile, OlderFileIsReplacedOnlyOnYes) {
    make_older();
    // Keys other than Y and N are passed over, line ends included: "x?q\ny" skips four keys and
    // takes the y, "7N" skips the 7.
    for (const Answer& a :
         {Answer{"n", "N", false}, Answer{"Y", "Y", true}, Answer{"x?q\ny", "Y", true},
          Answer{"7N", "N", false}, Answer{"", "N", false}}) {
        SCOPED_TRACE(a.typed);
        // An earlier answer may have replaced the file, so each round restores it. The stamp comes
        // after the write, because writing sets it to the current time.
        write_file(dir / "A.TXT", "old");
        make_older();
        const RunResult r = run_hako({"e", "arc"}, {.cwd = dir.path(), .input = a.typed});
        // The end of the input answers N, and a question nobody answered is a warning.
        EXPECT_EQ(r.status, a.typed.empty() ? 1 : 0);
        EXPECT_EQ(read_file(dir / "A.TXT"), a.replaced ? "new" : "old");
        const std::string asked = OVERWRITE + a.echoed + "\n";
        if (a.replaced) {
            EXPECT_EQ(r.out, HEAD + "A.TXT Extraido\n");
            EXPECT_EQ(r.err, asked + "\n");
            EXPECT_EQ(mtime_of(dir / "A.TXT"), MEMBER_MTIME);
        } else {
            EXPECT_EQ(r.out, HEAD);
            EXPECT_EQ(r.err, asked + "\n");
        }
    }
}

TEST_F(ExistingFile, FileAsNewIsKeptUnlessDatesAreIgnored) {
    make_as_new();
    // The waiting "y" would replace the file if a question were put, so the kept "old" shows that
    // none was.
    const RunResult kept = run_hako({"e", "arc"}, {.cwd = dir.path(), .input = "y"});
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out, HEAD + "Trabajo : 'A.TXT' : Fichero existente       \n");
    EXPECT_EQ(kept.err, "\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "old");

    const RunResult asked = run_hako({"e", "-c", "arc"}, {.cwd = dir.path(), .input = "y"});
    EXPECT_EQ(asked.out, HEAD + "A.TXT Extraido\n");
    EXPECT_EQ(asked.err, OVERWRITE + "Y\n\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "new");

    // The step before left the member's content here. The file is put back and stamped 2020, newer
    // than the member, so only -c together with -m can replace it without a question.
    write_file(dir / "A.TXT", "old");
    set_mtime(dir / "A.TXT", 2020, 1, 1, 0, 0, 0);
    const RunResult replaced = run_hako({"e", "-c", "-m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(replaced.out, HEAD + "A.TXT Extraido\n");
    EXPECT_EQ(replaced.err, "\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "new");
}

TEST_F(ExistingFile, AssumeYesReplacesAnOlderFileWithoutAsking) {
    make_older();
    // The waiting "n" would save the old file if it were read; the replaced content shows that -m
    // answers first.
    const RunResult r = run_hako({"e", "-m", "arc"}, {.cwd = dir.path(), .input = "n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "new");
}

TEST_F(ExistingFile, ReadOnlyFileWithOtherAttributesIsNotTouched) {
    make_older();
    fs::permissions(dir / "A.TXT", fs::perms::owner_write, fs::perm_options::remove);
    // -m answers questions but does not lift write protection: the file is refused with a message,
    // and the run still ends with status 0.
    const RunResult r = run_hako({"e", "-m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HEAD);
    EXPECT_EQ(r.err, "'A.TXT' Acceso denegado\n\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "old");
}

// Attributes equal to the member's (read-only, archive): handled as writable, replaced, and
// read-only again afterwards.
TEST_F(ExistingFile, ReadOnlyFileWithTheMembersAttributesIsReplaced) {
    FixtureMember m = coded_member("A.TXT", "-lh0-", bytes_of("new"), bytes_of("new"));
    // 0x21 is the read-only bit 0x01 plus the archive bit 0x20, matching the file once its write
    // bit is removed below.
    m.attribute = 0x21;
    write_bytes(dir / "arc.lzh", fixture_archive({m}));
    make_older();
    fs::permissions(dir / "A.TXT", fs::perms::owner_write, fs::perm_options::remove);
    const RunResult r = run_hako({"e", "arc"}, {.cwd = dir.path(), .input = "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, OVERWRITE + "Y\n\n");
    EXPECT_EQ(read_file(dir / "A.TXT"), "new");
    EXPECT_FALSE(owner_writable(dir / "A.TXT"));
}

// A longer file is cut to the member's bytes; its permission bits stay, but for the owner's write
// bit, which the member's read-only attribute sets.
TEST_F(ExistingFile, LongerFileIsReplacedAndKeepsItsOtherPermissions) {
    struct Case {
        fs::perms before;
        std::uint8_t attribute;
        fs::perms after;
    };
    // Only 0200, the owner's write bit, follows the member. With 0x21, 0604 becomes 0404 and 0444
    // stays as it is; with 0x20, 0640 keeps its write bit.
    for (const Case& c : {Case{fs::perms(0444), 0x21, fs::perms(0444)},
                          Case{fs::perms(0640), 0x20, fs::perms(0640)},
                          Case{fs::perms(0604), 0x21, fs::perms(0404)},
                          Case{fs::perms(0400), 0x21, fs::perms(0400)}}) {
        // The trace prints the mode in decimal, so 0444 appears as 292.
        SCOPED_TRACE(static_cast<int>(c.before));
        FixtureMember m = coded_member("A.TXT", "-lh0-", bytes_of("new"), bytes_of("new"));
        m.attribute = c.attribute;
        write_bytes(dir / "arc.lzh", fixture_archive({m}));
        // The round before may have left the file read-only, and write_file could then not open
        // it. For the same reason the mode under test is set last, after content and stamp.
        fs::permissions(dir / "A.TXT", fs::perms::owner_write, fs::perm_options::add);
        // These 31 characters must shrink to 3; without the cut the file would read "new, and
        // longer than the member".
        write_file(dir / "A.TXT", "old, and longer than the member");
        make_older();
        fs::permissions(dir / "A.TXT", c.before);
        const RunResult r = run_hako({"e", "-m", "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, HEAD + "A.TXT Extraido\n");
        EXPECT_EQ(read_file(dir / "A.TXT"), "new");
        EXPECT_EQ(fs::status(dir / "A.TXT").permissions(), c.after);
        EXPECT_EQ(mtime_of(dir / "A.TXT"), MEMBER_MTIME);
    }
}

// The member lies two directories down and neither exists at the start, so each test decides which
// part of the path is already there.
class DeepMember : public testing::Test {
  protected:
    void SetUp() override {
        write_bytes(dir / "arc.lzh",
                    fixture_archive({coded_member("SUB\\DEEP\\F.TXT", "-lh0-", bytes_of("deep"),
                                                  bytes_of("deep"))}));
    }
    TempDir dir;
};

// The question names the whole target, base directory included, not the first directory that is
// missing.
const std::string MKDIR = "'OUT\\SUB\\DEEP\\F.TXT' : Falta el directorio. Crearlo (Y/N) ? ";

TEST_F(DeepMember, OneQuestionMakesTheWholePath) {
    const RunResult no = run_hako({"e", "-x", "arc", "OUT\\"}, {.cwd = dir.path(), .input = "n"});
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(no.out, HEAD);
    EXPECT_EQ(no.err, MKDIR + "N\n\n");
    // A refusal leaves nothing behind, not even the base directory, and still counts as success.
    EXPECT_FALSE(fs::exists(dir / "OUT"));

    // OUT, SUB and DEEP are all missing, yet a single "y" is enough for the three.
    const RunResult yes = run_hako({"e", "-x", "arc", "OUT\\"}, {.cwd = dir.path(), .input = "y"});
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.out, HEAD + "OUT\\SUB\\DEEP\\F.TXT Extraido\n");
    EXPECT_EQ(yes.err, MKDIR + "Y\n\n");
    EXPECT_EQ(read_file(dir / "OUT/SUB/DEEP/F.TXT"), "deep");
}

TEST_F(DeepMember, AssumeYesMakesDirectoriesWithoutAsking) {
    fs::create_directory(dir / "OUT");
    const RunResult r = run_hako({"e", "-x", "-m", "arc", "OUT\\"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\n");
    EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"OUT/SUB/DEEP/F.TXT", "arc.lzh"}));
}

TEST_F(DeepMember, WithoutKeepPathsTheBareNameLandsInTheBaseDirectory) {
    // Given as the user types it: out/ finds the existing lower-case folder.
    fs::create_directory(dir / "out");
    // Without -x the stored SUB\DEEP is dropped. The name is reported in upper case, while the
    // file lands in the lower-case folder that exists.
    const RunResult r = run_hako({"e", "arc", "out/"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HEAD + "OUT\\F.TXT Extraido\n");
    EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"arc.lzh", "out/F.TXT"}));
}

TEST_F(DeepMember, AFileWhereADirectoryBelongsIsError23) {
    write_file(dir / "SUB", "in the way");
    const RunResult r = run_hako({"e", "-x", "-m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    // The message names the directory that could not be made, not the member, and the file in its
    // place stays as it was.
    EXPECT_EQ(r.err, "\nNo se puede crear el directorio : 'SUB'\n");
    EXPECT_EQ(read_file(dir / "SUB"), "in the way");
}

// Far beyond the 80 characters of a DOS path: the host's own limit is what applies.
TEST(LongPaths, ABaseDirectoryAndStoredPathOfAnyLengthThatTheHostTakes) {
    TempDir dir;
    const std::string stored = std::string(30, 'S') + "\\" + std::string(30, 'T') + "\\F.TXT";
    write_bytes(dir / "arc.lzh",
                fixture_archive({coded_member(stored, "-lh0-", bytes_of("far"), bytes_of("far"))}));
    std::string base;
    // Six parts of 40 letters and a backslash make 246 characters, and the stored path adds 67, so
    // the whole is 313 long while no single name exceeds 40.
    for (int i = 0; i < 6; ++i) base += std::string(40, static_cast<char>('A' + i)) + "\\";
    const RunResult r = run_hako({"e", "-x", "-m", "arc", base}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HEAD + base + stored + " Extraido\n");
    // The program reports the path with backslashes; the host needs slashes to find the file.
    std::string host = base + stored;
    std::replace(host.begin(), host.end(), '\\', '/');
    EXPECT_EQ(read_file(dir / host), "far");
}

TEST(SeveralArchives, EachIsExtractedAndAnUnmatchedNameIsWarnedOnceAtTheEnd) {
    TempDir dir;
    write_bytes(dir / "a1.lzh",
                fixture_archive({coded_member("A.TXT", "-lh0-", bytes_of("a1"), bytes_of("a1"))}));
    write_bytes(dir / "a2.lzh",
                fixture_archive({coded_member("B.TXT", "-lh0-", bytes_of("b2"), bytes_of("b2")),
                                 coded_member("C.TXT", "-lh0-", bytes_of("c2"), bytes_of("c2"))}));
    // A.TXT matches only in the first archive and B.TXT only in the second, and neither is warned
    // about: a name has to match once in the whole run. C.TXT was not asked for and stays packed.
    // NOPE.TXT matches nowhere, which raises the status to 1.
    const RunResult r = run_hako({"e", "*.lzh", "A.TXT", "NOPE.TXT", "B.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "\nDescomprime  : 'A1.LZH'\nA.TXT Extraido\nDescomprime  : 'A2.LZH'\nB.TXT Extraido\n");
    EXPECT_EQ(r.err, "\n\nAviso : ningun fichero coincide : 'NOPE.TXT'\n");
    EXPECT_EQ(files_below(dir.path()),
              (std::vector<std::string>{"A.TXT", "B.TXT", "a1.lzh", "a2.lzh"}));
}

}  // namespace
}  // namespace hako::test
