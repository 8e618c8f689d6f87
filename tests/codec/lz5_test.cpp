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

// Sound data never reaches the end of its input, so a byte asked for past it ends the member as
// damaged, whatever the packed size says; the byte itself reads as 0xFF.
TEST(Lz5Decode, PastTheEndTheByteIsFFAndTheMemberDamaged) {
    struct Case {
        const char* name;
        Bytes coded;
        Bytes restored;
    };
    // A flag byte 0xFF, then a literal 0xFF; a match whose second byte is missing:
    // i = 0x00 + 16 * 0xF0, length 18, from 3840: zeros.
    for (const Case& c : {Case{"flag byte", {}, {0xFF}},
                          Case{"second byte of a match", {0x00, 0x00}, Bytes(18, 0x00)}}) {
        Bytes out;
        MemorySource in(c.coded);
        {
            VectorSink sink(out);
            EXPECT_EQ(lz5_decode(in, sink, 100, UNBOUNDED), DecodeResult::damaged) << c.name;
        }
        EXPECT_EQ(out, c.restored) << c.name;
    }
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
                          Case{"packed size too small", spaces, 2, 18},
                          Case{"packed size past the end", spaces, UNBOUNDED, 4'000'000'000u}}) {
        CountingSource in(c.coded);
        CountingSink out;
        EXPECT_EQ(lz5_decode(in, out, c.claimed, c.packed), DecodeResult::damaged) << c.name;
        EXPECT_LE(in.taken(), std::min<std::size_t>(c.packed, c.coded.size())) << c.name;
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
    // Groups of eight matches of 18 spaces: 144 bytes each, past a mebibyte in all.
    Bytes coded;
    for (int group = 0; group < 8000; ++group) {
        coded.push_back(0x00);
        for (int item = 0; item < 8; ++item) coded.insert(coded.end(), {0x80, 0xFF});
    }
    MemorySource in(coded);
    CountingSink out;
    out.limit = 1 << 20;
    EXPECT_THROW(static_cast<void>(
                     lz5_decode(in, out, 0x80000005u, static_cast<std::uint32_t>(coded.size()))),
                 std::length_error);
    EXPECT_GT(out.count, out.limit);
}

}  // namespace
}  // namespace hako::codec::test
