// later_updates_test.cpp -- A, U, F and D keep members of every level byte for byte, U and F
// compare files with a member's best time stamp, and S leaves out what its stubs cannot read.
#include <algorithm>

#include "commands/extract_helpers.h"
#include "support/later_archive.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t UNIX_2010 = 1262304000;  // 2010-01-01 00:00:00 UTC

// Members of levels 1 to 3, one coded -lh5- (its 10 bytes from the format's worked example), a
// directory entry, a name longer than hako stores and a method it does not read.
std::vector<LaterMember> kept_members() {
    LaterMember one = later_member(1, "ONE\\ONE.TXT", "one");
    one.extensions = {unix_time_extension(UNIX_2010), unix_mode_extension(0100644)};
    LaterMember two = later_member(2, "d\\a.txt", "", "-lh5-");
    two.data = {0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10};
    two.original_size = 4;
    two.crc = 0x5AA6;
    LaterMember three = later_member(3, "THREE.TXT", "three");
    three.extensions = {windows_times_extension(1, 2, 3)};
    return {one,
            two,
            three,
            later_member(2, "dir\\", "", "-lhd-"),
            later_member(2, "long\\" + std::string(100, 'n'), "long"),
            later_member(1, "OLD.BIN", "old", "-lh2-")};
}

Bytes member_bytes(const LaterMember& m) {
    Bytes bytes = later_header(m);
    bytes.insert(bytes.end(), m.data.begin(), m.data.end());
    return bytes;
}

// Whether the archive holds the member's header and data as one run, byte for byte.
bool holds(const Bytes& archive, const LaterMember& m) {
    const Bytes run = member_bytes(m);
    return std::search(archive.begin(), archive.end(), run.begin(), run.end()) != archive.end();
}

class LaterUpdates : public testing::Test {
  protected:
    void SetUp() override { write_bytes(dir / "arc.lzh", later_archive(members)); }
    const std::vector<LaterMember> members = kept_members();
    TempDir dir;
};

