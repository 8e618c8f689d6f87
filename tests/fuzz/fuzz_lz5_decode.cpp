// fuzz_lz5_decode.cpp -- any input must decode as "-lz5-" to exactly its original size, or
// stop as damaged with no more than that.
#include "codec/lz5.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const hako::fuzz::FuzzInput input = hako::fuzz::split_input(data, size);
    hako::codec::MemorySource in(input.coded, input.piece);
    hako::fuzz::CheckingSink out(input.original_size);
    // The coded bytes are the whole member: past them it is damaged.
    out.check(hako::codec::lz5_decode(in, out, input.original_size,
                                      static_cast<std::uint32_t>(input.coded.size())));
    return 0;
}
