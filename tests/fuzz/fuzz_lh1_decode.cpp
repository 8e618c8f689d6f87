// fuzz_lh1_decode.cpp -- any input must decode as "-lh1-" to exactly its original size.
#include "codec/lh1.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const hako::fuzz::FuzzInput input = hako::fuzz::split_input(data, size);
    hako::codec::MemorySource in(input.coded, input.piece);
    hako::fuzz::CheckingSink out(input.original_size);
    hako::codec::lh1_decode(in, out, input.original_size);
    out.check();
    return 0;
}
