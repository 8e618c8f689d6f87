// lh1_alloc_test.cpp -- when a coder's tables cannot be had it says so and writes nothing, and
// the lh5 decoder takes the same memory whatever a member's sizes say. A test of its own: it
// replaces the global allocator.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

#include "codec/lh5.h"
#include "codec_helpers.h"

namespace {
// While set, every request of 64 KiB or more fails, as a full memory would.
bool refuse_large = false;
// Requests counted, and the largest, since last cleared.
std::size_t requests = 0;
std::size_t largest = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++requests;
    if (size > largest) largest = size;
    if (refuse_large && size >= 65536) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The decoders ask without exceptions; the same requests, so that a sanitizer's own version of
// this one does not pair with the free() below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace hako::codec::test {
namespace {

TEST(Lh1Encode, WithoutItsTablesGivesNothingAndWritesNothing) {
    const Bytes data(1000, 0x41);
    Lh1EncoderRun run;
    run.repeated.fill(0x33);
    MemorySource in(data);
    CountingSink out;
    refuse_large = true;
    const auto written = lh1_encode(run, in, out, static_cast<std::uint32_t>(data.size()));
    refuse_large = false;
    EXPECT_FALSE(written.has_value());
    out.finish();
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(run.repeated[0], 0x33);
    // With memory back it works as ever.
    EXPECT_EQ(lh1_encoded(data).size(), lh1_encoded(data, 7).size());
}

// One request of a fixed size per member, be it one byte or said to be 4 GiB; without it, nothing
// is read or written.
TEST(Lh5Decode, TakesItsStateOnceWhateverTheSizes) {
    const std::array<std::uint8_t, 7> one = {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00};
    std::size_t first = 0;
    for (const std::uint32_t size : {std::uint32_t{1}, UINT32_MAX}) {
        MemorySource in(one);
        CountingSink out;
        requests = largest = 0;
        const DecodeResult result = lh5_decode(in, out, size, UINT32_MAX, LH7_DICTIONARY_BITS);
        EXPECT_EQ(result, size == 1 ? DecodeResult::complete : DecodeResult::damaged);
        EXPECT_EQ(requests, 1u);
        if (first == 0) first = largest;
        EXPECT_EQ(largest, first);
        EXPECT_LT(largest, 512u << 10);
    }
    CountingSource in(one);
    CountingSink out;
    refuse_large = true;
    const DecodeResult result = lh5_decode(in, out, 1, 7, LH5_DICTIONARY_BITS);
    refuse_large = false;
    EXPECT_EQ(result, DecodeResult::no_memory);
    EXPECT_EQ(in.taken(), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.finishes, 0);
}

}  // namespace
}  // namespace hako::codec::test
