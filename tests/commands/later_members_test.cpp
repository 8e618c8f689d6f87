// later_members_test.cpp -- L, V, T, E, X and P over members of every header level: names of
// any length, directory entries, the best time stamp, read-only from the attribute or the mode,
// methods hako does not read.
#include "commands/extract_helpers.h"
#include "support/later_archive.h"
#include "support/lh5_encoder.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

// 2010-01-01 00:00:00 UTC, 2020-01-01 00:00:00 UTC in 100 ns since 1601.
constexpr std::uint32_t UNIX_2010 = 1262304000;
// Unix time plus the 11644473600 seconds between 1601 and 1970, in 100 ns steps: 1577836800 +
// 11644473600 = 13222310400 seconds, times 10000000.
constexpr std::uint64_t WINDOWS_2020 = 132223104000000000ull;
// 90 + 4 = 94 bytes, too wide for the name column, so L puts the name on a line of its own and the
// figures on the next.
const std::string LONG_NAME = std::string(90, 'n') + ".txt";

// One member of each level and of each method hako reads, a directory entry, a name longer
// than hako stores, and a method it does not read.
std::vector<LaterMember> later_members() {
    LaterMember zero = later_member(0, "ZERO.TXT", "zero");
    LaterMember one = later_member(1, "one\\one.txt", "one");
    // 0x20 is the archive bit and 0x01 the read-only bit, which the listings show together as
    // a--o.
    one.attribute = 0x21;
    one.extensions = {unix_time_extension(UNIX_2010), unix_mode_extension(0100644)};
    // Only the packed bytes, the size and the CRC of this level-0 member are used; the name is
    // left empty because the level-2 header below carries its own.
    const FixtureMember coded = lh1_member("", sample_text(5000));
    LaterMember two = later_member(2, "two\\deep\\two.txt", "", "-lh1-");
    two.data = coded.packed;
    two.original_size = coded.original_size;
    two.crc = coded.crc;
    two.extensions = {unix_mode_extension(0100444)};
    LaterMember three = later_member(3, "three.txt", "", "-lz5-");
    // The flag byte 0x01 is read from its low bit: 1 takes 0x41 as a literal, 0 takes a match.
    // 0xEE and 0xF0 give position 0xFEE and length 0 + 3. The 4096-byte window starts filling at
    // 4096 - 18 = 0xFEE, so the match starts at the literal just written and overlaps itself,
    // giving AAAA.
    three.data = {0x01, 0x41, 0xEE, 0xF0};
    three.original_size = 4;
    three.crc = later_crc16({'A', 'A', 'A', 'A'});
    // The middle value is the last-write time, 5 steps of 100 ns past the second. The 1 and 2
    // beside it lie in 1601, so taking a wrong field would show in the year.
    three.extensions = {windows_times_extension(1, WINDOWS_2020 + 5, 2)};
    LaterMember directory = later_member(2, "emptydir\\", "", "-lhd-");
    directory.extensions = {unix_mode_extension(040755)};
    LaterMember long_path = later_member(1, "long\\" + LONG_NAME, "long");
    LaterMember old = later_member(2, "old.bin", "xxxxxxxx", "-lh2-");
    // The eight data bytes are no real -lh2- code. Listing needs just the two sizes, 8 / 20 =
    // 40.0%, and T, E and X stop at the method before the contents matter.
    old.original_size = 20;
    return {zero, one, two, three, directory, long_path, old};
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// archive, and what one extracts cannot be seen by the next.
class LaterMembers : public testing::Test {
  protected:
    void SetUp() override { write_bytes(dir / "arc.lzh", later_archive(later_members())); }
    TempDir dir;
};

// HEAD is built from this string at start-up, and objects of one source file are initialized in
// order of definition, so it has to stand above HEAD.
const std::string RULE =
    "--------------  --------  -------- ------ -------- -------- ---- ----- ----\n";
// The command line says arc and the file is arc.lzh, yet the heading shows the completed name in
// upper case.
const std::string HEAD =
    "\nListado del archivo: 'ARC.LZH'\n\n"
    "                     Datos generales del fichero                   "
    "       \n" +
    RULE;
// Sums over the seven entries, the directory included: 4 + 3 + 5000 + 4 + 0 + 4 + 20 = 5035 and 4
// + 3 + 890 + 4 + 0 + 4 + 8 = 913. The ratio is taken from the sums, 913 / 5035 = 18.1%, not
// averaged over the rows.
const std::string TOTALS =
    "--------------  --------  -------- ------\n"
    "     7              5035       913  18.1%\n";

TEST_F(LaterMembers, LAndVListEveryLevel) {
    // L shows the last part of each path and puts a + before members that have a directory. The
    // directory entry loses its closing separator and gets no +, as nothing stands above it.
    const RunResult l = run_hako({"l", "arc"}, {.cwd = dir.path()});
    // A method that cannot be decoded is no error for a listing, unlike in the T, E and X runs
    // below.
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out,
              HEAD +
                  "  ZERO.TXT             4         4 100.0%  8-01-01  0:00:00 a--w -lh0- 8B6D\n"
                  "+ one.txt              3         3 100.0% 10-01-01  0:00:00 a--o -lh0- 56DC\n"
                  "+ two.txt           5000       890  17.8%  8-01-01  0:00:00 a--o -lh1- B3FD\n"
                  "  three.txt            4         4 100.0% 20-01-01  0:00:00 a--w -lz5- 48B4\n"
                  "  emptydir             0         0   0.0%  8-01-01  0:00:00 ---w -lhd- 0000\n" +
                  LONG_NAME +
                  "\n+                      4         4 100.0%  8-01-01  0:00:00 a--w -lh0- C740\n"
                  "  old.bin             20         8  40.0%  8-01-01  0:00:00 a--w -lh2- 6CEE\n" +
                  TOTALS);
    // A run without warnings still writes one newline to the error stream.
    EXPECT_EQ(l.err, "\n");

    // V gives the whole path its own line for every member, so the + mark is not needed and a long
    // name changes nothing in the layout.
    const RunResult v = run_hako({"v", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out,
              HEAD +
                  "ZERO.TXT\n"
                  "                       4         4 100.0%  8-01-01  0:00:00 a--w -lh0- 8B6D\n"
                  "one\\one.txt\n"
                  "                       3         3 100.0% 10-01-01  0:00:00 a--o -lh0- 56DC\n"
                  "two\\deep\\two.txt\n"
                  "                    5000       890  17.8%  8-01-01  0:00:00 a--o -lh1- B3FD\n"
                  "three.txt\n"
                  "                       4         4 100.0% 20-01-01  0:00:00 a--w -lz5- 48B4\n"
                  "emptydir\n"
                  "                       0         0   0.0%  8-01-01  0:00:00 ---w -lhd- 0000\n"
                  "long\\" +
                  LONG_NAME +
                  "\n                       4         4 100.0%  8-01-01  0:00:00 a--w -lh0- C740\n"
                  "old.bin\n"
                  "                      20         8  40.0%  8-01-01  0:00:00 a--w -lh2- 6CEE\n" +
                  TOTALS);
}

// The Unix and Windows times are shown in local time; a DOS stamp as it stands. Patterns and
// -p see the whole path, upper-cased or not; a long name matches by its first 8 and 3.
TEST_F(LaterMembers, StampsInLocalTimeAndPatternsOnTheWholePath) {
    // POSIX reverses the sign, so JST-9 is nine hours ahead of UTC. Midnight UTC becomes 9:00 for
    // one.txt, two.txt and three.txt, while ZERO.TXT and the long name have just a DOS stamp and
    // stay at 0:00.
    const RunResult l = run_hako({"l", "arc", "*.txt"}, {.cwd = dir.path(), .env = {"TZ=JST-9"}});
    EXPECT_EQ(l.status, 0);
    // The pattern drops emptydir and old.bin, and the totals count the matches alone: 5015 and
    // 905, which is 18.0%.
    EXPECT_EQ(l.out,
              HEAD +
                  "  ZERO.TXT             4         4 100.0%  8-01-01  0:00:00 a--w -lh0- 8B6D\n"
                  "+ one.txt              3         3 100.0% 10-01-01  9:00:00 a--o -lh0- 56DC\n"
                  "+ two.txt           5000       890  17.8%  8-01-01  9:00:00 a--o -lh1- B3FD\n"
                  "  three.txt            4         4 100.0% 20-01-01  9:00:00 a--w -lz5- 48B4\n" +
                  LONG_NAME +
                  "\n+                      4         4 100.0%  8-01-01  0:00:00 a--w -lh0- C740\n"
                  "--------------  --------  -------- ------\n"
                  "     5              5015       905  18.0%\n");

    // The pattern is in upper case and the stored path in lower case, so this also checks that the
    // comparison ignores case.
    const RunResult p = run_hako({"l", "arc", "TWO\\DEEP\\*.*", "-p"}, {.cwd = dir.path()});
    EXPECT_EQ(p.out,
              HEAD +
                  "+ two.txt           5000       890  17.8%  8-01-01  0:00:00 a--o -lh1- B3FD\n"
                  "--------------  --------  -------- ------\n"
                  "     1              5000       890  17.8%\n");
}

TEST_F(LaterMembers, TTestsEveryMemberAndNamesTheMethodItDoesNotRead) {
    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    // The one unsupported method sets the status, although the five files before it pass. The
    // directory entry has no contents to test and gets no line.
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out,
              "\nDescomprime  : 'ARC.LZH'\n"
              "ZERO.TXT Correcto\n"
              "one\\one.txt Correcto\n"
              "two\\deep\\two.txt Correcto\n"
              "three.txt Correcto\n"
              "long\\" +
                  LONG_NAME +
                  " Correcto\n"
                  "Fichero : 'old.bin' : metodo -lh2- no soportado\n");
    // The unsupported method is reported on standard output, in its place among the members, so
    // the error stream holds just the usual newline.
    EXPECT_EQ(t.err, "\n");
    // Testing decodes the members without leaving a file behind.
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"arc.lzh"});
}

