// update_commands_test.cpp -- A, U, M and F against folders of files: output, members, dates.
#include <gtest/gtest.h>

#include <random>

#include "commands/update_support.h"

namespace hako::test {
namespace {

// These match the date and time that `put` gives a file by default, 2001-02-03 04:05:06, so a
// member's stored date can be compared directly. DOS times count in steps of two seconds, so the
// even second 6 survives the round trip exactly.
const std::uint16_t FILE_DATE = dos_date(2001, 2, 3);
const std::uint16_t FILE_TIME = dos_time(4, 5, 6);

// The date is set last, since writing the content would move it to the current time. Only the year
// can be chosen; month, day and time stay equal to those in `FILE_DATE`, `FILE_TIME` and `stamp`.
// The parent folder is made first so that names such as "sub/c.txt" work.
void put(const fs::path& path, const std::string& content, int year = 2001) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    set_mtime(path, year, 2, 3, 4, 5, 6);
}

// The date sits in the upper 16 bits and the time in the lower, so a later date is also a larger
// number. Widening to unsigned 32 bits comes before the shift, because a 16-bit value would
// otherwise be promoted to int and could reach the sign bit. The time is fixed to the one `put`
// uses.
std::uint32_t stamp(int year, int month, int day) {
    return std::uint32_t{dos_date(year, month, day)} << 16 | dos_time(4, 5, 6);
}

// Whole percent as the add report shows it: the ratio in tenths, rounded, then cut.
unsigned percent(const ParsedMember& m) {
    // An empty member has no ratio; returning early avoids dividing by zero and gives the 0% that
    // the report shows for it.
    if (m.original == 0) return 0;
    // With 1999 bytes left of 2000, the tenths are (1999000 + 1000) / 2000 = 1000, shown as 100,
    // where cutting the ratio directly would give 99. The product is taken in 64 bits, as 32 would
    // overflow for packed sizes above about 4 MB.
    return static_cast<unsigned>((std::uint64_t{m.packed} * 1000 + m.original / 2) / m.original /
                                 10);
}

// The line is drawn twice in the same place: first with dots, then after a carriage return with as
// many asterisks, and a last carriage return leaves the cursor at its start. An empty argument
// gives the label twice with no marks, which is what an empty file prints.
std::string progress(const std::string& dots) {
    return "\nComprimiendo :  " + dots + "\rComprimiendo :  " + std::string(dots.size(), '*') +
           "\r";
}

// Three files cover the three outcomes of adding: repeated text that shrinks, random bytes that
// don't and so are stored, and an empty file. The same contents then go through extraction and
// must come back with their bytes and dates.
TEST(AddCommand, SmallRunOutputMembersAndRoundTrip) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 50; ++i) text += "hello ";
    const std::string noise = random_bytes(5000, 1);
    put(dir / "a.txt", text);
    put(dir / "b.bin", noise);
    put(dir / "empty", "");

    // On a terminal, as the progress line is shown only there.
    RunResult r = run_hako({"a", "arc"}, {.cwd = dir.path(), .err_terminal = true});
    ASSERT_EQ(r.status, 0) << r.err;
    const ParsedArchive arc = parse_archive(dir / "ARC.LZH");
    // The count is asserted, not just expected, since the references below index the first three
    // members and would be out of range otherwise.
    ASSERT_EQ(arc.members.size(), 3u);
    EXPECT_TRUE(arc.end_mark);
    const ParsedMember& a = arc.members[0];
    const ParsedMember& b = arc.members[1];
    const ParsedMember& e = arc.members[2];
    // Only the first percentage is computed from the archive, because it depends on how well the
    // text packs. A stored member keeps its full size, so it is 100, and the empty one is 0.
    EXPECT_EQ(r.out, "\nCreando el archivo : 'ARC.LZH'\n" +
                         driver::format_text("A.TXT Espacio liberado(%3u%%)\n", percent(a)) +
                         "B.BIN Espacio liberado(100%)\nEMPTY Espacio liberado(  0%)\n");
    // The number of marks follows the file's size: 300 bytes give one, 5000 give two, and the
    // empty file none.
    EXPECT_EQ(r.err, title_screen_text() + progress(".") + progress("..") + progress("") + "\n");

    EXPECT_EQ(a.name, "A.TXT");
    EXPECT_EQ(a.method, "-lh1-");
    EXPECT_LT(a.packed, a.original);
    EXPECT_EQ(b.name, "B.BIN");
    EXPECT_EQ(b.method, "-lh0-");
    EXPECT_EQ(b.packed, 5000u);
    EXPECT_EQ(std::string(b.data.begin(), b.data.end()), noise);
    EXPECT_EQ(e.name, "EMPTY");
    EXPECT_EQ(e.method, "-lh0-");
    EXPECT_EQ(e.packed, 0u);
    EXPECT_EQ(e.original, 0u);
    // No bytes are fed to the CRC, so it keeps its starting value of 0.
    EXPECT_EQ(e.crc, 0);
    const std::vector<std::string> contents = {text, noise, ""};
    for (std::size_t i = 0; i < 3; ++i) {
        const ParsedMember& m = arc.members[i];
        EXPECT_EQ(m.original, contents[i].size());
        EXPECT_EQ(m.date, FILE_DATE);
        EXPECT_EQ(m.time, FILE_TIME);
        EXPECT_EQ(m.attribute, 0x20);
        EXPECT_EQ(m.level, 0);
        // The first header byte counts what follows the size and checksum bytes: method 5, the two
        // sizes 8, date and time 4, attribute, level and name length 3, and CRC 2, which is 22,
        // plus the name. For "A.TXT" that is 27.
        EXPECT_EQ(m.header[0], m.name.size() + 22);
        const std::vector<std::uint8_t> bytes(contents[i].begin(), contents[i].end());
        EXPECT_EQ(m.crc, fixture_crc16(bytes)) << m.name;
    }

    fs::create_directory(dir / "out");
    // Extraction runs in an empty folder of its own, so the files read back can't be the sources
    // that were packed.
    RunResult x = run_hako({"e", "../arc"}, {.cwd = dir / "out"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(dir / "out" / "A.TXT"), text);
    EXPECT_EQ(read_file(dir / "out" / "B.BIN"), noise);
    EXPECT_EQ(read_file(dir / "out" / "EMPTY"), "");
    for (const char* name : {"A.TXT", "B.BIN", "EMPTY"})
        EXPECT_EQ(mtime_of(dir / "out" / name), mtime_of(dir / "a.txt")) << name;
}

