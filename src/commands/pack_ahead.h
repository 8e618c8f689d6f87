// pack_ahead.h -- files compressed on the other processors, ahead of the thread that writes.
//
// The main thread still opens, reads, reports and writes every member in order, exactly as on
// one processor; helpers only take the compressing off it. A reader thread reads the files
// (held in bounded memory; large ones are left to the main thread, which streams them) and
// works out the run state each one starts from, which depends only on the sizes and the last
// bytes of the ones before; worker threads compress them side by side. The largest files are
// read and started first, so that their long codings end by the time the main thread gets there.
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
    enum class SlotState { waiting, read, coded, left };
    struct Slot {
        SlotState state = SlotState::waiting;
        bool early = false;  // read before its turn, held in the early budget
        std::size_t cost = 0;
        std::unique_ptr<PackedAhead> data;  // from being read until released
    };

    void read_files();
    bool read_one(std::size_t index, std::optional<std::uint64_t> size, bool early,
                  const codec::Lh1EncoderRun& start, codec::Lh1EncoderRun* after);
    bool stopped();
    void code_files();

    std::vector<std::string> host_paths_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> to_code_;
    std::size_t reserved_ = 0;        // bytes held by slots read in order, not yet released
    std::size_t early_reserved_ = 0;  // the same for slots read before their turn
    std::size_t released_ = 0;        // sources before this one are in the archive
    codec::Lh1EncoderRun released_state_;
    bool stopping_ = false;
    std::atomic<bool> cancel_ = false;  // tells a coding under way to end its input
    std::vector<std::thread> threads_;
};

}  // namespace hako::commands