// Gives the part of the modification time below one second, which a comparison in whole seconds
// cannot see. A failed stat gives -1, which no real value (0 to 999999999) can equal.
std::time_t mtime_nanoseconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtim.tv_nsec;
}

TEST_F(LaterMembers, XRestoresPathsDirectoriesTimesAndReadOnly) {
    // The target is given as out/ and made as OUT, but the stored paths below it keep their case,
    // which matters on a case-sensitive file system.
    const RunResult x = run_hako({"x", "-x", "-m", "arc", "out/"}, {.cwd = dir.path()});
    EXPECT_EQ(x.status, 1);
    // emptydir is created without a line of its own, so its absence from this text is expected;
    // the directory check further down covers it.
    EXPECT_EQ(x.out,
              "\nDescomprime  : 'ARC.LZH'\n"
              "OUT\\ZERO.TXT Extraido\n"
              "OUT\\one\\one.txt Extraido\n"
              "OUT\\two\\deep\\two.txt Extraido\n"
              "OUT\\three.txt Extraido\n"
              "OUT\\long\\" +
                  LONG_NAME +
                  " Extraido\n"
                  "Fichero : 'OUT\\old.bin' : metodo -lh2- no soportado\n");
    // The list holds regular files in byte order, upper case first. It does not show empty
    // directories, and it also proves that nothing was left of old.bin.
    EXPECT_EQ(files_below(dir / "OUT"),
              (std::vector<std::string>{"ZERO.TXT", "long/" + LONG_NAME, "one/one.txt", "three.txt",
                                        "two/deep/two.txt"}));
    EXPECT_TRUE(fs::is_directory(dir / "OUT/emptydir"));
    EXPECT_EQ(read_file(dir / "OUT/one/one.txt"), "one");
    EXPECT_EQ(read_file(dir / "OUT/three.txt"), "AAAA");
    // Relies on sample_text giving the same bytes for the same argument, since the archive was
    // built from a separate call.
    EXPECT_EQ(read_bytes(dir / "OUT/two/deep/two.txt"), sample_text(5000));
    // The DOS stamp (local time, UTC here), the Unix time of 0x54, level 2's own, the Windows
    // last-write time to the nanosecond.
    EXPECT_EQ(mtime_of(dir / "OUT/ZERO.TXT"), 1199145600);
    EXPECT_EQ(mtime_of(dir / "OUT/one/one.txt"), UNIX_2010);
    // Level 2 stores Unix seconds in the header itself; 1199145600 is 2008-01-01 00:00:00 UTC.
    EXPECT_EQ(mtime_of(dir / "OUT/two/deep/two.txt"), 1199145600);
    EXPECT_EQ(mtime_of(dir / "OUT/three.txt"), 1577836800);
    // 5 steps of 100 ns.
    EXPECT_EQ(mtime_nanoseconds(dir / "OUT/three.txt"), 500);
    // Read-only from the MS-DOS attribute (0x21, though the mode says 0644), from the mode's
    // owner bit where there is no attribute.
    EXPECT_FALSE(owner_writable(dir / "OUT/one/one.txt"));
    EXPECT_FALSE(owner_writable(dir / "OUT/two/deep/two.txt"));
    // This member has no mode extension and its attribute lacks the read-only bit, so the file
    // stays writable.
    EXPECT_TRUE(owner_writable(dir / "OUT/three.txt"));

    // E puts every file at the base, and makes no directory for an entry.
    const RunResult e = run_hako({"e", "arc", "flat/", "-m"}, {.cwd = dir.path()});
    // old.bin fails here as it does under X.
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(files_below(dir / "FLAT"),
              (std::vector<std::string>{"ZERO.TXT", LONG_NAME, "one.txt", "three.txt", "two.txt"}));
    EXPECT_FALSE(fs::exists(dir / "FLAT/emptydir"));
}

