// listing_test.cpp -- L and V of archives built byte by byte, column by column.
#include <gtest/gtest.h>

#include "commands/listing.h"
#include "driver/errors.h"
#include "support/console_text.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

// Rebuilt by hand rather than taken from the program, so a change of heading text or spacing fails
// every test that builds its expected output from it.
const std::string HEADING =
    "                     Datos generales del fichero                          \n"
    "--------------  --------  -------- ------ -------- -------- ---- ----- ----\n";
// Only the name, size and ratio columns are underlined here, since the totals row fills just
// those.
const std::string TOTALS_RULE = "--------------  --------  -------- ------\n";

// A member line laid out by its columns: name 0-13, sizes 14-23 and 24-33, ratio 35-40,
// date 42-49, time 51-58, attributes 60-63, method 65-69, CRC 71-74.
std::string line(const std::string& name, unsigned original, unsigned packed,
                 const std::string& ratio, const std::string& date, const std::string& time,
                 const std::string& attributes, const std::string& method, const std::string& crc) {
    // The widths are minimums: a name over 14 characters or a ratio over 6 would push every later
    // column right, so callers pass text that already fits. The ratio comes with its percent sign.
    return driver::format_text("%-14s%10u%10u %6s %8s %8s %4s %5s %4s\n", name.c_str(), original,
                               packed, ratio.c_str(), date.c_str(), time.c_str(),
                               attributes.c_str(), method.c_str(), crc.c_str());
}

// The order and sizes are fixed by the expected listings: 1000+2+0+0 = 1002 original bytes and
// 456+3+0+0 = 459 packed, and 459/1002 gives the 45.8% of the totals row.
std::vector<FixtureMember> members() {
    FixtureMember main;
    main.method = "-lh1-";
    main.name = "ADDR\\MAIN.TXT";
    // Filler, not an encoding of 1000 bytes. The listing takes sizes and CRC from the header, so
    // the made-up values must come out as given.
    main.packed.assign(456, 0x5A);
    main.original_size = 1000;
    main.date = dos_date(2000, 1, 1);
    // DOS times count seconds in steps of two, so 9:05:07 is stored as 3 steps and listed as
    // 9:05:06.
    main.time = dos_time(9, 5, 7);
    main.attribute = 0x21;
    main.crc = 0x1234;

    FixtureMember old =
        stored_member("NOCRC.TXT", "abc", dos_date(2009, 12, 31), dos_time(23, 59, 58));
    // One less than the three stored bytes, to get a ratio above 100%: 3/2 is listed as 150.0%.
    old.original_size = 2;
    // Without a CRC in the header the column shows four asterisks instead of a number.
    old.with_crc = false;

    // Both sizes are zero, so the ratio must come out as 0.0% with no division by zero. The year
    // 2107 is the last a DOS date can hold and is listed as 7, without a leading zero.
    FixtureMember empty =
        stored_member("EMPTY", "", dos_date(2107, 2, 9), dos_time(0, 0, 0), "-lz4-");
    // Hidden and system bits, listed as "-shw"; the w stands wherever the read-only bit is clear,
    // and an o where it is set, as for 0x21.
    empty.attribute = 0x06;

    // The directory bit 0x10 has no letter of its own, so this member shows "---w".
    FixtureMember dir = stored_member("D", "", dos_date(1980, 1, 1), 0);
    dir.attribute = 0x10;
    dir.crc = 0xBEEF;
    return {main, old, empty, dir};
}

std::string listing_head(const std::string& archive) {
    return "\nListado del archivo: '" + archive + "'\n\n" + HEADING;
}

