// header_test.cpp -- reading, making and finishing headers, and hostile archives.
#include "archive/member_header.h"

#include <gtest/gtest.h>

#include <random>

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

Stream open(const fs::path& path, platform::OpenMode mode = platform::OpenMode::read) {
    return Stream(platform::File::open(path.string(), mode));
}

// The stored names of the headers read before the walk stops.
std::vector<std::string> walk(const std::vector<std::uint8_t>& bytes) {
    test::TempDir dir;
    test::write_bytes(dir / "a", bytes);
    Stream stream = open(dir / "a");
    std::vector<std::string> names;
    MemberHeader header;
    while (auto read = read_header(stream, header)) {
        names.push_back(read->stored_name);
        if (!stream.skip(header.packed_size())) break;
    }
    return names;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReadHeader, StopConditions) {
    auto one = stored_member("ONE", "1111");
    auto two = stored_member("TWO", "22");
    auto good = fixture_archive({one, two});
    EXPECT_EQ(walk(good), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_EQ(walk(fixture_archive({one, two}, false)), (std::vector<std::string>{"ONE", "TWO"}));
    EXPECT_TRUE(walk({0}).empty());
    EXPECT_TRUE(walk({}).empty());

    auto longest = stored_member(std::string(76, 'N'), "x");
    EXPECT_EQ(walk(fixture_archive({longest})).size(), 1u);  // size byte 98
    auto too_long = fixture_header(stored_member(std::string(77, 'N'), "x"));
    EXPECT_EQ(too_long[0], 99);
    EXPECT_TRUE(walk(cat(too_long, {'x', 0})).empty());

    // The older form without a CRC: a name of 78 bytes runs up to the header's last offset.
    auto no_crc = stored_member(std::string(78, 'N'), "x");
    no_crc.with_crc = false;
    EXPECT_EQ(walk(fixture_archive({no_crc})).size(), 1u);

    auto bad_sum = fixture_archive({one, two});
    bad_sum[fixture_header(one).size() + one.packed.size() + 1] ^= 1;
    EXPECT_EQ(walk(bad_sum), std::vector<std::string>{"ONE"});

    // Any byte from offset 2 on, changed without fixing the checksum, stops the walk.
    auto header = fixture_header(two);
    for (std::size_t i = 2; i < header.size(); ++i) {
        auto changed = header;
        changed[i] ^= 0x40;
        EXPECT_TRUE(walk(cat(changed, {'2', '2', 0})).empty()) << i;
    }

    // A name length that does not fit its header, and a header too short for its fields.
    for (std::uint8_t n : {std::uint8_t{6}, std::uint8_t{76}, std::uint8_t{255}}) {
        auto wrong = fixture_header(two);
        wrong[21] = n;
        std::uint8_t sum = 0;
        for (std::size_t i = 2; i < wrong.size(); ++i)
            sum = static_cast<std::uint8_t>(sum + wrong[i]);
        wrong[1] = sum;
        EXPECT_TRUE(walk(cat(wrong, {0})).empty()) << int{n};
    }
    std::vector<std::uint8_t> tiny = {5, 0, '-', 'l', 'h', '0', '-'};
    tiny[1] = static_cast<std::uint8_t>('-' + 'l' + 'h' + '0' + '-');
    EXPECT_TRUE(walk(cat(tiny, {0})).empty());

    // The end of the file inside a header.
    for (std::size_t cut = 1; cut < fixture_header(one).size(); ++cut)
        EXPECT_TRUE(
            walk(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)))
                .empty());
}

TEST(ReadHeader, NamesAndHeaderForms) {
    struct Case {
        std::string stored, bare;
    } cases[] = {
        {"SUB\\DIR\\FILE.TXT", "FILE.TXT"}, {"A:FILE.TXT", "FILE.TXT"},  {"PLAIN", "PLAIN"},
        {"\x95\x5CX.TXT", "\x95\x5CX.TXT"}, {"D\\\x95\x5C", "\x95\x5C"},
    };
    for (auto& c : cases) {
        test::TempDir dir;
        auto member = stored_member(c.stored, "abc");
        member.with_crc = false;
        test::write_bytes(dir / "a", fixture_archive({member}));
        Stream stream = open(dir / "a");
        MemberHeader header;
        auto read = read_header(stream, header);
        ASSERT_TRUE(read) << c.stored;
        EXPECT_EQ(read->stored_name, c.stored);
        EXPECT_EQ(read->bare_name, c.bare);
        EXPECT_FALSE(header.has_crc());
        EXPECT_EQ(read->data_start, fixture_header(member).size());
        EXPECT_EQ(stream.get_byte(), 'a');
    }
}

