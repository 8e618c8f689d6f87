// later_header_test.cpp -- headers of levels 1 to 3: the format's worked example, what each
// extended header gives, and every kind of damaged header stopping the walk.
#include <gtest/gtest.h>

#include <span>

#include "archive/member_header.h"
#include "support/later_archive.h"
#include "support/run_hako.h"

namespace hako::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::later_header;
using test::LaterMember;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The member d/a.txt holding "aaaa", 2008-01-01 00:00:00, coded -lh5- in 10 bytes, at three
// levels, as the format's description writes them out.
const Bytes LH5_DATA = {0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10};
const Bytes LEVEL0 = {0x1d, 0xa0, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0a, 0x00, 0x00, 0x00,
                      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x38, 0x20, 0x00, 0x07,
                      0x64, 0x5c, 0x61, 0x2e, 0x74, 0x78, 0x74, 0xa6, 0x5a};
const Bytes LEVEL1 = {0x1e, 0x3e, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0f, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x21, 0x38, 0x20, 0x01, 0x05, 0x61, 0x2e, 0x74, 0x78,
                      0x74, 0xa6, 0x5a, 0x55, 0x05, 0x00, 0x02, 0x64, 0xff, 0x00, 0x00};
const Bytes LEVEL2 = {0x2c, 0x00, 0x2d, 0x6c, 0x68, 0x35, 0x2d, 0x0a, 0x00, 0x00, 0x00,
                      0x04, 0x00, 0x00, 0x00, 0x80, 0x82, 0x79, 0x47, 0x20, 0x02, 0xa6,
                      0x5a, 0x55, 0x05, 0x00, 0x00, 0x13, 0xb0, 0x08, 0x00, 0x01, 0x61,
                      0x2e, 0x74, 0x78, 0x74, 0x05, 0x00, 0x02, 0x64, 0xff, 0x00, 0x00};

// Parses a copy of exactly the bytes, so that the sanitizer build catches any read past them.
std::optional<HeaderRead> parse(const Bytes& bytes, MemberHeader& header) {
    const Bytes copy = bytes;
    return parse_header(copy, header);
}

// The stored names of the headers read through the file adapter before the walk stops.
std::vector<std::string> walk_file(const Bytes& bytes) {
    test::TempDir dir;
    test::write_bytes(dir / "a", bytes);
    Stream stream(platform::File::open((dir / "a").string(), platform::OpenMode::read));
    std::vector<std::string> names;
    MemberHeader header;
    while (auto read = read_header(stream, header)) {
        names.push_back(read->stored_name);
        if (!stream.skip(header.data_size)) break;
    }
    return names;
}

TEST(LaterHeader, TheWorkedExampleAtThreeLevels) {
    struct Case {
        int level;
        const Bytes& bytes;
        std::uint8_t os;
    } cases[] = {{0, LEVEL0, 0}, {1, LEVEL1, 'U'}, {2, LEVEL2, 'U'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        MemberHeader header;
        const auto read = parse(cat(c.bytes, LH5_DATA), header);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->stored_name, "d\\a.txt");
        EXPECT_EQ(read->bare_name, "a.txt");
        EXPECT_EQ(read->data_start, c.bytes.size());
        EXPECT_EQ(header.bytes, c.bytes);
        EXPECT_EQ(header.level, c.level);
        EXPECT_EQ(header.os, c.os);
        EXPECT_EQ(header.method(), "-lh5-");
        EXPECT_EQ(header.data_size, 10u);
        EXPECT_EQ(header.original_size, 4u);
        EXPECT_TRUE(header.has_crc);
        EXPECT_EQ(header.crc, 0x5AA6);
        EXPECT_EQ(header.attribute, 0x20);
        EXPECT_EQ(header.unix_time.has_value(), c.level == 2);
        if (c.level == 2) {
            EXPECT_EQ(*header.unix_time, 1199145600u);
        } else {
            EXPECT_EQ(header.stamp(), 0x38210000u);
        }
        // Every cut inside the header ends the walk; the data are never needed.
        EXPECT_TRUE(parse(c.bytes, header));
        for (std::size_t length = 0; length < c.bytes.size(); ++length)
            EXPECT_FALSE(
                parse(Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<long>(length)), header))
                << length;
    }

    // The tests' writer makes the same bytes.
    LaterMember one = test::later_member(1, "d\\a.txt", "aaaa", "-lh5-");
    one.data = LH5_DATA;
    EXPECT_EQ(later_header(one), LEVEL1);
    LaterMember two = test::later_member(2, "d\\a.txt", "aaaa", "-lh5-");
    two.data = LH5_DATA;
    two.file_name = "a.txt";
    EXPECT_EQ(later_header(two), LEVEL2);
}

