// header_test.cpp -- reading, making and finishing headers, and hostile archives.
#include "archive/member_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "driver/command_line.h"
#include "driver/settings.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::archive {
namespace {

namespace fs = std::filesystem;
using test::fixture_archive;
using test::fixture_header;
using test::FixtureMember;
using test::stored_member;

// Wraps the opened file in a Stream. Reading is the default, and the Adding tests pass
// create_read_write for the archive, which they write through the same stream they hand to
// finish_header.
Stream open(const fs::path& path, platform::OpenMode mode = platform::OpenMode::read) {
    return Stream(platform::File::open(path.string(), mode));
}

using Bytes = std::vector<std::uint8_t>;

// The stored names of the headers read before the walk stops, in memory.
std::vector<std::string> walk(std::span<const std::uint8_t> bytes) {
    // The name is recorded before the data length is checked, so a member whose data are cut short
    // is still listed as the last one. Because data_size is compared with what remains before `at`
    // moves, `at` never passes the end and the next subspan stays valid. Here data_start counts
    // from the start of the subspan, that is from this member's header, so it can be added to
    // `at`.
    std::vector<std::string> names;
    MemberHeader header;
    std::size_t at = 0;
    while (auto read = parse_header(bytes.subspan(at), header)) {
        names.push_back(read->stored_name);
        if (header.data_size > bytes.size() - at - read->data_start) break;
        at += read->data_start + header.data_size;
    }
    return names;
}

// The same walk through the file adapter.
std::vector<std::string> walk_file(const Bytes& bytes) {
    // Mirrors walk() step for step, so the two lists can be compared for equality: the name is
    // kept first, and a skip that fails for lack of data ends the walk as the size comparison does
    // in memory. The temporary directory is declared before the stream, so the stream is destroyed
    // first.
    test::TempDir dir;
    test::write_bytes(dir / "a", bytes);
    Stream stream = open(dir / "a");
    std::vector<std::string> names;
    MemberHeader header;
    while (auto read = read_header(stream, header)) {
        names.push_back(read->stored_name);
        if (!stream.skip(header.data_size)) break;
    }
    return names;
}

// The first argument is taken by value, so the caller's bytes stay unchanged and calls can be
// nested, as the damaged-header table does.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sum covers offset 2 to the end, modulo 256, and goes into byte 1; the size byte and the
// checksum itself are left out. For {5, 0, '-', 'l', 'h', '0', '-'} the sum is 45 + 108 + 104 + 48
// + 45 = 350, so byte 1 becomes 94. The header must have at least two bytes.
Bytes with_checksum(Bytes header) {
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < header.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + header[i]);
    header[1] = sum;
    return header;
}

// Works on its own copy and clears only the flag. The member's crc value stays set, which is why
// the sound-header test expects 0 rather than c.member.crc for this form.
FixtureMember without_crc(FixtureMember m) {
    m.with_crc = false;
    return m;
}

// Parses a copy of exactly `length` bytes, so that the sanitizer build catches any read past
// them; a header that is not given must leave the record as it was.
std::optional<HeaderRead> parse_cut(const Bytes& bytes, std::size_t length, MemberHeader& header) {
    // The cut is a separate allocation of just that length; a subspan of the longer buffer would
    // let an over-read land in valid memory unnoticed. `length` must not exceed bytes.size().
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
    // A recognisable filling of 101 bytes: if a refused header had been partly copied into the
    // record, the comparison below would show it.
    header.bytes.assign(101, 0xA5);
    auto read = parse_header(cut, header);
    if (!read) {
        EXPECT_EQ(header.bytes, Bytes(101, 0xA5));
    }
    return read;
}

