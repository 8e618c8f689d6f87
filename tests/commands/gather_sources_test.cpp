// gather_sources_test.cpp -- which files A gathers, under which names, and the gathering errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    // The archive is read where it lies, and this run's own temporary archive exists already:
    // neither is gathered, nor counted.
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("OLD.TXT", "old")}));
    RunResult r = run_hako({"a", "arc", "*.*"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (Names{"A.TXT", "OLD.TXT"}));
    EXPECT_EQ(leftovers(dir.path()), Names{});
    // Named alone, they are nothing to do.
    for (const char* name : {"arc.lzh", "HAKO_.)2("}) {
        RunResult alone = run_hako({"a", "arc", name}, {.cwd = dir.path()});
        EXPECT_EQ(alone.status, 2);
        EXPECT_EQ(alone.err, "\nNo hay nada que hacer\n");
    }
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

const std::string TOO_LONG = "Aviso : Nombre, ruta o texto demasiado largo : '";

// Every file whose stored name would pass 76 bytes is named and left out; the rest is packed,
// the run ends with status 1, and M deletes none of those it left out.
TEST(Gathering, StoredNamesBeyondSeventySixBytesAreNamedAndLeftOut) {
    TempDir dir;
    const std::string deep = std::string(40, 'd') + "/" + std::string(30, 'e');
    put(dir / deep / "file.txt");
    put(dir / deep / "other.txt");
    put(dir / "short.txt");
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("OLD.TXT", "old")}));

    const std::string stored = std::string(40, 'D') + "\\" + std::string(30, 'E') + "\\";
    const std::string warnings =
        TOO_LONG + stored + "FILE.TXT'\n" + TOO_LONG + stored + "OTHER.TXT'\n";
    RunResult r = run_hako({"a", "arc", "-r"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, warnings + "\n");
    EXPECT_EQ(r.out, "\nActualizando el archivo : 'ARC.LZH'\nSHORT.TXT Espacio liberado(100%)\n");
    EXPECT_EQ(member_names(dir / "arc.lzh"), (Names{"OLD.TXT", "SHORT.TXT"}));
    EXPECT_EQ(leftovers(dir.path()), Names{});

    RunResult m = run_hako({"m", "arc", "-r", "-c"}, {.cwd = dir.path()});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, warnings + "\n");
    EXPECT_FALSE(fs::exists(dir / "short.txt"));
    EXPECT_TRUE(fs::exists(dir / deep / "file.txt"));
    EXPECT_TRUE(fs::exists(dir / deep / "other.txt"));

    // Without the directories the names are short enough.
    RunResult flat = run_hako({"a", "arc", "-r", "-x-"}, {.cwd = dir.path()});
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(member_names(dir / "arc.lzh"),
              (Names{"FILE.TXT", "OLD.TXT", "OTHER.TXT", "SHORT.TXT"}));

    // Nothing left to pack: the warning, then nothing to do.
    TempDir only_long;
    put(only_long / deep / "file.txt");
    RunResult none = run_hako({"a", "arc", "-r"}, {.cwd = only_long.path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, TOO_LONG + stored + "FILE.TXT'\n" + error_text("No hay nada que hacer"));
}

// An argument is cut to its 8.3 form, as on DOS; a long host name is found by its first 8 and 3
// characters and stored whole. A name that exists as typed is taken alone.
TEST(Gathering, LongHostNamesAreFoundByTheirEightDotThreeForm) {
    TempDir dir;
    put(dir / "longname20chars.txt");
    put(dir / "verylongname.txt");
    put(dir / "longdirectoryname/inner/x.txt");
    put(dir / "readme.txt");
    put(dir / "readme.txt.orig");
    put(dir / "readme.txtlong");
    EXPECT_EQ(added(dir, {"longname20chars.txt"}), (Names{"LONGNAME20CHARS.TXT"}));
    EXPECT_EQ(added(dir, {"verylong*.txt"}), (Names{"VERYLONGNAME.TXT"}));
    EXPECT_EQ(added(dir, {"-r2", "longdirectoryname"}), (Names{"LONGDIRECTORYNAME\\INNER\\X.TXT"}));
    EXPECT_EQ(added(dir, {"readme.txt"}), (Names{"README.TXT"}));
    EXPECT_EQ(added(dir, {"readme.*"}), (Names{"README.TXT", "README.TXT.ORIG", "README.TXTLONG"}));
}

// Makes `levels` directories of `width` characters, each inside the last, below `root`, and a
// file in the deepest; the path is longer than the host takes whole, so it is built a step at a
// time.
void make_deep_tree(const fs::path& root, int levels, std::size_t width) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(width, 'd');
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    const int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
    close(file);
    close(fd);
}

// Removes what make_deep_tree made, a step at a time for the same reason.
void remove_deep_tree(int parent, const std::string& name) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        unlinkat(parent, name.c_str(), 0);
        return;
    }
    DIR* listing = fdopendir(dup(fd));
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    closedir(listing);
    for (const std::string& entry_name : names) remove_deep_tree(fd, entry_name);
    close(fd);
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST(Gathering, APathDeeperThanTheHostAllowsIsNamed) {
    TempDir dir;
    put(dir / "top.txt");
    make_deep_tree(dir.path(), 21, 200);
    RunResult r = run_hako({"a", "arc", "-r", "-x-"}, {.cwd = dir.path()});
    std::string deepest;
    for (int i = 0; i < 21; ++i) deepest += std::string(200, 'D') + "\\";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, TOO_LONG + deepest + "'\n\n");
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"TOP.TXT"}));
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_deep_tree(fd, std::string(200, 'd'));
    close(fd);
}

// A directory that may not be read (as one of another user's is) holds files that the archive
// lacks: it is named, and the run ends with status 1, as for one too deep. One that does not
// exist is no such gap.
TEST(Gathering, ADirectoryThatCannotBeReadIsNamed) {
    TempDir dir;
    put(dir / "tree" / "a.txt");
    put(dir / "tree" / "secret" / "s.txt");
    put(dir / "tree" / "secret" / "deeper" / "d.txt");
    put(dir / "tree" / "z" / "z.txt");
    const auto denied = [&](std::vector<std::string> args) {
        return run_hako(args, {.cwd = dir.path(),
                               .env = {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                                       "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                       "HAKO_FAULT_OPENDIR=secret", "HAKO_FAULT_OPENDIR_ERRNO=13"},
                               .unset_env = {"ASAN_OPTIONS"}});
    };
    const RunResult tree = denied({"a", "-r", "arc", "tree\\"});
    EXPECT_EQ(tree.status, 1);
    EXPECT_EQ(tree.err, "Aviso : No se puede leer el fichero : 'TREE\\SECRET\\'\n\n");
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (Names{"A.TXT", "Z\\Z.TXT"}));
    fs::remove(dir / "ARC.LZH");

    // Named by itself, it leaves nothing to do; M deletes only what went in.
    const RunResult alone = denied({"m", "arc", "tree\\secret\\*.*"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err,
              "Aviso : No se puede leer el fichero : 'TREE\\SECRET\\'\n\nNo hay nada que hacer\n");
    EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));
    EXPECT_TRUE(fs::exists(dir / "tree" / "secret" / "s.txt"));

    // A directory that is not there is only a search that finds nothing.
    fs::remove_all(dir / "tree" / "secret");
    const RunResult gone = run_hako({"a", "arc", "tree\\secret\\*.*"}, {.cwd = dir.path()});
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.err, "\nNo hay nada que hacer\n");
}

}  // namespace
}  // namespace hako::test