TEST_F(LaterUpdates, DAndAKeepEveryOtherMemberByteForByte) {
    const RunResult d = run_hako({"d", "arc", "THREE.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(d.status, 0);
    std::vector<LaterMember> rest = members;
    rest.erase(rest.begin() + 2);
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), later_archive(rest));

    write_file(dir / "NEW.TXT", "new");
    set_mtime(dir / "NEW.TXT", 2001, 1, 1, 0, 0, 0);
    const RunResult a = run_hako({"a", "arc", "NEW.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(a.status, 0);
    const Bytes after = read_bytes(dir / "arc.lzh");
    for (const LaterMember& m : rest) EXPECT_TRUE(holds(after, m)) << m.method;
    // The new member is a level-0 one, as hako writes them.
    FixtureMember added = stored_member("NEW.TXT", "new", dos_date(2001, 1, 1), 0);
    const Bytes header = fixture_header(added);
    EXPECT_NE(std::search(after.begin(), after.end(), header.begin(), header.end()), after.end());
    EXPECT_EQ(after.size(), later_archive(rest).size() + header.size() + 3);
    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    const std::string long_name = "long\\" + std::string(100, 'n');
    EXPECT_EQ(t.out,
              "\nDescomprime  : 'ARC.LZH'\nNEW.TXT Correcto\nONE\\ONE.TXT Correcto\n"
              "d\\a.txt Correcto\n" +
                  long_name + " Correcto\nFichero : 'OLD.BIN' : metodo -lh2- no soportado\n");
}

// ONE\ONE.TXT carries a DOS stamp of 2008 and a Unix time of 2010: a file of 2009 is older.
TEST_F(LaterUpdates, UAndFCompareWithTheBestStamp) {
    fs::create_directories(dir / "ONE");
    write_file(dir / "ONE/ONE.TXT", "file");
    set_mtime(dir / "ONE/ONE.TXT", 2009, 6, 1, 0, 0, 0);
    for (const char* command : {"u", "f"}) {
        SCOPED_TRACE(command);
        const RunResult r = run_hako({command, "-x", "arc", "ONE\\ONE.TXT"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_bytes(dir / "arc.lzh"), later_archive(members));
    }
    set_mtime(dir / "ONE/ONE.TXT", 2011, 6, 1, 0, 0, 0);
    const RunResult f = run_hako({"f", "-x", "arc", "ONE\\ONE.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(f.status, 0);
    const Bytes after = read_bytes(dir / "arc.lzh");
    EXPECT_FALSE(holds(after, members[0]));
    for (std::size_t i = 1; i < members.size(); ++i) EXPECT_TRUE(holds(after, members[i])) << i;
    const RunResult p = run_hako({"p", "arc", "ONE\\ONE.TXT", "-p"}, {.cwd = dir.path()});
    EXPECT_EQ(p.out, "\nDescomprime  : 'ARC.LZH'\n===== ONE\\ONE.TXT =====\nfile\n");
}

// F cannot store a name longer than hako writes: the member stays, with a warning.
TEST_F(LaterUpdates, FKeepsAMemberWhoseNameHakoCannotStore) {
    fs::create_directories(dir / "long");
    write_file(dir / "long" / std::string(100, 'n'), "newer");
    const RunResult f = run_hako({"f", "-x", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "Aviso : Nombre, ruta o texto demasiado largo : 'long\\" +
                         std::string(100, 'n') + "'\n\n");
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), later_archive(members));
}

TEST_F(LaterUpdates, SLeavesOutWhatTheStubsCannotRead) {
    std::vector<LaterMember> with_plain = members;
    with_plain.push_back(later_member(0, "PLAIN.TXT", "plain"));
    write_bytes(dir / "arc.lzh", later_archive(with_plain));
    const RunResult s = run_hako({"s", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\n"
              "Extracting 'ONE\\ONE.TXT' (not supported) skipped.\n"
              "Extracting 'd\\a.txt' (not supported) skipped.\n"
              "Extracting 'THREE.TXT' (not supported) skipped.\n"
              "Extracting 'dir' (not supported) skipped.\n"
              "Extracting 'long\\" +
                  std::string(100, 'n') +
                  "' (not supported) skipped.\n"
                  "Extracting 'OLD.BIN' (not supported) skipped.\n"
                  "Extracting 'PLAIN.TXT' \n"
                  "\nCreated : 'ARC.COM'\n");
}

// Level-0 members whose names are longer than hako writes (77 bytes, and 233 with a size byte of
// 255): D and A keep them byte for byte; S leaves both out, also with directories: stub B's
// header buffer would take the first, but its output path is made for the names hako stores and
// a longer one stops the program. The program is read as an archive as ever, also once such a
// member is put into its data.
TEST(LaterLongNames, DAndAKeepThemAndSLeavesOutWhatNoStubReads) {
    TempDir dir;
    const std::string name77 = std::string(73, 'S') + ".TXT";
    const std::string path233 = "LONG\\" + std::string(224, 'T') + ".TXT";
    const LaterMember m77 = later_member(0, name77, "seventy-seven");
    const LaterMember m233 = later_member(0, path233, "two hundred and thirty-three");
    const LaterMember plain = later_member(0, "PLAIN.TXT", "plain");
    write_bytes(dir / "arc.lzh", later_archive({m77, m233, plain}));

    const RunResult s = run_hako({"s", "-x", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "\nMaking Sfx from archive : 'ARC.LZH'\nExtracting '" + name77 +
                         "' (not supported) skipped.\nExtracting '" + path233 +
                         "' (not supported) skipped.\nExtracting 'PLAIN.TXT' \n"
                         "\nCreated : 'ARC.EXE'\n");
    const RunResult com = run_hako({"s", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(com.status, 0);
    EXPECT_EQ(com.out, "\nMaking Sfx from archive : 'ARC.LZH'\nExtracting '" + name77 +
                           "' (not supported) skipped.\nExtracting '" + path233 +
                           "' (not supported) skipped.\nExtracting 'PLAIN.TXT' \n"
                           "\nCreated : 'ARC.COM'\n");
    Bytes program = read_bytes(dir / "ARC.EXE");
    const Bytes long_member = member_bytes(m233);
    program.insert(program.end() - 1, long_member.begin(), long_member.end());
    write_bytes(dir / "ARC.EXE", program);
    const RunResult t = run_hako({"t", "ARC.EXE"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "\nDescomprime  : 'ARC.EXE'\nPLAIN.TXT Correcto\n" + path233 + " Correcto\n");

    const RunResult d = run_hako({"d", "arc", "PLAIN.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), later_archive({m77, m233}));
    write_file(dir / "NEW.TXT", "new");
    const RunResult a = run_hako({"a", "arc", "NEW.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(a.status, 0);
    const Bytes after = read_bytes(dir / "arc.lzh");
    EXPECT_TRUE(holds(after, m77));
    EXPECT_TRUE(holds(after, m233));
    const RunResult tested = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(tested.out, "\nDescomprime  : 'ARC.LZH'\nNEW.TXT Correcto\n" + name77 +
                              " Correcto\n" + path233 + " Correcto\n");
}

// F names a member it will not freshen from outside the base as every name is shown: a control
// byte of a later header's name reaches no terminal.
TEST(LaterFreshen, AnOutsideNameIsShownInCaretForm) {
    TempDir dir;
    LaterMember m = later_member(2, "e\x1b[2Jv.txt", "x");
    m.directory = "..\xFF";
    const Bytes archive = later_archive({m});
    write_bytes(dir / "arc.lzh", archive);
    const RunResult f = run_hako({"f", "-x", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out,
              "\nRefrescando el archivo : 'ARC.LZH'\n"
              "Fichero : '..\\e^[[2Jv.txt' : ruta fuera del directorio base, se copia sin "
              "cambios\n");
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), archive);
}

}  // namespace
}  // namespace hako::test
