// pack_ahead.h -- files compressed on the other processors, ahead of the thread that writes.
//
// The main thread still opens, reads, reports and writes every member in order, exactly as on
// one processor; helpers only take the compressing off it. A reader thread reads the files
// (held in bounded memory; large ones are left to the main thread, which streams them) and
// works out the run state each one starts from, which depends only on the sizes and the last
// bytes of the ones before; worker threads compress them side by side. The largest files are
// read and started first, so that their long codings end by the time the main thread gets there.
// Files too small to be worth handing over are the main thread's alone: the helpers only read
// the ends of those whose bytes reach the run state, and nobody waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/lh1.h"
#include "commands/gather.h"

namespace hako::commands {

// A file's bytes and their "-lh1-" data, coded from `start`, leaving `after`. marks[b]: how much
// of the data the coder had put out when it asked for byte b * BLOCK, so that the data can go
// out between the reads of the file just as the coder would have let it.
struct PackedAhead {
    static constexpr std::size_t BLOCK = 4096;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> coded;
    std::vector<std::uint32_t> marks;
    codec::Lh1EncoderRun start;
    codec::Lh1EncoderRun after;
};

class PackAhead {
  public:
    // Files of at most this size are compressed ahead. What is read in order and its coding stay
    // within BUDGET bytes, but for the one file the main thread waits for; files of at least
    // EARLY_SIZE read ahead of their turn stay within EARLY_BUDGET besides.
    static constexpr std::size_t MEMBER_LIMIT = 16u << 20;
    static constexpr std::size_t BUDGET = 32u << 20;
    static constexpr std::size_t EARLY_SIZE = 1u << 20;
    static constexpr std::size_t EARLY_BUDGET = 20u << 20;
    // Files found at most this size are coded by the main thread: handing one to a worker and
    // taking its coding back costs more than coding it there.
    static constexpr std::size_t SMALL_SIZE = 2048;
    // Large files are read before their turn only this many files ahead of it, which bounds the
    // run states worked out for the files between.
    static constexpr std::size_t EARLY_REACH = 1u << 15;

    // Starts the helpers for the sources, in their order, from the run state `run`, when more
    // than one processor may be used; otherwise nothing is done ahead.
    PackAhead(const SourceList& sources, const codec::Lh1EncoderRun& run);
    ~PackAhead();
    PackAhead(const PackAhead&) = delete;
    PackAhead& operator=(const PackAhead&) = delete;

    // Source `index` (taken in order) coded from `run`, when it is or will be done ahead;
    // waits for it. Nothing when it is left to the caller. Once the states part (a file changed
    // under the run), the helpers stop and every later source is left to the caller.
    const PackedAhead* take(std::size_t index, const codec::Lh1EncoderRun& run);
    // Source `index` is in the archive and left the run state `after`: its memory goes back.
    void release(std::size_t index, const codec::Lh1EncoderRun& after);
    // Stops and joins the helpers at once (a coding under way is cut short and dropped). A fatal
    // error calls this before its clean-up.
    void stop();

  private:
    enum class SlotState : std::uint8_t { waiting, read, coded, left };
    struct Slot {
        SlotState state = SlotState::waiting;
        bool early = false;  // read before its turn, held in the early budget
        std::uint32_t cost = 0;
        std::unique_ptr<PackedAhead> data;  // from being read until released
    };
    // A source the reader looks at: one to code ahead, or one whose end goes into the run state
    // of those after it. The others (at most 60 bytes when found) leave the state as it was.
    struct Source {
        std::uint64_t size = 0;   // when found
        std::uint32_t index = 0;  // among all the sources
        std::uint32_t path = 0;   // its host path in paths_, ended by a NUL
    };
    static bool coded_ahead(const Source& source) {
        return source.size > SMALL_SIZE && source.size <= MEMBER_LIMIT;
    }
    // The position in sources_ of source `index` when it is coded ahead.
    std::optional<std::size_t> position_of(std::size_t index) const;
    std::string host_path_of(std::size_t at) const;

    void read_files();
    bool read_one(std::size_t at, bool early, const codec::Lh1EncoderRun& start,
                  codec::Lh1EncoderRun* after);
    bool stopped();
    void code_files();

    std::vector<Source> sources_;
    std::string paths_;
    std::vector<Slot> slots_;  // by position in sources_
    std::mutex mutex_;
    // One condition per waiter, so that a change wakes only the thread it concerns.
    std::condition_variable work_;   // the workers: a file to code, or the stop
    std::condition_variable ready_;  // the main thread: its file coded or left
    std::condition_variable room_;   // the reader: room freed, or the main thread past a file
    std::deque<std::size_t> to_code_;
    std::size_t reserved_ = 0;        // bytes held by slots read in order, not yet released
    std::size_t early_reserved_ = 0;  // the same for slots read before their turn
    std::size_t released_ = 0;        // sources before this one are in the archive
    // What the main thread and the reader wait for, so that nothing else wakes them: the slot
    // the main thread takes, and the source the reader needs it past.
    std::size_t taking_ = SIZE_MAX;
    std::size_t awaited_ = SIZE_MAX;
    codec::Lh1EncoderRun released_state_;
    bool stopping_ = false;
    std::atomic<bool> cancel_ = false;  // tells a coding under way to end its input
    std::vector<std::thread> threads_;
};

}  // namespace hako::commands
