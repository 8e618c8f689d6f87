// lz5_test.cpp -- the "-lz5-" decoder: flag groups, absolute positions, cut final matches.
#include <gtest/gtest.h>

#include <vector>

#include "codec_helpers.h"

namespace hako::codec::test {
namespace {

TEST(Lz5Decode, KnownSequences) {
    struct Case {
        const char* name;
        Bytes coded;
        Bytes original;
    };
    Bytes ascending;
    for (int i = 0; i < 18; ++i) ascending.push_back(static_cast<std::uint8_t>(i));
    Bytes zeros_then_ones(13, 0x00);
    zeros_then_ones.insert(zeros_then_ones.end(), 5, 0x01);
    Bytes nine_literals = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 9};
    const std::vector<Case> cases = {
        {"literal_then_overlap", {0x01, 0x41, 0xEE, 0xF0}, Bytes(4, 0x41)},
        {"spaces", {0x00, 0x80, 0xFF}, Bytes(18, 0x20)},
        {"ascending", {0x00, 0x00, 0xDF}, ascending},
        {"thirteen_fold", {0x00, 0x00, 0x0F}, zeros_then_ones},
        {"two_flag_bytes", nine_literals, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Flag bit 0 is the first item: literal, match (window 4078 on: "a" three times), literal.
        {"flag_bit_order", {0x05, 'a', 0xEE, 0xF0, 'b'}, {'a', 'a', 'a', 'a', 'b'}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lz5_decoded(c.coded, static_cast<std::uint32_t>(c.original.size())), c.original)
            << c.name;
}

TEST(Lz5Decode, EmptyMemberReadsNothing) {
    const Bytes data = {0x01, 0x41};
    CountingSource in(data);
    CountingSink out;
    EXPECT_EQ(lz5_decode(in, out, 0, 2), DecodeResult::complete);
    EXPECT_EQ(in.taken(), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.finishes, 1);
}

TEST(Lz5Decode, PastTheEndEveryByteIsFF) {
    // A flag byte 0xFF, then literals 0xFF.
    EXPECT_EQ(lz5_decoded({}, 3, UNBOUNDED), Bytes(3, 0xFF));
    // A match whose second byte is missing: i = 0x00 + 16 * 0xF0, length 18, from 3840: zeros.
    EXPECT_EQ(lz5_decoded(Bytes{0x00, 0x00}, 18, UNBOUNDED), Bytes(18, 0x00));
}

// Sound data reads no byte past its packed size; a member that asks for one is stopped there.
TEST(Lz5Decode, DataThatRunsOutIsStoppedAsDamaged) {
    const Bytes spaces = {0x00, 0x80, 0xFF};
    Bytes after = spaces;
    after.resize(100'000, 0x55);
    struct Case {
        const char* name;
        Bytes coded;
        std::uint32_t packed;
        std::uint32_t claimed;
    };
    for (const Case& c : {Case{"nothing at all", {}, 0, 100'000'000},
                          Case{"eighteen bytes claiming more", spaces, 3, 4'000'000'000u},
                          Case{"other members after it", after, 3, 4'000'000'000u},
                          Case{"packed size too small", spaces, 2, 18}}) {
        CountingSource in(c.coded);
        CountingSink out;
        EXPECT_EQ(lz5_decode(in, out, c.claimed, c.packed), DecodeResult::damaged) << c.name;
        EXPECT_LE(in.taken(), c.packed) << c.name;
        EXPECT_LE(out.count, 36u) << c.name;
        EXPECT_EQ(out.finishes, 1) << c.name;
    }
}

TEST(Lz5Decode, FinalMatchIsCutAtTheOriginalSize) {
    const Bytes coded = {0x00, 0x80, 0xFF};
    MemorySource in(coded);
    CountingSink out;
    EXPECT_EQ(lz5_decode(in, out, 5, 3), DecodeResult::complete);
    EXPECT_EQ(out.count, 5u);
    EXPECT_EQ(out.finishes, 1);
    EXPECT_EQ(lz5_decoded(coded, 5), Bytes(5, 0x20));
}

TEST(Lz5Decode, SizesPastTwoGibibytesKeepDecoding) {
    const Bytes coded = {0x00, 0x80, 0xFF};
    MemorySource in(coded);
    CountingSink out;
    out.limit = 1 << 20;
    EXPECT_THROW(static_cast<void>(lz5_decode(in, out, 0x80000005u, UNBOUNDED)), std::length_error);
    EXPECT_GT(out.count, out.limit);
}

}  // namespace
}  // namespace hako::codec::test
