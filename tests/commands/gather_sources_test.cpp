// gather_sources_test.cpp -- which files A gathers, under which names, and the gathering errors.
#include <gtest/gtest.h>

#include "commands/gather.h"
#include "commands/update_support.h"

namespace hako::test {
namespace {

using Names = std::vector<std::string>;

void put(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    write_file(path, content);
}

// Runs A in `dir` and gives the stored names, in archive order.
Names added(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"a", "arc"});
    RunResult r = run_hako(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    Names names = member_names(dir / "ARC.LZH");
    fs::remove(dir / "ARC.LZH");
    return names;
}

TEST(CompareSources, FileNameThenStoredLengthThenStoredName) {
    using commands::compare_sources;
    EXPECT_LT(compare_sources("A.TXT", "B.TXT", "B\\A.TXT", "A\\B.TXT"), 0);
    EXPECT_LT(compare_sources("A.TXT", "A.TXT", "A.TXT", "SUB\\A.TXT"), 0);
    EXPECT_LT(compare_sources("A.TXT", "A.TXT", "A\\A.TXT", "B\\A.TXT"), 0);
    EXPECT_EQ(compare_sources("A.TXT", "A.TXT", "X\\A.TXT", "X\\A.TXT"), 0);
    // A double-byte character orders after every single-byte one, whatever its byte values.
    EXPECT_GT(compare_sources("\x82\xA0", "\xB1", "\x82\xA0", "\xB1"), 0);
}

TEST(Gathering, NoArgumentTakesTheOrdinaryFilesOfTheBaseDirectory) {
    TempDir dir;
    put(dir / "b.txt");
    put(dir / "a.dat");
    put(dir / ".hidden");
    put(dir / "sub/c.txt");
    EXPECT_EQ(added(dir, {}), (Names{"A.DAT", "B.TXT"}));
    EXPECT_EQ(added(dir, {"sub/"}), (Names{"C.TXT"}));
    EXPECT_EQ(added(dir, {"-a"}), (Names{".HIDDEN", "A.DAT", "B.TXT"}));
}

TEST(Gathering, HakoOwnFilesAreNeverGathered) {
    TempDir dir;
    put(dir / "a.txt");
    put(dir / "HAKO_.)2(", "left by a crash");
    // A new archive: the stale temporary archive is not gathered.
    EXPECT_EQ(added(dir, {}), (Names{"A.TXT"}));

    // An existing archive lies under the backup name while files are gathered.
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("OLD.TXT", "old")}));
    RunResult r = run_hako({"a", "arc", "*.*"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (Names{"A.TXT", "OLD.TXT"}));
    EXPECT_EQ(leftovers(dir.path()), Names{});
}

TEST(Gathering, TheThreeRecurseModes) {
    TempDir dir;
    for (const char* name : {"a.txt", "b.doc", "sub/c.txt", "sub/d.doc", "sub/deep/e.txt",
                             ".dot/f.txt", "sub/.dot/g.txt"})
        put(dir / name);
    fs::create_directory_symlink(dir / "sub", dir / "link");

    EXPECT_EQ(added(dir, {"*.txt"}), (Names{"A.TXT"}));
    EXPECT_EQ(added(dir, {"*.txt", "-r"}), (Names{"A.TXT", "SUB\\C.TXT", "SUB\\DEEP\\E.TXT"}));
    EXPECT_EQ(added(dir, {"sub", "-r2"}), (Names{"SUB\\C.TXT", "SUB\\D.DOC", "SUB\\DEEP\\E.TXT"}));
    EXPECT_EQ(added(dir, {"*.txt", "-r2"}), (Names{"A.TXT"}));
    // The stored name keeps the argument's own directory below the base directory.
    EXPECT_EQ(added(dir, {"sub/*.txt", "-x"}), (Names{"SUB\\C.TXT"}));
}

TEST(Gathering, OneStoredNameForTwoFilesIsErrorEight) {
    TempDir dir;
    put(dir / "a/x.txt", "one");
    put(dir / "b/x.txt", "two");
    RunResult r = run_hako({"a", "arc", "a/x.txt", "b/x.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, error_text("Dos ficheros distintos con el mismo nombre", "X.TXT"));
    EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));
    EXPECT_EQ(leftovers(dir.path()), Names{});

    EXPECT_EQ(added(dir, {"a/x.txt", "b/x.txt", "-x"}), (Names{"A\\X.TXT", "B\\X.TXT"}));

    // The same file through the base directory and through a drive: two paths, one name.
    put(dir / "c.txt");
    RunResult drive = run_hako({"a", "arc", "c.txt", "z:c.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(drive.status, 2);
    EXPECT_EQ(drive.err, error_text("Dos ficheros distintos con el mismo nombre", "C.TXT"));
}

TEST(Gathering, AFileNamedTwiceIsListedOnceAndCountsForBoth) {
    TempDir dir;
    put(dir / "a.txt");
    put(dir / "b.txt");
    RunResult r = run_hako({"a", "arc", "a.txt", "*.txt", "none.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"A.TXT", "B.TXT"}));
    const std::string warning =
        std::string("Aviso : ningun fichero coincide") + " : 'NONE.TXT'\n\n";
    EXPECT_EQ(r.err, warning);
}

TEST(Gathering, DriveArgumentsStoreTheirPathBelowTheDrive) {
    TempDir dir;
    put(dir / "sub/f.txt");
    EXPECT_EQ(added(dir, {"z:sub/*.txt", "-x"}), (Names{"SUB\\F.TXT"}));
    EXPECT_EQ(added(dir, {"z:sub/*.txt"}), (Names{"F.TXT"}));
}

TEST(Gathering, AStoredNameBeyondSeventySixBytesIsErrorTen) {
    TempDir dir;
    const std::string deep = std::string(40, 'd') + "/" + std::string(30, 'e');
    put(dir / deep / "file.txt");
    put(dir / "short.txt");
    const auto before = fixture_archive({stored_member("OLD.TXT", "old")});
    write_bytes(dir / "arc.lzh", before);

    RunResult r = run_hako({"a", "arc", "-r"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    const std::string stored = std::string(40, 'D') + "\\" + std::string(30, 'E') + "\\FILE.TXT";
    EXPECT_EQ(r.err, error_text("Nombre, ruta o texto demasiado largo", stored));
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), before);
    EXPECT_EQ(leftovers(dir.path()), Names{});

    // Without the directories the name is short enough.
    RunResult flat = run_hako({"a", "arc", "-r", "-x-"}, {.cwd = dir.path()});
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (Names{"FILE.TXT", "OLD.TXT", "SHORT.TXT"}));
}

}  // namespace
}  // namespace hako::test
