// lh1.h -- method "-lh1-": LZSS over a 4,096-byte window with adaptive Huffman coding;
// doc/format.md, section 3, describes the stream and the bits read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/byte_io.h"

namespace hako::codec {

// Restores `original_size` bytes into `out` (never more, even from damaged data, whose damage
// then shows in the CRC), reading the coded bits of a member of `packed_size` bytes from `in`,
// and calls out.finish() at the end, also for an empty member. Reads past the end of `in` give
// filler bytes. Sound data needs at most two bytes past its packed size (the reader's two-byte
// loads), and past the end of `in` no more than those two; a member that asks for more is
// stopped at once as damaged, so a small member that claims a huge size costs no more than its
// bytes. Whenever bytes go to `out`, the bytes they were restored from have been taken from
// `in` (and no more than the reader had loaded). The decoder's state is taken from the heap.
[[nodiscard]] DecodeResult lh1_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                                      std::uint32_t packed_size);
// lh1_decode hands its bytes to out.write in runs of exactly this many, the last one shorter.
inline constexpr std::size_t LH1_OUTPUT_RUN = 65536;

// What one run of the program carries from one member's encoding to the next: the window's 59
// repeated bytes (positions 4096..4154), zero at the start of a run. A default-constructed
// value is a fresh run's state, so results never depend on what ran before in a test.
struct Lh1EncoderRun {
    std::array<std::uint8_t, 59> repeated{};
};

// The run state that encoding `member` from `run` leaves, without encoding it: ring position j
// (j < 59) last receives source byte 60 + j + 4096 m, the largest such index the member has, and
// keeps what the run held when it has none. So members can be encoded side by side, each
// starting from the state its predecessors leave.
Lh1EncoderRun lh1_run_after(const Lh1EncoderRun& run, std::span<const std::uint8_t> member);
// How many of a member's last bytes the run state it leaves can come from: one ring.
inline constexpr std::size_t RUN_STATE_TAIL = 4096;
// A member of at most this many bytes leaves the run state as it found it.
inline constexpr std::size_t RUN_STATE_UNTOUCHED = 60;
// The same from the member's size and its last min(size, RUN_STATE_TAIL) bytes alone, which hold
// every byte the state takes: the state of a run can be worked out without holding whole members.
Lh1EncoderRun lh1_run_after(const Lh1EncoderRun& run, std::uint64_t size,
                            std::span<const std::uint8_t> tail);

// Encodes `in` until its END_OF_INPUT into `out`. `original_size` is only tested for zero (then
// nothing is read, written or allocated). Returns the number of bytes written, or nothing when
// the 64 KiB bucket table cannot be had (the caller raises the error; nothing was written).
std::optional<std::uint32_t> lh1_encode(Lh1EncoderRun& run, ByteSource& in, ByteSink& out,
                                        std::uint32_t original_size);

}  // namespace hako::codec