// Each case gives the name as stored and the bare name after the last separator or drive colon.
// With a CRC the size byte is the name length plus 22, so 76 characters give 98, 77 give 99 and
// 233 give 255. Without a CRC it is the name length plus 20, so 78 characters give 98.
TEST(ParseHeader, SoundHeadersWholeAndCut) {
    struct Case {
        std::string label;
        FixtureMember member;
        std::string stored, bare;
    } cases[] = {
        {"plain", stored_member("PLAIN", "abc"), "PLAIN", "PLAIN"},
        {"directories", stored_member("SUB\\DIR\\FILE.TXT", "abc"), "SUB\\DIR\\FILE.TXT",
         "FILE.TXT"},
        {"drive", stored_member("A:FILE.TXT", "abc"), "A:FILE.TXT", "FILE.TXT"},
        // 0x95 0x5C is one character: its second byte is no separator.
        {"double-byte", stored_member("\x95\x5CX.TXT", "abc"), "\x95\x5CX.TXT", "\x95\x5CX.TXT"},
        {"double-byte last", stored_member("D\\\x95\x5C", "abc"), "D\\\x95\x5C", "\x95\x5C"},
        {"zero in the name", stored_member(std::string("AB\0CD", 5), "abc"), "AB", "AB"},
        {"size byte 98", stored_member(std::string(76, 'N'), "abc"), std::string(76, 'N'),
         std::string(76, 'N')},
        // Longer names than hako writes, as later writers store them: up to a size byte of 255.
        {"size byte 99", stored_member(std::string(77, 'N'), "abc"), std::string(77, 'N'),
         std::string(77, 'N')},
        {"size byte 255", stored_member("D\\" + std::string(231, 'N'), "abc"),
         "D\\" + std::string(231, 'N'), std::string(231, 'N')},
        {"no CRC, 233 bytes", without_crc(stored_member(std::string(233, 'N'), "abc")),
         std::string(233, 'N'), std::string(233, 'N')},
        // The older form without a CRC: a name of 78 bytes runs up to the header's last offset.
        {"no CRC", without_crc(stored_member("OLD.TXT", "abc")), "OLD.TXT", "OLD.TXT"},
        {"no CRC, 78 bytes", without_crc(stored_member(std::string(78, 'N'), "abc")),
         std::string(78, 'N'), std::string(78, 'N')},
        {"no CRC, no name", without_crc(stored_member("", "abc")), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes header_bytes = fixture_header(c.member);
        const Bytes bytes = cat(header_bytes, c.member.packed);
        MemberHeader header;
        auto read = parse_cut(bytes, bytes.size(), header);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->stored_name, c.stored);
        EXPECT_EQ(read->bare_name, c.bare);
        EXPECT_EQ(read->data_start, header_bytes.size());
        EXPECT_EQ(header.has_crc, c.member.with_crc);
        // A header without a CRC must read as 0, whatever value the record held from an earlier
        // parse.
        EXPECT_EQ(header.crc, c.member.with_crc ? c.member.crc : 0);
        EXPECT_EQ(header.data_size, 3u);
        // The input went on with three bytes of data, so this also checks that the record takes
        // the header alone.
        EXPECT_EQ(header.bytes, header_bytes);
        // Every cut inside the header ends the walk; the data are never needed.
        EXPECT_TRUE(parse_cut(bytes, header_bytes.size(), header));
        for (std::size_t length = 0; length < header_bytes.size(); ++length)
            EXPECT_FALSE(parse_cut(bytes, length, header)) << length;
    }
}

