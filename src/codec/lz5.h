// lz5.h -- method "-lz5-": plain LZSS with flag bytes over a 4,096-byte window (read only);
// doc/format.md, section 4.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"

namespace hako::codec {

// Restores `original_size` bytes into `out` and calls out.finish() at the end, also for an empty
// member. END_OF_INPUT reads as the byte 0xFF. Sound data never reads past its `packed_size`
// bytes nor past the end of `in`; a member that asks for more is stopped at once as damaged.
// Never gives no_memory.
[[nodiscard]] DecodeResult lz5_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                                      std::uint32_t packed_size);

}  // namespace hako::codec
