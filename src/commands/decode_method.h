// decode_method.h -- the one choice of a decoder by a member's method, for every command that
// restores members and for the decoding done on the other processors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_io.h"
#include "codec/lh1.h"

namespace hako::commands {

// Whether hako restores the method (its index in archive::METHODS) with a decoder.
bool is_coded_method(int method);

// Restores a member of a coded method from `in` into `out`. REQUIRES: is_coded_method(method).
codec::DecodeResult decode_method(int method, codec::ByteSource& in, codec::ByteSink& out,
                                  std::uint32_t original_size, std::uint32_t packed_size);

// What the pool restored goes to the member stream in runs of this many bytes (the last one
// shorter), as the decoders hand theirs over (or put them a byte at a time): the member stream
// writes the same blocks after the same progress marks either way.
inline constexpr std::size_t DECODED_RUN = codec::LH1_OUTPUT_RUN;

}  // namespace hako::commands