// Each case is parsed at every length from nothing to the whole, and none may give a header. The
// closing loop relies on XOR with 0x40 moving a byte by 64 up or down: a change of 64 cannot
// vanish modulo 256, so the old checksum is wrong for every offset tried.
TEST(ParseHeader, DamagedHeadersWholeAndCut) {
    const Bytes two = fixture_header(stored_member("TWO", "22"));
    // Returns a changed copy of the sound header. With fix_checksum the sum is made right again,
    // so that the refusal must come from the field itself; without it, the stale checksum is
    // enough to refuse the header.
    auto changed = [&](std::size_t at, std::uint8_t value, bool fix_checksum) {
        Bytes b = two;
        b[at] = value;
        return fix_checksum ? with_checksum(b) : b;
    };
    // The name lengths are chosen around the 27-byte header of TWO, whose name starts at offset
    // 22. Five characters would still fill offsets 22 to 26 in the form without a CRC; 6 is the
    // first length that runs past the end. In the last three cases the header itself is too short:
    // it ends after the method, just before the name length at offset 21, or just after it while
    // claiming one character.
    struct Case {
        std::string label;
        Bytes bytes;
    } cases[] = {
        {"end mark", {0, 'x', 'y'}},
        // The form without a CRC leaves room for names longer than 233 bytes; none is sound.
        {"no CRC, 234 bytes",
         cat(fixture_header(without_crc(stored_member(std::string(234, 'N'), "x"))), {'x'})},
        {"no CRC, 235 bytes",
         cat(fixture_header(without_crc(stored_member(std::string(235, 'N'), "x"))), {'x'})},
        {"checksum", changed(1, static_cast<std::uint8_t>(two[1] + 1), false)},
        {"method byte", changed(3, 'z', false)},
        {"CRC byte", changed(two.size() - 1, 0x77, false)},
        {"name length 6", changed(21, 6, true)},
        {"name length 76", changed(21, 76, true)},
        {"name length 255", changed(21, 255, true)},
        {"fields cut at the method", with_checksum({5, 0, '-', 'l', 'h', '0', '-'})},
        {"fields cut before the name length", cat({19}, Bytes(20, 0))},
        {"a name in a header without room", with_checksum(cat({20, 0}, cat(Bytes(19, 0), {1})))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MemberHeader header;
        for (std::size_t length = 0; length <= c.bytes.size(); ++length)
            EXPECT_FALSE(parse_cut(c.bytes, length, header)) << length;
    }

    // Any byte from offset 2 on, changed without fixing the checksum, stops the walk.
    for (std::size_t i = 2; i < two.size(); ++i)
        EXPECT_TRUE(walk(cat(changed(i, two[i] ^ 0x40, false), {'2', '2', 0})).empty()) << i;
}

// The flipped bit is in the second member's checksum byte: the first header takes 27 bytes and its
// data 4, so the second starts at 31 and its checksum is at 32. The first member must still be
// listed.
TEST(ParseHeader, WalkStopsAtTheFirstDamage) {
    auto one = stored_member("ONE", "1111");
    auto two = stored_member("TWO", "22");
    const std::vector<std::string> both = {"ONE", "TWO"};
    EXPECT_EQ(walk(fixture_archive({one, two})), both);
    EXPECT_EQ(walk(fixture_archive({one, two}, false)), both);
    auto bad_sum = fixture_archive({one, two});
    bad_sum[fixture_header(one).size() + one.packed.size() + 1] ^= 1;
    EXPECT_EQ(walk(bad_sum), std::vector<std::string>{"ONE"});
}

// read_header reads what the size byte claims and leaves the stream at the member's data.
TEST(ReadHeader, FileAdapterWalksAsParseHeader) {
    auto one = stored_member("SUB\\ONE", "1111");
    auto two = without_crc(stored_member("TWO", "22"));
    const Bytes good = fixture_archive({one, two});
    auto bad_sum = good;
    bad_sum[fixture_header(one).size() + one.packed.size() + 1] ^= 1;
    // Only agreement between the two readers is asked for here, not a particular list. The last
    // input has a size byte of 99 and zeros after it, so its zero checksum is correct although its
    // fields are blank.
    for (const Bytes& bytes : {good, bad_sum, Bytes{}, Bytes{0}, cat({99}, Bytes(120, 0))})
        EXPECT_EQ(walk_file(bytes), walk(bytes));
    // Cuts at every offset, so the archive also ends inside a header, exactly between members and
    // inside a member's data.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        const Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        EXPECT_EQ(walk_file(part), walk(part)) << cut;
    }

    test::TempDir dir;
    test::write_bytes(dir / "a", good);
    Stream stream = open(dir / "a");
    MemberHeader header;
    auto first = read_header(stream, header);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bare_name, "ONE");
    EXPECT_EQ(first->data_start, fixture_header(one).size());
    // get_byte consumes the first of the four data bytes, which is why only three are skipped to
    // reach the next header.
    EXPECT_EQ(stream.get_byte(), '1');
    ASSERT_TRUE(stream.skip(3));
    auto second = read_header(stream, header);
    ASSERT_TRUE(second);
    // Unlike parse_header's result in walk(), data_start is here a position in the whole stream:
    // 29 + 4 + 25 = 58 for these two members.
    EXPECT_EQ(second->data_start, fixture_header(one).size() + 4 + fixture_header(two).size());
    // The same record held a header with a CRC just before, so the flag must be cleared by the
    // second read and not merely left alone.
    EXPECT_FALSE(header.has_crc);
    EXPECT_EQ(stream.get_byte(), '2');
}

