// lh1_alloc_test.cpp -- when the encoder's tables cannot be had it says so and writes nothing.
// A test of its own: it replaces the global allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "codec_helpers.h"

namespace {
// While set, every request of 64 KiB or more fails, as a full memory would.
bool refuse_large = false;
}  // namespace

void* operator new(std::size_t size) {
    if (refuse_large && size >= 65536) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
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

}  // namespace
}  // namespace hako::codec::test