TEST_F(LaterMembers, PPrintsALaterMember) {
    const RunResult p = run_hako({"p", "arc", "three.txt"}, {.cwd = dir.path()});
    // Naming one member keeps old.bin out of the run, so the status is 0 here.
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "\nDescomprime  : 'ARC.LZH'\n===== three.txt =====\nAAAA\n");
}

// The member d/a.txt holding "aaaa", 2008-01-01 00:00:00, coded -lh5-, at levels 0, 1 and 2 as
// the format's description writes them out: each header, then the 10 data bytes.
const Bytes EXAMPLE_DATA = {0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10};
// The first byte counts the header without its first two bytes: 0x1d = 29, and 31 bytes stand
// here. The second is the sum of those 29 bytes modulo 256: 1440 - 1280 = 160 = 0xa0. The date
// 0x3821 splits into 28 years after 1980, month 1, day 1.
const Bytes EXAMPLE_LEVEL0 = {0x1d, 0xa0, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0a, 0x00, 0x00, 0x00,
                              0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x38, 0x20, 0x00, 0x07,
                              0x64, 0x5c, 0x61, 0x2e, 0x74, 0x78, 0x74, 0xa6, 0x5a};
// 0x1e = 30 covers the base header without its first two bytes, up to and including 05 00, the
// size of the first extension. The size field 0x0f = 15 is not the data size alone: it counts the
// 5 extension bytes (directory d, then a zero size that ends the chain) and the 10 data bytes.
const Bytes EXAMPLE_LEVEL1 = {0x1e, 0x3e, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0f, 0x00, 0x00,
                              0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x38, 0x20,
                              0x01, 0x05, 0x61, 0x2e, 0x74, 0x78, 0x74, 0xa6, 0x5a, 0x55,
                              0x05, 0x00, 0x02, 0x64, 0xff, 0x00, 0x00};
