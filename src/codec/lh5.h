// lh5.h -- methods "-lh4-" to "-lh7-": LZSS with static Huffman codes sent in blocks (read only);
// doc/format.md, section 7.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"

namespace hako::codec {

// The dictionary of each method, as a power of two: what lh5_decode's `dictionary_bits` takes.
inline constexpr unsigned LH4_DICTIONARY_BITS = 12;
inline constexpr unsigned LH5_DICTIONARY_BITS = 13;
inline constexpr unsigned LH6_DICTIONARY_BITS = 15;
inline constexpr unsigned LH7_DICTIONARY_BITS = 16;

// Restores `original_size` bytes into `out` (never more) from a member of `packed_size` bytes
// read from `in`, and calls out.finish() at the end, also for an empty member (which reads
// nothing). `dictionary_bits`: 12 for -lh4-, 13 for -lh5-, 15 for -lh6-, 16 for -lh7-; any other
// value reads nothing and gives damaged.
//
// Strict: a stream that breaks a rule of the format (a table that is not a complete code or
// whose counts, values or lengths are out of range, a zero run past the table's count, a block
// of no symbols, a copy from farther than the dictionary or past the original size, a bit needed
// beyond the packed size or the end of `in`) stops at once as damaged. A copy from before the
// first byte reads spaces, as the methods' writers assume; the CRC judges it.
//
// Never takes a byte from `in` beyond the member's packed size, and whenever bytes go to `out`
// the bytes they were restored from have been taken from `in`. The state (a 64 KiB history, the
// output block and the tables, about 340 KiB) is taken from the heap once per call, whatever the
// sizes say; no_memory when it cannot be had, before anything is read or written.
[[nodiscard]] DecodeResult lh5_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                                      std::uint32_t packed_size, unsigned dictionary_bits);

}  // namespace hako::codec
