// tuning.h -- the sizes and times that the work on many processors is tuned by, each with the
// measurement behind it (the folder of /usr/share/doc, 4,852 files of 125 MB, on 15 processors).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hako::commands {

// How often the main thread, waiting for a helper, looks for a break: a Ctrl-C is seen within
// this, and a wait rarely lasts as long (a member of 4 MiB decodes in about 20 ms).
inline constexpr std::chrono::milliseconds BREAK_POLL{20};
// The feeder, waiting for memory, is woken once what is held and its job leave this share of the
// budget free: woken for every member given back, it took 1,665 futex calls of the main thread
// for the doc folder, against 138 so.
inline constexpr std::size_t FEEDER_WAKE_FRACTION = 8;

// ---- Extraction, testing and printing

// Members of at most these sizes are decoded by the pool; larger ones are decoded as they are
// read, on the main thread, in bounded memory. Every member of the doc folder but three is below
// them.
inline constexpr std::size_t DECODED_PACKED_LIMIT = 4u << 20;
inline constexpr std::uint32_t DECODED_ORIGINAL_LIMIT = 16u << 20;
// What the members read and decoded ahead hold at most, their packed and restored bytes: the doc
// extraction peaks at 36 MB on 15 processors, its test at 33 MB.
inline constexpr std::size_t DECODE_BUDGET = 32u << 20;
// What each member walked ahead costs beside its bytes, so that an archive of very many tiny
// members is not walked whole ahead of the main thread (at most 8,192 of them in the budget).
inline constexpr std::size_t MEMBER_OVERHEAD = 4096;

}  // namespace hako::commands