// The -lz4- and -lz5- methods come before the -lh- ones, so an index does not follow from the
// digit in the name. Names outside the table give -1, and the match is case-sensitive: -LH1- is
// not -lh1-.
TEST(MethodIndex, Table) {
    MemberHeader h;
    h.bytes.assign(24, 0);
    struct Case {
        std::string method;
        int index;
    } cases[] = {{"-lz4-", 0}, {"-lz5-", 1},  {"-lh0-", 2},  {"-lh1-", 3},
                 {"-lhd-", 4}, {"-lh4-", 5},  {"-lh5-", 6},  {"-lh6-", 7},
                 {"-lh7-", 8}, {"-lh2-", -1}, {"-lzs-", -1}, {"-LH1-", -1}};
    for (auto& c : cases) {
        h.set_method(c.method);
        EXPECT_EQ(method_index(h), c.index) << c.method;
    }
}

// The settings are global, so they are reset before each test; GoogleTest builds a new fixture
// object per test, which gives each its own directory. `checked` is not reset here: every test
// sets running_crc itself before it calls finish_header.
class Adding : public ::testing::Test {
  protected:
    void SetUp() override {
        driver::settings = driver::Settings{};
        driver::settings.quiet_progress = 1;
        crc16_build_table();
    }
    test::TempDir dir;
};

// The order is the one adding needs: make_header, write_header, the coder's output, then
// finish_header with the position that write_header returned. The header starts out as -lh1- and
// becomes -lh0- at the end, since zero packed bytes are no fewer than zero original ones.
TEST_F(Adding, EmptyFileIsStored) {
    test::write_file(dir / "empty", "");
    Stream source = open(dir / "empty");
    Stream archive = open(dir / "arc", platform::OpenMode::create_read_write);
    MemberHeader header;
    make_header("EMPTY", 0x20, header, source, "EMPTY");
    EXPECT_EQ(header.method(), "-lh1-");
    EXPECT_EQ(header.size(), 5 + 22);
    std::uint64_t position = write_header(archive, header);
    checked.running_crc = 0;
    finish_header(header, position, 0, source, archive);
    archive.close();
    auto bytes = test::read_bytes(dir / "arc");
    // The archive consists of the header alone. Its checksum byte is compared below with the
    // finished record, so the header in the file must have been written again after the method
    // changed.
    ASSERT_EQ(bytes.size(), header.total_size());
    EXPECT_EQ(header.method(), "-lh0-");
    EXPECT_EQ(header.data_size, 0u);
    EXPECT_EQ(header.original_size, 0u);
    EXPECT_EQ(header.crc, 0);
    EXPECT_EQ(header.bytes[20], 0);  // level
    EXPECT_EQ(bytes[1], header_checksum(header));
}