// The first two bytes give the whole header, 0x2c = 44, and the size field is back to the 10 data
// bytes alone. The time 0x47798280 is 1199145600 in Unix seconds. Each extension ends with the
// size of the next: header CRC (5), name (8), directory (5), then zero.
const Bytes EXAMPLE_LEVEL2 = {0x2c, 0x00, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0a, 0x00, 0x00, 0x00,
                              0x04, 0x00, 0x00, 0x00, 0x80, 0x82, 0x79, 0x47, 0x20, 0x02, 0xa6,
                              0x5a, 0x55, 0x05, 0x00, 0x00, 0x13, 0xb0, 0x08, 0x00, 0x01, 0x61,
                              0x2e, 0x74, 0x78, 0x74, 0x05, 0x00, 0x02, 0x64, 0xff, 0x00, 0x00};

Bytes worked_example() {
    Bytes archive;
    for (const Bytes* header : {&EXAMPLE_LEVEL0, &EXAMPLE_LEVEL1, &EXAMPLE_LEVEL2}) {
        archive.insert(archive.end(), header->begin(), header->end());
        archive.insert(archive.end(), EXAMPLE_DATA.begin(), EXAMPLE_DATA.end());
    }
    // A zero where the next header's size would stand ends the archive.
    archive.push_back(0);
    return archive;
}

