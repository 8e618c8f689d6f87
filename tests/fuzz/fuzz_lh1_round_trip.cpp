// fuzz_lh1_round_trip.cpp -- any input encoded as "-lh1-" must decode to itself; the first byte
// sets the read piece, the rest is the member.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/lh1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> original(data + 1, size - 1);
    const auto original_size = static_cast<std::uint32_t>(original.size());
    std::vector<std::uint8_t> coded;
    std::vector<std::uint8_t> decoded;
    {
        hako::codec::Lh1EncoderRun run;
        hako::codec::MemorySource in(original, data[0]);
        hako::codec::VectorSink out(coded);
        const auto written = hako::codec::lh1_encode(run, in, out, original_size);
        out.finish();
        if (!written || *written != coded.size()) std::abort();
    }
    hako::codec::MemorySource in(coded, data[0]);
    hako::codec::VectorSink out(decoded);
    // Sound data stays within its packed size and the look-ahead allowed past it.
    const auto result =
        hako::codec::lh1_decode(in, out, original_size, static_cast<std::uint32_t>(coded.size()));
    if (result != hako::codec::DecodeResult::complete || decoded.size() != original.size() ||
        !std::equal(decoded.begin(), decoded.end(), original.begin()))
        std::abort();
    return 0;
}