TEST(LaterHeader, ExtendedHeadersGiveTimesModeAttributeAndPath) {
    LaterMember m = test::later_member(2, "top\\sub\\file.txt", "data");
    m.extensions = {test::unix_mode_extension(0100444),
                    test::attribute_extension(0x21),
                    test::windows_times_extension(1, 132223104000000000ull + 5, 2),
                    {0x7F, {1, 2, 3}},                   // unknown: passed over
                    test::unix_mode_extension(0100644),  // the last of a type counts
                    {0x54, {1, 2}}};                     // too short: passed over
    MemberHeader header;
    const auto read = parse(later_header(m), header);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stored_name, "top\\sub\\file.txt");
    EXPECT_EQ(read->bare_name, "file.txt");
    EXPECT_EQ(header.unix_mode, 0100644);
    EXPECT_EQ(header.attribute, 0x21);
    EXPECT_TRUE(header.has_dos_attribute);
    EXPECT_EQ(header.unix_time, 1199145600u);
    // The Windows last-write time wins: 2020-01-01 00:00:00 UTC and 500 ns.
    const auto moment = header.best_moment();
    ASSERT_TRUE(moment);
    EXPECT_EQ(moment->seconds, 1577836800);
    EXPECT_EQ(moment->nanoseconds, 500u);

    struct PathCase {
        std::string label;
        LaterMember member;
        std::string path;
    } paths[] = {
        {"level 1 base name with 0xFF and '/'",
         [] {
             LaterMember l = test::later_member(1, "x", "");
             l.base_name =
                 "a\xFF"
                 "b/c";
             return l;
         }(),
         "a\\b\\c"},
        {"0x02 first, then the base name's directories",
         [] {
             LaterMember l = test::later_member(1, "d\\e\\f", "");
             l.base_name = "g\\f";
             return l;
         }(),
         "d\\e\\g\\f"},
        {"a directory without its closing 0xFF",
         [] {
             LaterMember l = test::later_member(2, "f", "");
             l.directory = "d";
             return l;
         }(),
         "d\\f"},
        {"a name longer than 76 bytes", test::later_member(2, std::string(300, 'n'), ""),
         std::string(300, 'n')},
        {"a zero byte is kept", test::later_member(2, std::string("a\0b", 3), ""),
         std::string("a\0b", 3)},
        {"a directory entry without its closing separator",
         test::later_member(2, "d\\e\\", "", "-lhd-"), "d\\e"},
        {"level 3", test::later_member(3, "d\\x.txt", "abc"), "d\\x.txt"},
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.label);
        const auto got = parse(later_header(c.member), header);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->stored_name, c.path);
    }

    // A level-2 directory entry without an attribute is a directory; one that carries only a
    // Unix mode has no MS-DOS attribute.
    ASSERT_TRUE(parse(later_header(test::later_member(2, "d\\", "", "-lhd-")), header));
    EXPECT_EQ(header.attribute, 0x10);
    EXPECT_FALSE(header.has_dos_attribute);

    // Level 0's Unix area after the CRC: the CRC is still there, the time and mode come too.
    LaterMember zero = test::later_member(0, "U.TXT", "u");
    zero.level0_area = {'U', 0, 0x80, 0x82, 0x79, 0x47, 0xA4, 0x81, 0, 0, 0, 0};
    ASSERT_TRUE(parse(later_header(zero), header));
    EXPECT_TRUE(header.has_crc);
    EXPECT_EQ(header.crc, zero.crc);
    EXPECT_EQ(header.unix_time, 1199145600u);
    EXPECT_EQ(header.unix_mode, 0100644);

    // Level 1's data are its packed size less its extended headers; level 2's padding byte is
    // within its total.
    LaterMember padded = test::later_member(2, std::string(256 - 26 - 5 - 3, 'p'), "xyz");
    const Bytes padded_bytes = later_header(padded);
    ASSERT_EQ(padded_bytes.size(), 257u);
    ASSERT_TRUE(parse(cat(padded_bytes, padded.data), header));
    EXPECT_EQ(header.data_size, 3u);
}

Bytes with_checksum(Bytes header, std::size_t end) {
    std::uint8_t sum = 0;
    for (std::size_t i = 2; i < end; ++i) sum = static_cast<std::uint8_t>(sum + header[i]);
    header[1] = sum;
    return header;
}