TEST(LaterMethods, TheWorkedExampleIsTestedAndExtractedAtEachLevel) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", worked_example());
    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(
        t.out,
        "\nDescomprime  : 'ARC.LZH'\nd\\a.txt Correcto\nd\\a.txt Correcto\nd\\a.txt Correcto\n");
    // The three members share one path, so the second and third meet a file that is already there,
    // and each is still expected to report Extraido.
    const RunResult x = run_hako({"x", "-x", "-m", "-c", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.out,
              "\nDescomprime  : 'ARC.LZH'\nd\\a.txt Extraido\nd\\a.txt Extraido\n"
              "d\\a.txt Extraido\n");
    EXPECT_EQ(read_file(dir / "d/a.txt"), "aaaa");
    // The DOS stamp and the Unix time name the same instant when local time is UTC, so the result
    // does not depend on which level was written last.
    EXPECT_EQ(mtime_of(dir / "d/a.txt"), 1199145600);
}

// Each of -lh4- to -lh7- at each later level, on one processor and decoded ahead on all; a
// damaged member among them is reported and removed, and the walk goes on by its data size.
TEST(LaterMethods, EveryMethodAtEveryLevelAndADamagedOne) {
    TempDir dir;
    const Bytes text = sample_text(200000, 3);
    std::vector<LaterMember> members;
    // The number is the base-2 logarithm of the dictionary size: 4, 8, 32 and 64 KiB. The encoder
    // must not reach further back than the method's decoder remembers.
    const std::pair<const char*, unsigned> methods[] = {
        {"-lh4-", 12}, {"-lh5-", 13}, {"-lh6-", 15}, {"-lh7-", 16}};
    int level = 0;
    for (const auto& [method, bits] : methods) {
        // method[3] is the digit of the method, so -lh4- becomes M4.TXT.
        LaterMember m = later_member(level, std::string("M") + method[3] + ".TXT", "", method);
        m.data = lh5_encode(text, bits);
        m.original_size = static_cast<std::uint32_t>(text.size());
        m.crc = later_crc16(text);
        members.push_back(m);
        // Each method gets one level: -lh4- level 0, -lh5- level 1, -lh6- level 2 and -lh7- level
        // 3.
        level = (level + 1) % 4;
    }
    // A copy of the -lh5- member that keeps its size and CRC. Only the first two data bytes, the
    // symbol count of the first block, are cleared; the length stays the same, so the next header
    // is still found.
    LaterMember damaged = members[1];
    damaged.file_name = "BAD.TXT";
    damaged.data[0] = 0;  // a block of no symbols
    damaged.data[1] = 0;
    // Index 2 puts it between M5.TXT and M6.TXT, so good members stand on both sides of the
    // failure.
    members.insert(members.begin() + 2, damaged);
    write_bytes(dir / "arc.lzh", later_archive(members));
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "all processors" : "one processor");
        RunOptions options{.cwd = dir.path()};
        // Processor 0 alone; otherwise the default is left in place. Both rounds expect the same
        // text in the same order, so decoding ahead must not change the order of the reports.
        if (!all) options.processors = {0};
        // Clears the files of the round before, so that each round proves its own extraction. In
        // the first round there is nothing to remove, which is no error.
        fs::remove_all(dir / "OUT");
        const RunResult e = run_hako({"e", "arc", "out/", "-m"}, options);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out,
                  "\nDescomprime  : 'ARC.LZH'\nOUT\\M4.TXT Extraido\nOUT\\M5.TXT Extraido\n"
                  "OUT\\BAD.TXT CRC err\nOUT\\M6.TXT Extraido\nOUT\\M7.TXT Extraido\n");
        // BAD.TXT must be gone, not left behind partly written.
        EXPECT_EQ(files_below(dir / "OUT"),
                  (std::vector<std::string>{"M4.TXT", "M5.TXT", "M6.TXT", "M7.TXT"}));
        for (const char* name : {"OUT/M4.TXT", "OUT/M5.TXT", "OUT/M6.TXT", "OUT/M7.TXT"})
            EXPECT_EQ(read_bytes(dir / name), text) << name;
        const RunResult t = run_hako({"t", "arc"}, options);
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.out,
                  "\nDescomprime  : 'ARC.LZH'\nM4.TXT Correcto\nM5.TXT Correcto\n"
                  "BAD.TXT CRC err\nM6.TXT Correcto\nM7.TXT Correcto\n");
    }
}