TEST(AddCommand, LargerFilesRoundTripWithAttributes) {
    TempDir dir;
    std::string prose;
    // The fixed seed, with a plain remainder instead of a library distribution, gives the same
    // text on every run and with every standard library.
    std::mt19937 gen(7);
    const char* words[] = {"archivo ", "fichero ", "datos ", "comprimir ", "\n", "12345 "};
    while (prose.size() < 300000) prose += words[gen() % 6];
    put(dir / "prose.txt", prose);
    // Half of this file is noise and half is prose, so a single member takes the coder from data
    // that won't shrink to data that shrinks well.
    put(dir / "mixed.dat", random_bytes(70000, 3) + prose.substr(0, 70000));
    put(dir / "ro.txt", "read only");
    // Permissions change only after `put` has written and dated the file. The missing owner write
    // bit is what becomes the read-only attribute, 0x21 below, and it must be missing again on the
    // extracted file.
    fs::permissions(dir / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    put(dir / ".hidden", "hidden");

    RunResult r = run_hako({"a", "arc", "-a"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::uint8_t> attributes;
    for (const ParsedMember& m : parse_archive(dir / "ARC.LZH").members)
        attributes[m.name] = m.attribute;
    // The archive bit 0x20 is on each member; hidden adds 0x02 and read-only 0x01. A map is
    // compared, so the order of the members plays no part here.
    EXPECT_EQ(attributes,
              (std::map<std::string, std::uint8_t>{
                  {".HIDDEN", 0x22}, {"MIXED.DAT", 0x20}, {"PROSE.TXT", 0x20}, {"RO.TXT", 0x21}}));

    fs::create_directory(dir / "out");
    RunResult x = run_hako({"e", "../arc"}, {.cwd = dir / "out"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file(dir / "out" / "PROSE.TXT"), prose);
    EXPECT_EQ(read_file(dir / "out" / "MIXED.DAT"), read_file(dir / "mixed.dat"));
    EXPECT_EQ(read_file(dir / "out" / ".HIDDEN"), "hidden");
    EXPECT_EQ(fs::status(dir / "out" / "RO.TXT").permissions() & fs::perms::owner_write,
              fs::perms::none);
}

TEST(AddCommand, MembersFollowTheSourceOrder) {
    TempDir dir;
    for (const char* name : {"b/a.txt", "a/b.txt", "a.txt", "sub/a.txt"}) put(dir / name, name);
    RunResult r = run_hako({"a", "arc", "-r"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file name decides first and the folder only between equal names: the three A.TXT come
    // before B.TXT, although B.TXT lies in folder A. The files are created in another order, so
    // creation order can't produce this result.
    EXPECT_EQ(member_names(dir / "ARC.LZH"),
              (std::vector<std::string>{"A.TXT", "B\\A.TXT", "SUB\\A.TXT", "A\\B.TXT"}));
}

TEST(AddCommand, NewFilesAreMergedIntoTheirPlaces) {
    TempDir dir;
    const std::vector<FixtureMember> old = {stored_member("A.TXT", "first"),
                                            stored_member("C.TXT", "third")};
    write_bytes(dir / "arc.lzh", fixture_archive(old));
    put(dir / "b.txt", "second");
    put(dir / "d.txt", "fourth");
    RunResult r = run_hako({"a", "arc", "b.txt", "d.txt"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 36), "\nActualizando el archivo : 'ARC.LZH'");
    const ParsedArchive arc = parse_archive(dir / "arc.lzh");
    ASSERT_EQ(arc.members.size(), 4u);
    EXPECT_EQ(arc.members[1].name, "B.TXT");
    EXPECT_EQ(arc.members[3].name, "D.TXT");
    // The old members keep their headers and data byte for byte.
    for (std::size_t k : {0u, 2u}) {
        // Old members now stand at places 0 and 2, with the new ones between and after them;
        // halving the index maps these back to entries 0 and 1 of `old`.
        const FixtureMember& f = old[k / 2];
        EXPECT_EQ(arc.members[k].header, fixture_header(f));
        EXPECT_EQ(arc.members[k].data, f.packed);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Member X.TXT dated by `member_year`, file X.TXT dated 2001; which commands replace it.
struct ReplaceCase {
    std::string command;
    // The file is dated 2001 in each case, with the same month, day and time as the member. So
    // 2000 makes the file newer, 2002 makes it older, and 2001 is an exact tie, which only A
    // replaces.
    int member_year;
    bool replaced;
};

class ReplaceRule : public testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceRule, OnlyANewerFileReplacesUnlessTheCommandIsA) {
    const ReplaceCase& c = GetParam();
    TempDir dir;
    const std::vector<FixtureMember> old = {
        stored_member("KEEP.TXT", "kept", dos_date(1999, 1, 1), 0),
        stored_member("X.TXT", "old", dos_date(c.member_year, 2, 3), FILE_TIME)};
    const std::vector<std::uint8_t> before = fixture_archive(old);
    write_bytes(dir / "arc.lzh", before);
    put(dir / "x.txt", "new content!");

    RunResult r = run_hako({c.command, "arc", "x.txt"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const ParsedArchive arc = parse_archive(dir / "arc.lzh");
    ASSERT_EQ(arc.members.size(), 2u);
    EXPECT_EQ(arc.members[0].header, fixture_header(old[0]));
    // The size tells which version is in the archive: "new content!" has 12 bytes, "old" has 3.
    EXPECT_EQ(arc.members[1].original, c.replaced ? 12u : 3u);
    if (!c.replaced) {
        EXPECT_EQ(read_bytes(dir / "arc.lzh"), before);
    }
    // M removes the source file even when its member was newer or equally old and nothing was
    // replaced.
    EXPECT_EQ(fs::exists(dir / "x.txt"), c.command != "m");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReplaceRule,
    testing::Values(ReplaceCase{"a", 2000, true}, ReplaceCase{"a", 2001, true},
                    ReplaceCase{"a", 2002, true}, ReplaceCase{"u", 2000, true},
                    ReplaceCase{"u", 2001, false}, ReplaceCase{"u", 2002, false},
                    ReplaceCase{"m", 2000, true}, ReplaceCase{"m", 2001, false},
                    ReplaceCase{"m", 2002, false}, ReplaceCase{"f", 2000, true},
                    ReplaceCase{"f", 2001, false}, ReplaceCase{"f", 2002, false}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique; command and
        // year together give that, as in "u_member_2001".
        return info.param.command + "_member_" + std::to_string(info.param.member_year);
    });

TEST(UpdateCommand, NothingNewerLeavesTheArchiveAsItWas) {
    TempDir dir;
    put(dir / "a.txt", std::string(3000, 'a'));
    put(dir / "b.txt", "bbb");
    ASSERT_EQ(run_hako({"a", "arc"}, {.cwd = dir.path()}).status, 0);
    // A date far from the present makes a rewrite visible even if it produced identical bytes,
    // since the new file would carry another time.
    set_mtime(dir / "ARC.LZH", 2005, 6, 7, 8, 9, 10);
    const auto before = read_bytes(dir / "ARC.LZH");
    const auto when = mtime_of(dir / "ARC.LZH");

    RunResult r = run_hako({"u", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nActualizando el archivo : 'ARC.LZH'\n");
    EXPECT_EQ(r.err, "\n");
    EXPECT_EQ(read_bytes(dir / "ARC.LZH"), before);
    EXPECT_EQ(mtime_of(dir / "ARC.LZH"), when);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(MoveCommand, DeletesEveryGatheredFileAfterTheArchiveIsInPlace) {
    TempDir dir;
    put(dir / "a.txt", "alpha");
    put(dir / "b.txt", "beta");
    // Without -r the subfolder isn't searched, so this file is not archived and M must leave it
    // alone.
    put(dir / "sub/c.txt", "not gathered");
    RunResult r = run_hako({"m", "arc"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 32), "\nCreando el archivo : 'ARC.LZH'\n");
    EXPECT_EQ(member_names(dir / "ARC.LZH"), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    EXPECT_TRUE(fs::exists(dir / "sub/c.txt"));

    // Nothing newer: nothing is added, the archive stays, and the files go all the same.
    const auto before = read_bytes(dir / "ARC.LZH");
    // The files return with the dates their members already have, so M finds a tie and has nothing
    // to pack.
    put(dir / "a.txt", "alpha");
    put(dir / "b.txt", "beta");
    RunResult again = run_hako({"m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(read_bytes(dir / "ARC.LZH"), before);
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
}

// Files changed after they were read, before M deletes: one appended to, one rewritten in place,
// one renamed over by a copy of the same bytes. Each is kept with a warning naming it; the file
// that stayed as it was read goes.
TEST(MoveCommand, KeepsEveryFileThatChangedAfterItWasRead) {
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "all processors" : "one processor");
        TempDir dir;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
            put(dir / name, std::string("content of ") + name);
        // Each change defeats a simpler check: the rewrite keeps the length, and the replacement
        // keeps both length and content. Comparing sizes alone would miss b.txt, and comparing
        // bytes would miss c.txt.
        const std::string changes = "append:" + (dir / "a.txt").string() +
                                    ";rewrite:" + (dir / "b.txt").string() +
                                    ";replace:" + (dir / "c.txt").string();
        // AddressSanitizer normally refuses to start when another library is loaded before its
        // runtime, hence the link-order setting that goes with LD_PRELOAD.
        RunOptions options{.cwd = dir.path(),
                           .env = {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                   "HAKO_FAULT_CHANGE_AT_SWAP=" + changes}};
        if (!all) options.processors = {0};
        const RunResult r = run_hako({"m", "arc"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Aviso : el fichero ha cambiado despues de leerse; no se borra : 'A.TXT'\n"
                  "Aviso : el fichero ha cambiado despues de leerse; no se borra : 'B.TXT'\n"
                  "Aviso : el fichero ha cambiado despues de leerse; no se borra : 'C.TXT'\n\n");
        EXPECT_EQ(read_file(dir / "a.txt"), "content of a.txt+");
        EXPECT_EQ(read_file(dir / "b.txt"), "Content of b.txt");
        EXPECT_EQ(read_file(dir / "c.txt"), "content of c.txt");
        EXPECT_FALSE(fs::exists(dir / "d.txt"));
        // All four members are in the archive despite status 1; the changes affect only which
        // source files are deleted.
        EXPECT_EQ(member_names(dir / "ARC.LZH"),
                  (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", "D.TXT"}));
    }
}

TEST(FreshenCommand, NeverAddsAndKeepsMembersWhoseFileIsMissing) {
    TempDir dir;
    const std::vector<FixtureMember> old = {
        stored_member("GONE.TXT", "no file", dos_date(1990, 1, 1), 0),
        stored_member("X.TXT", "old", dos_date(1990, 1, 1), 0)};
    write_bytes(dir / "arc.lzh", fixture_archive(old));
    put(dir / "x.txt", "newer text");
    put(dir / "new.txt", "not in the archive");
    RunResult r = run_hako({"f", "arc"}, {.cwd = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 35), "\nRefrescando el archivo : 'ARC.LZH'");
    const ParsedArchive arc = parse_archive(dir / "arc.lzh");
    // Two members means that new.txt was not added, and that GONE.TXT was kept although no file
    // matches it.
    ASSERT_EQ(arc.members.size(), 2u);
    EXPECT_EQ(arc.members[0].header, fixture_header(old[0]));
    EXPECT_EQ(arc.members[0].data, old[0].packed);
    EXPECT_EQ(arc.members[1].name, "X.TXT");
    EXPECT_EQ(arc.members[1].original, 10u);
    EXPECT_TRUE(fs::exists(dir / "x.txt"));
}

TEST(FreshenCommand, MissingArchiveAndNothingMatched) {
    TempDir dir;
    put(dir / "x.txt", "text");
    RunResult missing = run_hako({"f", "arc"}, {.cwd = dir.path()});
    // F needs an existing archive and does not create one. An archive that exists but has no
    // matching file gives a different message below, with the same status.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, error_text("No se puede usar el archivo", "ARC.LZH"));
    EXPECT_FALSE(fs::exists(dir / "ARC.LZH"));

    const auto before = fixture_archive({stored_member("X.TXT", "old", dos_date(1990, 1, 1), 0)});
    write_bytes(dir / "arc.lzh", before);
    RunResult none = run_hako({"f", "arc", "y.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, error_text("No hay nada que hacer"));
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AddCommand, NothingGatheredIsErrorEleven) {
    TempDir dir;
    RunResult fresh = run_hako({"a", "arc", "*.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(fresh.status, 2);
    // The lone line end shows that the run stopped before announcing an archive, and the folder
    // must still be empty afterwards.
    EXPECT_EQ(fresh.out, "\n");
    EXPECT_EQ(fresh.err, error_text("No hay nada que hacer"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const auto before = fixture_archive({stored_member("X.TXT", "old")});
    write_bytes(dir / "arc.lzh", before);
    RunResult old = run_hako({"u", "arc", "*.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(old.status, 2);
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), before);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(StampArchive, TheNewestMemberGivesTheArchiveItsDate) {
    // The two years lie on either side of the copied member's 2020. With 2030 the added file sets
    // the archive's date; with 1995 the copied member does, so members that were not repacked must
    // count too.
    for (const int year : {1995, 2030}) {
        TempDir dir;
        write_bytes(dir / "arc.lzh",
                    fixture_archive({stored_member("OLD.TXT", "copied", dos_date(2020, 1, 1),
                                                   dos_time(4, 5, 6))}));
        put(dir / "new.txt", "added", year);
        RunResult r = run_hako({"a", "arc", "new.txt", "-t"}, {.cwd = dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dos_stamp_of(dir / "arc.lzh"),
                  year > 2020 ? stamp(year, 2, 3) : stamp(2020, 1, 1))
            << year;
    }
}

TEST(WorkDirectory, TheNewArchiveIsCopiedBack) {
    TempDir dir;
    TempDir work;
    put(dir / "a.txt", std::string(10000, 'z'));
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("OLD.TXT", "old")}));
    // HAKOTMP points to a second folder, so the finished archive has to be copied over the old one
    // rather than built beside it. Both folders are checked for leftovers at the end.
    RunResult r = run_hako({"a", "arc", "a.txt"},
                           {.cwd = dir.path(), .env = {"HAKOTMP=" + work.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Copiando el archivo nuevo desde el directorio de trabajo \n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (std::vector<std::string>{"A.TXT", "OLD.TXT"}));
    EXPECT_TRUE(parse_archive(dir / "arc.lzh").end_mark);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(leftovers(work.path()).empty());
}

}  // namespace
}  // namespace hako::test
