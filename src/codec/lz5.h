// lz5.h -- method "-lz5-": plain LZSS with flag bytes over a 4,096-byte window (read only).
#pragma once

#include <cstdint>

#include "codec/byte_io.h"

namespace hako::codec {

// Restores exactly `original_size` bytes into `out` and calls out.finish() at the end, also for
// an empty member. END_OF_INPUT reads as the byte 0xFF; any input ends.
void lz5_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size);

}  // namespace hako::codec
