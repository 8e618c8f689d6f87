// tuning.h -- the sizes and times that the work on many processors is tuned by, each with the
// measurement behind it (the folder of /usr/share/doc, 4,852 files of 125 MB, on 15 processors).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hako::commands {

// How often the main thread, waiting for a helper, looks for a break: a Ctrl-C is seen within
// this. Waits are few (packing the doc folder, 135 of 2,877 takes wait at all), so the polls
// cost nothing that shows.
inline constexpr std::chrono::milliseconds BREAK_POLL{20};
// The feeder, waiting for memory, is woken once what is held and its job leave this share of the
// budget free: woken for every member given back, the reader of the doc extraction took 1,665
// futex calls of the main thread, against 138 so (measured before the pool).
inline constexpr std::size_t FEEDER_WAKE_FRACTION = 8;

// ---- Extraction, testing and printing

// Members of at most these sizes are decoded by the pool; larger ones are decoded as they are
// read, on the main thread, in bounded memory. Every member of the doc folder is within them
// (the largest restores 8.4 MB).
inline constexpr std::size_t DECODED_PACKED_LIMIT = 4u << 20;
inline constexpr std::uint32_t DECODED_ORIGINAL_LIMIT = 16u << 20;
// Stored members are copied by the pool too, so that a small one does not end the run of small
// members gathered into a job (testing 100,000 small files: 206 ms against 112 ms so). One that
// is only checked (T) is copied only up to this size; a larger one is checked as the main thread
// reads it, with no copy: copying them all took the doc folder's test from 60 ms to 81 ms.
inline constexpr std::uint32_t CHECKED_STORED_LIMIT = 2048;
// What the members read and decoded ahead hold at most, their packed and restored bytes (T keeps
// none of the latter): the doc extraction peaks at 37 MB on 15 processors, its test at 23 MB.
inline constexpr std::size_t DECODE_BUDGET = 32u << 20;
// Small members, and small files, follow each other into one job until their bytes and
// overheads reach this: with one job for each of the 100,000 small members of a folder, testing
// it took 1,240 ms on 15 processors against 1,120 ms on one (waking a worker cost more than
// decoding a member); so, 412 ms. Packing the folder: 2.68 s on one, 1.12 s so.
inline constexpr std::size_t ITEMS_PER_JOB_COST = 256u << 10;
// The feeder reads the archive this much at a time: reading each header and each member's bytes
// where they lie, two or three reads for each small member, testing a folder of 100,000 of them
// took 1,380 ms against 1,240 ms so.
inline constexpr std::size_t FEEDER_WINDOW = 256u << 10;
// What each member walked ahead costs beside its bytes, so that an archive of very many tiny
// members is not walked whole ahead of the main thread (at most 8,192 of them in the budget).
inline constexpr std::size_t MEMBER_OVERHEAD = 4096;

// E: members restored whole are written by the workers into files without names, which the
// main thread then only names: extracting 100,000 small files took 3.3 s so against 1.85 s
// (tar xzf: 2.7 s). Each such file holds a descriptor until the main thread is past it: at most
// FILES_AHEAD are walked ahead (fewer where the host allows fewer open files), FILES_PER_JOB to
// a job. The doc folder extracts in 0.29 s with 256 ahead, 0.23 s with 1,024 (0.22 s with
// 4,096), against 0.28 s without writing ahead.
inline constexpr std::size_t FILES_AHEAD = 1024;
inline constexpr std::size_t FILES_PER_JOB = 32;
// A file written ahead that goes unused (a member not selected, a place taken, a question
// answered no) was written for nothing: once UNUSED_FILES_SPARED of them and one for every
// UNUSED_FILES_SHARE used have gone unused, no more are written, so that an extraction over
// files that stand there already costs hardly more than on one processor.
inline constexpr std::size_t UNUSED_FILES_SPARED = 64;
inline constexpr std::size_t UNUSED_FILES_SHARE = 4;

// ---- Adding

// Files of at most CODED_SIZE_LIMIT bytes are coded by the pool, those of at most
// CODED_SMALL_SIZE many to a job; larger ones are coded on the main thread as they are read, in
// bounded memory.
inline constexpr std::size_t CODED_SMALL_SIZE = 2048;
inline constexpr std::size_t CODED_SIZE_LIMIT = 16u << 20;
// What the files read ahead and their codings hold at most, and of that what files coded
// before their turn may take: the rest is kept for the files in their turn, which the main
// thread waits for. With all of it open to them, the doc folder's four largest files took it
// whole and the files in turn came one at a time (0.96 s against 0.55 s).
inline constexpr std::size_t PACK_BUDGET = 52u << 20;
inline constexpr std::size_t EARLY_BUDGET = 20u << 20;
// Files of at least EARLY_SIZE are read and coded before their turn, the largest first, when
// they are at most EARLY_REACH files ahead of the one in turn (which bounds the run states
// worked out for the files between): coded in their turn, the doc folder packs in 0.93 s
// against 0.62 s.
inline constexpr std::size_t EARLY_SIZE = 1u << 20;
inline constexpr std::size_t EARLY_REACH = 1u << 15;
// A worker hands a file to the coder this many bytes at a time, looking between them whether
// the pool stops.
inline constexpr std::size_t CODED_PIECE = 64u << 10;

}  // namespace hako::commands