TEST(MethodIndex, Table) {
    MemberHeader h;
    struct Case {
        std::string method;
        int index;
    } cases[] = {{"-lz4-", 0}, {"-lz5-", 1},  {"-lh0-", 2},
                 {"-lh1-", 3}, {"-lh5-", -1}, {"-LH1-", -1}};
    for (auto& c : cases) {
        h.set_method(c.method);
        EXPECT_EQ(method_index(h), c.index) << c.method;
    }
}

class Adding : public ::testing::Test {
  protected:
    void SetUp() override {
        driver::settings = driver::Settings{};
        driver::settings.quiet_progress = 1;
        crc16_build_table();
    }
    test::TempDir dir;
};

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
    ASSERT_EQ(bytes.size(), header.total_size());
    EXPECT_EQ(header.method(), "-lh0-");
    EXPECT_EQ(header.packed_size(), 0u);
    EXPECT_EQ(header.original_size(), 0u);
    EXPECT_EQ(header.crc(), 0);
    EXPECT_EQ(header.bytes[20], 0);  // level
    EXPECT_EQ(bytes[1], header_checksum(header));
}

TEST_F(Adding, CompressionThatDoesNotPayIsReStored) {
    const std::string content = "0123456789";
    test::write_file(dir / "src", content);
    test::set_mtime(dir / "src", 2001, 2, 3, 4, 5, 7);
    Stream source = open(dir / "src");
    Stream archive = open(dir / "arc", platform::OpenMode::create_read_write);
    MemberHeader header;
    make_header("SUB\\SRC", 0x21, header, source, "SRC");
    std::uint64_t position = write_header(archive, header);
    // The coder's output, as long as the file: it must leave no trace.
    for (int i = 0; i < 10; ++i) archive.put_byte(0xEE);
    checked.running_crc = 0x1234;
    finish_header(header, position, 10, source, archive);
    EXPECT_EQ(archive.tell(), header.total_size() + 10);
    archive.close();
    EXPECT_EQ(header.method(), "-lh0-");
    EXPECT_EQ(header.packed_size(), 10u);
    EXPECT_EQ(header.crc(), 0x1234);
    EXPECT_EQ(header.date(), test::dos_date(2001, 2, 3));
    EXPECT_EQ(header.time(), test::dos_time(4, 5, 6));
    EXPECT_EQ(header.attribute_word(), 0x21);
    auto bytes = test::read_bytes(dir / "arc");
    std::vector<std::uint8_t> expected(
        header.bytes.begin(), header.bytes.begin() + static_cast<long>(header.total_size()));
    expected.insert(expected.end(), content.begin(), content.end());
    EXPECT_EQ(bytes, expected);
}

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
    std::mt19937 rng(12345);
    auto base = fixture_archive({stored_member("SUB\\A.TXT", "hello"), stored_member("B", ""),
                                 stored_member(std::string(76, 'Q'), "data")});
    test::TempDir dir;
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes = base;
        if (round % 3 == 0) {
            bytes.resize(rng() % 300);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            if (!bytes.empty()) bytes[0] = static_cast<std::uint8_t>(rng() % 99);
        } else {
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e)
                bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
            if (round % 5 == 0) bytes.resize(rng() % bytes.size());
        }
        walk(bytes);
        if (round % 10 == 0) {
            test::write_bytes(dir / "x.lzh", bytes);
            auto r = test::run_hako({"l", "x"}, {.cwd = dir.path()});
            EXPECT_EQ(r.status, 0) << round;
            test::run_hako({"v", "x"}, {.cwd = dir.path()});
        }
    }
}

}  // namespace
}  // namespace hako::archive