// L drops the folder of ADDR\MAIN.TXT and puts a plus sign before the bare name; names without a
// folder get two blanks. The argument "arc" finds arc.lzh, and the heading shows it in capitals.
TEST(Listing, EveryColumnUnderL) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(members()));
    RunResult r = run_hako({"l", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "\n");
    std::string expected =
        listing_head("ARC.LZH") +
        line("+ MAIN.TXT", 1000, 456, "45.6%", "0-01-01", "9:05:06", "a--o", "-lh1-", "1234") +
        line("  NOCRC.TXT", 2, 3, "150.0%", "9-12-31", "23:59:58", "a--w", "-lh0-", "****") +
        line("  EMPTY", 0, 0, "0.0%", "7-02-09", "0:00:00", "-shw", "-lz4-", "0000") +
        line("  D", 0, 0, "0.0%", "80-01-01", "0:00:00", "---w", "-lh0-", "BEEF") + TOTALS_RULE +
        "     4              1002       459  45.8%\n";
    EXPECT_EQ(r.out, expected);
}

// With full names each member takes two lines: the stored path alone, then the data with a blank
// name column. The plus sign goes, since the path is visible. V and L with -r must agree to the
// byte.
TEST(Listing, FullNamesUnderVAndUnderLWithKeepPaths) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(members()));
    std::string expected =
        listing_head("ARC.LZH") + "ADDR\\MAIN.TXT\n" +
        line("", 1000, 456, "45.6%", "0-01-01", "9:05:06", "a--o", "-lh1-", "1234") +
        "NOCRC.TXT\n" + line("", 2, 3, "150.0%", "9-12-31", "23:59:58", "a--w", "-lh0-", "****") +
        "EMPTY\n" + line("", 0, 0, "0.0%", "7-02-09", "0:00:00", "-shw", "-lz4-", "0000") + "D\n" +
        line("", 0, 0, "0.0%", "80-01-01", "0:00:00", "---w", "-lh0-", "BEEF") + TOTALS_RULE +
        "     4              1002       459  45.8%\n";
    EXPECT_EQ(run_hako({"v", "arc"}, {.cwd = dir.path()}).out, expected);
    EXPECT_EQ(run_hako({"l", "arc", "-r"}, {.cwd = dir.path()}).out, expected);
}

TEST(Listing, SelectionAndEmptyArchives) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(members()));
    write_bytes(dir / "end.lzh", fixture_archive({}));
    // The pattern has no folder, yet it selects ADDR\MAIN.TXT too. The two members left out have
    // zero sizes, so only the count in the totals changes, from 4 to 2.
    RunResult r = run_hako({"l", "arc", "*.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(
        r.out,
        listing_head("ARC.LZH") +
            line("+ MAIN.TXT", 1000, 456, "45.6%", "0-01-01", "9:05:06", "a--o", "-lh1-", "1234") +
            line("  NOCRC.TXT", 2, 3, "150.0%", "9-12-31", "23:59:58", "a--w", "-lh0-", "****") +
            TOTALS_RULE + "     2              1002       459  45.8%\n");
    // Nothing selected, and an archive that is only its end mark: the no-members line. L and V
    // report no unmatched arguments.
    r = run_hako({"l", "arc", "NONE"}, {.cwd = dir.path()});
    // The heading is still printed, but neither the rule nor a totals row follows.
    EXPECT_EQ(r.out, listing_head("ARC.LZH") + "Ningun fichero\n");
    EXPECT_EQ(r.status, 0);
    r = run_hako({"l", "end"}, {.cwd = dir.path()});
    EXPECT_EQ(r.out, listing_head("END.LZH") + "Ningun fichero\n");
}