// The confinement of extraction holds at every level, on the path as it will be made: 0xFF and
// '/' separate as '\' does, a zero byte is refused, a leading separator is dropped.
TEST(LaterNames, EveryLevelIsConfinedToTheTarget) {
    TempDir dir;
    LaterMember climb = later_member(2, "evil.txt", "x");
    // Joined with the name this is ..\evil.txt, which would land beside the target directory, not
    // in it.
    climb.directory = "..\xFF";
    LaterMember slash = later_member(1, "x", "x");
    // One step down and two up, so the path has to be judged as a whole and not by its first part.
    // The report shows each / as a backslash.
    slash.base_name = "a/../../evil.txt";
    LaterMember drive = later_member(3, "C:evil.txt", "x");
    // The length 7 is needed: without it the string would end at the zero byte and hold just the
    // a. The name is shown as a^@b.txt.
    LaterMember zero = later_member(2, std::string("a\0b.txt", 7), "x");
    LaterMember rooted = later_member(2, "x.txt", "rooted");
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the e of etc would become part of the escape.
    rooted.directory =
        "\xFF"
        "etc\xFF";
    LaterMember up_dir = later_member(2, "..\\", "", "-lhd-");
    LaterMember with_data = later_member(2, "full\\", "data", "-lhd-");
    // The name carries the link and its target with a bar between them, and the mode 0120777 marks
    // a symbolic link. It is refused with a message of its own, apart from the path check.
    LaterMember link = later_member(2, "lnk|/etc", "", "-lhd-");
    link.extensions = {unix_mode_extension(0120777)};
    write_bytes(dir / "arc.lzh",
                later_archive({climb, slash, drive, zero, rooted, up_dir, with_data, link}));
    const RunResult x = run_hako({"x", "-x", "-m", "arc", "out/"}, {.cwd = dir.path()});
    EXPECT_EQ(x.status, 1);
    // Begins with the quote that closes the name, so it can follow each refused path directly.
    const std::string outside = "' : ruta fuera del directorio de destino, no se extrae\n";
    EXPECT_EQ(x.out,
              "\nDescomprime  : 'ARC.LZH'\n"
              "Fichero : '..\\evil.txt" +
                  outside + "Fichero : 'a\\..\\..\\evil.txt" + outside + "Fichero : 'C:evil.txt" +
                  outside + "Fichero : 'a^@b.txt" + outside +
                  "OUT\\etc\\x.txt Extraido\n"
                  "Fichero : '.." +
                  outside + "Fichero : 'full' : entrada de directorio con datos, no se extrae\n" +
                  "Fichero : 'lnk|\\etc' : enlace simbolico, no se extrae\n");
    // The search starts above OUT, so an evil.txt that had climbed out of the target by one level
    // would appear in this list.
    EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"OUT/etc/x.txt", "arc.lzh"}));
}