// Ten packed bytes for a ten-byte file count as no gain: equal length is already enough to store
// the file as it is.
TEST_F(Adding, CompressionThatDoesNotPayIsReStored) {
    const std::string content = "0123456789";
    test::write_file(dir / "src", content);
    // The odd second is deliberate in effect: DOS times count in steps of two seconds, so 7 is
    // expected back as 6.
    test::set_mtime(dir / "src", 2001, 2, 3, 4, 5, 7);
    Stream source = open(dir / "src");
    Stream archive = open(dir / "arc", platform::OpenMode::create_read_write);
    MemberHeader header;
    make_header("SUB\\SRC", 0x21, header, source, "SRC");
    std::uint64_t position = write_header(archive, header);
    // The coder's output, as long as the file: it must leave no trace.
    for (int i = 0; i < 10; ++i) archive.put_byte(0xEE);
    // What the coder saw: the CRC of the file's bytes, which the second reading must give again.
    const std::uint16_t crc = crc16_of(
        0, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    checked.running_crc = crc;
    finish_header(header, position, 10, source, archive);
    // The stream must end up right behind the stored data, where a next member or the end mark
    // would go.
    EXPECT_EQ(archive.tell(), header.total_size() + 10);
    archive.close();
    EXPECT_EQ(header.method(), "-lh0-");
    EXPECT_EQ(header.data_size, 10u);
    EXPECT_EQ(header.crc, crc);
    EXPECT_EQ(header.date(), test::dos_date(2001, 2, 3));
    EXPECT_EQ(header.time(), test::dos_time(4, 5, 6));
    EXPECT_EQ(header.attribute_word(), 0x21);
    auto bytes = test::read_bytes(dir / "arc");
    // The expected file is the finished header followed by the source's text. Comparing the whole
    // file also shows that none of the 0xEE bytes is left, neither in the data nor behind them.
    std::vector<std::uint8_t> expected(
        header.bytes.begin(), header.bytes.begin() + static_cast<long>(header.total_size()));
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_EQ(bytes, expected);
}

TEST_F(Adding, AFileChangedBeforeItIsReStoredIsAReadError) {
    test::write_file(dir / "src", "0123456789");
    Stream source = open(dir / "src");
    Stream archive = open(dir / "arc", platform::OpenMode::create_read_write);
    MemberHeader header;
    make_header("SRC", 0x20, header, source, "SRC");
    const std::uint64_t position = write_header(archive, header);
    checked.reading_name = "SRC";
    // The coder read other bytes than the copy would store now.
    checked.running_crc = 0x1234;
    // GoogleTest runs this statement in a child process, so the exit with status 2 does not end
    // the test program. The pattern is searched for in what the child writes to stderr.
    EXPECT_EXIT(finish_header(header, position, 10, source, archive), testing::ExitedWithCode(2),
                "No se puede leer el fichero : 'SRC'");
}

// Two bytes for a file of 1000 is a gain, so the method stays -lh1- and the data stay in place.
TEST_F(Adding, CompressedMemberKeepsItsData) {
    test::write_file(dir / "src", std::string(1000, 'a'));
    Stream source = open(dir / "src");
    Stream archive = open(dir / "arc", platform::OpenMode::create_read_write);
    MemberHeader header;
    make_header("SRC", 0x20, header, source, "SRC");
    std::uint64_t position = write_header(archive, header);
    archive.put_byte(1);
    archive.put_byte(2);
    checked.running_crc = 0xABCD;
    finish_header(header, position, 2, source, archive);
    // The end mark is written after finish_header without any seek. It lands behind the data only
    // because finish_header leaves the stream there; the size check below, header plus two data
    // bytes plus this one, depends on it.
    archive.put_byte(0);
    archive.close();
    EXPECT_EQ(header.method(), "-lh1-");
    auto names = walk(test::read_bytes(dir / "arc"));
    EXPECT_EQ(names, std::vector<std::string>{"SRC"});
    auto bytes = test::read_bytes(dir / "arc");
    EXPECT_EQ(bytes.size(), header.total_size() + 3);
    EXPECT_EQ(bytes[header.total_size()], 1);
}

// Random and mutated archives, in-process and through the listing, never crash or over-read
// (the sanitizer build makes an over-read fail).
TEST(Hostile, RandomAndMutatedArchives) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a round number
    // in a failure message identifies the same bytes on the next run.
    std::mt19937 rng(12345);
    auto base = fixture_archive({stored_member("SUB\\A.TXT", "hello"), stored_member("B", ""),
                                 stored_member(std::string(76, 'Q'), "data")});
    test::TempDir dir;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes = base;
        // Every third round is pure noise of 0 to 299 bytes. Its size byte is limited to 0 to 98,
        // so the claimed header often fits in the buffer and parsing gets further than the length
        // check.
        if (round % 3 == 0) {
            bytes.resize(rng() % 300);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(rng() % 99);
        } else {
            // The other rounds overwrite one to four bytes of a sound archive, so most of its
            // structure survives and later members can still be reached.
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e)
                bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
            if (round % 5 == 0) bytes.resize(rng() % bytes.size());
        }
        // The names are not looked at: the call has to return without a crash or an over-read,
        // whatever the bytes are.
        walk(bytes);
        // One round in ten goes through a file and the program itself. Such a round number is also
        // divisible by 5, so an edited archive that gets here has been shortened as well.
        if (round % 10 == 0) {
            EXPECT_EQ(walk_file(bytes), walk(bytes)) << round;
            test::write_bytes(dir / "x.lzh", bytes);
            auto r = test::run_hako({"l", "x"}, {.cwd = dir.path()});
            // A damaged archive is listed as far as it goes, then warned about (status 1).
            EXPECT_LE(r.status, 1) << round;
            // Checked in both directions: status 1 must come with the warning, and the warning
            // must not appear with status 0.
            EXPECT_EQ(
                r.status == 1,
                r.err.find("Aviso : archivo danado o incompleto : 'X.LZH'\n") != std::string::npos)
                << round << r.err;
            test::run_hako({"v", "x"}, {.cwd = dir.path()});
        }
    }
}

}  // namespace
}  // namespace hako::archive
