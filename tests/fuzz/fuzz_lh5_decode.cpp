// fuzz_lh5_decode.cpp -- any input must decode as each of "-lh4-" to "-lh7-" to exactly its
// original size, or stop as damaged with no more than that.
#include "codec/lh5.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const hako::fuzz::FuzzInput input = hako::fuzz::split_input(data, size);
    for (const unsigned bits :
         {hako::codec::LH4_DICTIONARY_BITS, hako::codec::LH5_DICTIONARY_BITS,
          hako::codec::LH6_DICTIONARY_BITS, hako::codec::LH7_DICTIONARY_BITS}) {
        hako::codec::MemorySource in(input.coded, input.piece);
        hako::fuzz::CheckingSink out(input.original_size);
        // The coded bytes are the whole member: past them it is damaged.
        out.check(hako::codec::lh5_decode(in, out, input.original_size,
                                          static_cast<std::uint32_t>(input.coded.size()), bits));
    }
    return 0;
}