// A damaged later header ends the walk as a damaged level-0 one does: what stands before it is
// listed and extracted, then the archive is named in a warning and the status is 1.
TEST(LaterNames, ADamagedHeaderEndsTheWalkWithTheWarning) {
    TempDir dir;
    Bytes bad = later_header(later_member(2, "BAD.TXT", "bad"));
    bad[30] ^= 1;  // under the header CRC
    // The false leaves out the end mark, so that the bytes appended below are read as the next
    // member.
    Bytes archive = later_archive({later_member(1, "GOOD.TXT", "good")}, false);
    archive.insert(archive.end(), bad.begin(), bad.end());
    const Bytes rest = later_archive({later_member(0, "AFTER.TXT", "after")});
    // The data of the damaged member, as later_header gives the header alone. An intact member
    // follows.
    archive.insert(archive.end(), {'b', 'a', 'd'});
    archive.insert(archive.end(), rest.begin(), rest.end());
    write_bytes(dir / "arc.lzh", archive);
    const std::string warning = "Aviso : archivo danado o incompleto : 'ARC.LZH'\n";
    const RunResult e = run_hako({"e", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(e.status, 1);
    // AFTER.TXT is whole but is not looked for: with a damaged header there is no size to trust
    // for finding the next one.
    EXPECT_EQ(e.out, "\nDescomprime  : 'ARC.LZH'\nGOOD.TXT Extraido\n");
    EXPECT_EQ(e.err, warning + "\n");
    EXPECT_EQ(read_file(dir / "GOOD.TXT"), "good");
    const RunResult l = run_hako({"l", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, warning + "\n");
}

// Level-0 names longer than hako writes, as later writers store them: 77 bytes, and 233 with a
// directory (a size byte of 255). L, V, T, P, E and X take them whole. A name of 234 bytes, for
// which only the form without a CRC leaves room, is a bad header: the walk ends with the warning.
TEST(LaterNames, Level0NamesUpTo233Bytes) {
    TempDir dir;
    const std::string name77 = std::string(73, 's') + ".txt";
    const std::string name228 = std::string(224, 't') + ".txt";
    const std::string path233 = "long\\" + name228;
    ASSERT_EQ(name77.size(), 77u);
    ASSERT_EQ(path233.size(), 233u);
    const LaterMember m77 = later_member(0, name77, "seventy-seven");
    const LaterMember m233 = later_member(0, path233, "two hundred and thirty-three");
    // The size byte is the name length plus 22, as in the worked example, where 7 + 22 = 29. 233 +
    // 22 = 255 is the most one byte can hold.
    ASSERT_EQ(later_header(m233)[0], 255);
    write_bytes(dir / "arc.lzh", later_archive({m77, m233}));

    // The first name has no directory; the second is cut to its 228-byte last part and marked with
    // +.
    const RunResult l = run_hako({"l", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(
        l.out,
        HEAD + name77 +
            "\n                      13        13 100.0%  8-01-01  0:00:00 a--w -lh0- F6CD\n" +
            name228 +
            "\n+                     28        28 100.0%  8-01-01  0:00:00 a--w -lh0- 5B3E\n"
            "--------------  --------  -------- ------\n"
            "     2                41        41 100.0%\n");
    EXPECT_EQ(l.err, "\n");
    const RunResult v = run_hako({"v", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(
        v.out,
        HEAD + name77 +
            "\n                      13        13 100.0%  8-01-01  0:00:00 a--w -lh0- F6CD\n" +
            path233 +
            "\n                      28        28 100.0%  8-01-01  0:00:00 a--w -lh0- 5B3E\n"
            "--------------  --------  -------- ------\n"
            "     2                41        41 100.0%\n");

    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out,
              "\nDescomprime  : 'ARC.LZH'\n" + name77 + " Correcto\n" + path233 + " Correcto\n");
    // Each member's text ends with a newline added after the contents, so the next heading starts
    // on its own line.
    const RunResult p = run_hako({"p", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "\nDescomprime  : 'ARC.LZH'\n===== " + name77 +
                         " =====\nseventy-seven\n===== " + path233 +
                         " =====\ntwo hundred and thirty-three\n");
    const RunResult x = run_hako({"x", "-x", "-m", "arc", "out/"}, {.cwd = dir.path()});
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.out, "\nDescomprime  : 'ARC.LZH'\nOUT\\" + name77 + " Extraido\nOUT\\" + path233 +
                         " Extraido\n");
    EXPECT_EQ(read_file(dir / "OUT" / name77), "seventy-seven");
    EXPECT_EQ(read_file(dir / "OUT/long" / name228), "two hundred and thirty-three");
    EXPECT_EQ(mtime_of(dir / "OUT/long" / name228), 1199145600);
    const RunResult e = run_hako({"e", "-m", "arc", "flat/"}, {.cwd = dir.path()});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(files_below(dir / "FLAT"), (std::vector<std::string>{name77, name228}));

    FixtureMember m234 = stored_member(std::string(234, 'u'), "x");
    // With the CRC the size would be 234 + 22 = 256, which does not fit in a byte; without its two
    // bytes it is 254.
    m234.with_crc = false;
    // Again without the end mark, so that the walk goes on from the good member into the bad
    // header.
    Bytes bad = later_archive({m77}, false);
    const Bytes cut = fixture_archive({m234});
    bad.insert(bad.end(), cut.begin(), cut.end());
    write_bytes(dir / "bad.lzh", bad);
    const std::string warning = "Aviso : archivo danado o incompleto : 'BAD.LZH'\n\n";
    const RunResult bad_x = run_hako({"x", "-m", "bad", "again/"}, {.cwd = dir.path()});
    EXPECT_EQ(bad_x.status, 1);
    EXPECT_EQ(bad_x.out, "\nDescomprime  : 'BAD.LZH'\nAGAIN\\" + name77 + " Extraido\n");
    EXPECT_EQ(bad_x.err, warning);
    // The member before the bad header is still extracted, and nothing is made for the 234-byte
    // name.
    EXPECT_EQ(files_below(dir / "AGAIN"), std::vector<std::string>{name77});
    const RunResult bad_l = run_hako({"l", "bad"}, {.cwd = dir.path()});
    EXPECT_EQ(bad_l.status, 1);
    EXPECT_EQ(bad_l.err, warning);
}

// A Shift-JIS character whose second byte is 0x5C separates nothing, in a later header's
// directory and name as in a level-0 name; 0xFF does.
TEST(LaterNames, ShiftJisSecondBytesAreNoSeparators) {
    TempDir dir;
    LaterMember m = later_member(2, "x", "sjis");
    m.directory = "\x95\x5C\xFF";
    // A separator search that went byte by byte would split after 0x83 and leave .txt as the name.
    m.file_name = "\x83\x5C.txt";
    write_bytes(dir / "arc.lzh", later_archive({m}));
    const RunResult x = run_hako({"x", "-x", "-m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(x.status, 0);
    // The one separator is the escaped backslash between the two characters; each 0x5C belongs to
    // the byte before it.
    EXPECT_EQ(x.out, "\nDescomprime  : 'ARC.LZH'\n\x95\x5C\\\x83\x5C.txt Extraido\n");
    EXPECT_EQ(read_file(dir / "\x95\x5C" / "\x83\x5C.txt"), "sjis");
    // E drops the directory at the 0xFF and must keep both bytes of the character in the name.
    const RunResult e = run_hako({"e", "-m", "arc", "out/"}, {.cwd = dir.path()});
    EXPECT_EQ(read_file(dir / "OUT" / "\x83\x5C.txt"), "sjis");
}

}  // namespace
}  // namespace hako::test