TEST(Listing, SeveralArchivesByWildcard) {
    TempDir dir;
    write_bytes(dir / "b.lzh", fixture_archive({stored_member("B", "b")}));
    write_bytes(dir / "a.lzh", fixture_archive({stored_member("A", "a")}));
    RunResult r = run_hako({"l", "*.lzh"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    // The archives are created as b, then a, so A first in the output is not creation order. Both
    // finds are asserted before comparing, since npos would make the order test meaningless.
    auto a = r.out.find("'A.LZH'"), b = r.out.find("'B.LZH'");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(r.err, "\n\n");  // one line end per archive
}

TEST(Listing, LongNamesAndWideRatiosKeepTheColumns) {
    TempDir dir;
    // The bare name has 17 characters and cannot fit in the 14-column field after its
    // two-character mark. It gets its own line, and the plus sign stays in the name column.
    FixtureMember big = stored_member("SUB\\VERYLONGNAME.TEXT", "0123456789");
    big.original_size = 1;  // 10 bytes packed from 1: 1000.0%
    write_bytes(dir / "arc.lzh", fixture_archive({big}));
    RunResult r = run_hako({"l", "arc"}, {.cwd = dir.path()});
    std::string crc = driver::format_text("%04X", big.crc);
    // "1000.0%" would need 7 characters in a field of 6, so the decimal is dropped in both the
    // member line and the totals.
    EXPECT_EQ(r.out, listing_head("ARC.LZH") + "VERYLONGNAME.TEXT\n" +
                         line("+", 1, 10, "1000%", "0-01-01", "12:00:00", "a--w", "-lh0-", crc) +
                         TOTALS_RULE + "     1                 1        10  1000%\n");
}

// A method field holding an escape sequence or other control bytes is shown in caret form, as a
// name is: the terminal gets no control byte, and only the CRC column moves for the wider field.
TEST(Listing, ControlBytesInTheMethodFieldAreShownInCaretForm) {
    TempDir dir;
    FixtureMember odd = stored_member("ODD.TXT", "odd", dos_date(2000, 1, 1), dos_time(12, 0, 0),
                                      std::string("\x1b[2J\x07", 5));
    // The length is given explicitly because the field holds a zero byte, which would end a plain
    // C string after three characters.
    FixtureMember del = stored_member("DEL.TXT", "", dos_date(2000, 1, 1), dos_time(12, 0, 0),
                                      std::string("-l\x7f\x00-", 5));
    del.with_crc = false;
    write_bytes(dir / "arc.lzh", fixture_archive({odd, del}));
    const std::string crc = driver::format_text("%04X", odd.crc);
    // Everything after the 14-column name field is the same under L and V. The caret form is 7
    // characters wide against the usual 5, so the CRC stands two columns further right.
    const std::string odd_rest =
        "         3         3 100.0%  0-01-01 12:00:00 a--w ^[[2J^G " + crc + "\n";
    const std::string del_rest =
        "         0         0   0.0%  0-01-01 12:00:00 a--w -l^?^@- ****\n";
    const std::string totals = TOTALS_RULE + "     2                 3         3 100.0%\n";
    RunResult l = run_hako({"l", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(l.out, listing_head("ARC.LZH") + "  ODD.TXT     " + odd_rest + "  DEL.TXT     " +
                         del_rest + totals);
    RunResult v = run_hako({"v", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(v.out, listing_head("ARC.LZH") + "ODD.TXT\n              " + odd_rest +
                         "DEL.TXT\n              " + del_rest + totals);
}

TEST(Ratio, Examples) {
    // The first two numbers are passed in that order, packed then original, and the third is the
    // result in tenths of a percent, rounded to nearest: 2/3 gives 667, and 1/2000, exactly half a
    // unit, gives 1. A zero divisor gives 0.
    struct Case {
        std::uint32_t a, b, r;
    } cases[] = {
        {5, 10, 500},
        {1, 3, 333},
        {2, 3, 667},
        {1, 2000, 1},
        {456, 1000, 456},
        {3, 2, 1500},
        {7, 0, 0},
        {0, 5, 0},
        {4294967295u, 4294967295u, 1000},  // the divisor loses three digits instead
        {500000000u, 5, 4294967295u},      // the divisor would scale down to 0
    };
    for (auto& c : cases) EXPECT_EQ(commands::ratio_per_mille(c.a, c.b), c.r) << c.a << "/" << c.b;
}

}  // namespace
}  // namespace hako::test