Bytes changed(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST(LaterHeader, DamagedHeadersStopTheWalk) {
    const LaterMember two = test::later_member(2, "d\\a.txt", "aaaa");
    const Bytes level2 = later_header(two);
    LaterMember no_crc = two;
    no_crc.header_crc = false;
    const Bytes level2_plain = later_header(no_crc);
    const Bytes level3 = later_header(test::later_member(3, "d\\a.txt", "aaaa"));
    const LaterMember one = test::later_member(1, "d\\a.txt", "aaaa");
    const Bytes level1 = later_header(one);
    const std::size_t base1 = std::size_t{level1[0]} + 2;
    const Bytes level0 = later_header(test::later_member(0, "A.TXT", "aaaa"));
    LaterMember big = two;
    big.extensions = {{0x42, {}}};
    big.extensions[0].content.assign(16, 0);
    big.extensions[0].content[4] = 1;  // a packed size of 4 GiB

    struct Case {
        std::string label;
        Bytes header;
    } cases[] = {
        {"level 0: one stray byte after the name (name-length)",
         with_checksum(changed(level0, 0, static_cast<std::uint8_t>(level0[0] - 1)),
                       level0.size() - 1)},
        {"level 1: base header shorter than its name (name-length)",
         with_checksum(changed(level1, 21, 6), base1)},
        {"level 1: checksum (header-checksum)",
         changed(level1, 3, static_cast<std::uint8_t>(level1[3] ^ 1))},
        {"level 1: extended headers past the packed size (ext-past-end)",
         with_checksum(changed(level1, 7, 3), base1)},
        {"level 1: an extended header of 2 bytes (ext-size)",
         with_checksum(changed(level1, base1 - 2, 2), base1)},
        {"level 2: total below 26 (header-size)", changed(level2_plain, 0, 25)},
        {"level 2: the header CRC (header-crc)",
         changed(level2, 30, static_cast<std::uint8_t>(level2[30] ^ 1))},
        {"level 2: a byte changed under the header CRC (header-crc)",
         changed(level2, 11, static_cast<std::uint8_t>(level2[11] ^ 1))},
        {"level 2: the chain runs past the total (ext-past-end)",
         changed(level2_plain, 24, static_cast<std::uint8_t>(level2_plain[24] + 40))},
        {"level 2: an extended header of 1 byte (ext-size)", changed(level2_plain, 24, 1)},
        {"level 2: sizes of 4 GiB", later_header(big)},
        {"level 3: first word not 4 (header-size)", changed(level3, 0, 2)},
        {"level 3: total below 32 (header-size)", changed(changed(level3, 24, 31), 25, 0)},
        {"level 3: total above what a header needs", changed(level3, 27, 0x40)},
        {"level 3: the header CRC (header-crc)",
         changed(level3, 34, static_cast<std::uint8_t>(level3[34] ^ 1))},
        {"level 3: an extended header of 4 bytes (ext-size)", changed(level3, 28, 4)},
        {"level 4 (unknown-level)", changed(level2_plain, 20, 4)},
    };
    const Bytes good = test::later_archive({test::later_member(0, "FIRST", "1")}, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes archive = cat(cat(good, c.header), cat(Bytes(50, 'x'), {0}));
        MemberHeader header;
        for (std::size_t length = 0; length <= c.header.size(); ++length)
            EXPECT_FALSE(parse(
                Bytes(c.header.begin(), c.header.begin() + static_cast<long>(length)), header))
                << length;
        EXPECT_FALSE(parse(cat(c.header, Bytes(50, 'x')), header));
        EXPECT_EQ(walk_file(archive), std::vector<std::string>{"FIRST"});
    }
    // The sound ones walk on.
    EXPECT_EQ(walk_file(test::later_archive({test::later_member(0, "FIRST", "1"), two,
                                             test::later_member(3, "T", "3"), one})),
              (std::vector<std::string>{"FIRST", "d\\a.txt", "T", "d\\a.txt"}));
}

// A level-1 chain is looked at anew as each extended header is read: beyond 4,096 of them (a
// megabyte of 3-byte headers would take minutes) the header is a bad one, at every level.
TEST(LaterHeader, AtMost4096ExtendedHeaders) {
    for (const int level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        LaterMember m = test::later_member(level, "a", "x");
        m.header_crc = false;
        // Levels 2 and 3 hold the name in an extension of its own.
        m.extensions.assign(level == 1 ? MAX_EXTENSIONS : MAX_EXTENSIONS - 1, {0x7F, {}});
        const Bytes most = cat(later_header(m), m.data);
        m.extensions.push_back({0x7F, {}});
        const Bytes more = cat(later_header(m), m.data);
        MemberHeader header;
        EXPECT_TRUE(parse(most, header));
        EXPECT_EQ(walk_file(cat(most, {0})), std::vector<std::string>{"a"});
        EXPECT_FALSE(parse(more, header));
        EXPECT_TRUE(walk_file(cat(more, {0})).empty());
    }
}

// A size field alone never decides what is held: a level-3 header that claims a megabyte in a
// file of a few bytes is read only as far as the file goes.
TEST(LaterHeader, ClaimedSizesAreReadOnlyAsFarAsTheFileGoes) {
    Bytes level3 = later_header(test::later_member(3, "a", "x"));
    level3[24] = 0x00;
    level3[25] = 0x00;
    level3[26] = 0x10;  // 1 MiB
    EXPECT_TRUE(walk_file(level3).empty());
    MemberHeader header;
    EXPECT_EQ(header_extent(level3), std::size_t{1} << 20);
}

}  // namespace
}  // namespace hako::archive
