// decode_ahead.h -- members of E, T and P decoded on the other processors, ahead of the thread
// that restores them.
//
// The main thread still reads every member's packed data through the archive stream, makes
// every call of the host in the order of one processor and prints every line; helpers only take
// the decoding off it. A reader thread walks the headers ahead through its own reads (held in
// bounded memory; members too large for it are left to the main thread, which streams them) and
// workers decode the members side by side: for T into a sink that keeps the CRC alone, for E and
// P into one that keeps the member's bytes and notes where the member stream would write them.
// The main thread takes a worker's output only while the bytes it reads itself are the ones
// that were decoded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/member_header.h"
#include "archive/streams.h"
#include "codec/byte_io.h"

namespace hako::commands {

// What the member stream does with a member's bytes: T only counts them; E and P write them.
enum class AheadOutput { crc_only, held };

// One write of the member stream: `first` bytes gathered in its buffer and `more` taken from a
// long run where it lay, in one call, right after progress step `after_steps` (counted from 1).
struct HeldWrite {
    std::size_t after_steps = 0;
    std::size_t first = 0;
    std::size_t more = 0;
};

// A member's packed bytes as the reader found them, and how decoding them went.
struct DecodedAhead {
    std::uint64_t data_start = 0;
    int method = -1;
    std::uint32_t packed_size = 0;
    std::uint32_t original_size = 0;
    // The packed bytes and the look-ahead that decoding may take past them, or fewer where the
    // file ended; `cut` when the file may go on beyond them.
    std::vector<std::uint8_t> packed;
    bool cut = false;

    bool decoded = false;  // the rest holds
    codec::DecodeResult result = codec::DecodeResult::complete;
    std::uint16_t crc = 0;
    // The packed bytes taken when each progress step came, how many were taken in all, and, when
    // the decoder met the end of its input, how many steps had come before.
    std::vector<std::uint64_t> steps;
    std::uint64_t taken = 0;
    bool ended = false;
    std::size_t steps_before_end = 0;
    // For held output: room for the member's original size, the bytes restored into it, and
    // the member stream's writes of them, in order.
    bool held = false;
    std::unique_ptr<std::uint8_t[]> output;
    std::size_t restored = 0;
    std::vector<HeldWrite> writes;
    // What the last block left for the member stream's flush: the last bytes restored.
    std::size_t left_buffered = 0;
};

class DecodeAhead {
  public:
    // Members whose packed bytes and original size are at most these are decoded ahead; what is
    // held stays within BUDGET bytes, but for the one member the main thread waits for.
    static constexpr std::size_t PACKED_LIMIT = 4u << 20;
    static constexpr std::uint32_t ORIGINAL_LIMIT = 16u << 20;
    static constexpr std::size_t BUDGET = 32u << 20;
    // The reader walks at most this many headers past the caller, whatever their sizes, so that
    // an archive of very many small members is not held whole.
    static constexpr std::size_t MEMBERS_AHEAD = 8192;

    // Starts the helpers over the archive at `host_path` from the header at `first_header`, when
    // more than one processor may be used; otherwise nothing is done ahead.
    DecodeAhead(const std::string& host_path, std::uint64_t first_header, AheadOutput output);
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The member of header `index` (counted from the first, taken in order) decoded ahead from
    // what the reader took for `header` at `data_start`; waits for the worker decoding it.
    // Nothing when it is left to the caller, also when no worker has begun it yet. When the
    // reader's walk and the caller's part, the helpers stop. The member is the caller's until it
    // releases it.
    DecodedAhead* take(std::size_t index, std::uint64_t data_start,
                       const archive::MemberHeader& header);
    // The caller is past header `index`: what is held for it and before goes back.
    void release(std::size_t index);
    // Stops and joins the helpers at once. A fatal error calls this before its clean-up.
    void stop();

  private:
    enum class SlotState { queued, decoding, done, left };
    struct Slot {
        SlotState state = SlotState::left;
        bool released = false;
        std::size_t cost = 0;
        std::unique_ptr<DecodedAhead> data;
    };

    void read_members(std::string host_path, std::uint64_t offset);
    void decode_members();
    // Lets go of what a slot holds: it is freed by the reader, off the main thread, and its
    // cost stays reserved until then.
    void drop(Slot& slot);
    // Whether the reader, waiting for room, finds enough once what was let go of is freed: room
    // for its member and an eighth of the budget more, so that it is not woken for every member
    // given back.
    bool room_for_reader() const;
    // The reader frees what was let go of, the lock let go meanwhile.
    void free_spent(std::unique_lock<std::mutex>& lock);
    Slot& slot_at(std::size_t index) { return slots_[index - first_]; }
    std::size_t walked() const { return first_ + slots_.size(); }
    // Lets go of the released slots at the front, but for one a worker still decodes.
    void trim();

    AheadOutput output_;
    std::deque<Slot> slots_;  // grows at the back, leaves at the front: references stay valid
    std::size_t first_ = 0;   // the index of the header of slots_.front()
    bool walk_ended_ = false;
    std::mutex mutex_;
    std::condition_variable work_;  // for the workers: a member to decode
    std::condition_variable done_;  // for the main thread: a member decoded or left
    std::condition_variable room_;  // for the reader: memory given back
    std::deque<std::size_t> to_decode_;
    std::size_t reserved_ = 0;
    std::vector<std::unique_ptr<DecodedAhead>> spent_;
    std::size_t spent_cost_ = 0;
    std::size_t reader_room_ = 0;  // the cost of the member the reader waits to hold, or 0
    std::size_t released_ = 0;     // headers before this one are behind the caller
    // What the main thread and the reader wait for, so that nothing else wakes them.
    std::size_t taking_ = SIZE_MAX;
    bool reader_waits_ = false;
    bool stopping_ = false;
    std::atomic<bool> cancel_ = false;
    std::vector<std::thread> threads_;
};

// Restores the member whose data the archive stream holds next into the member stream `out`, as
// lh1_decode or lz5_decode into a MemberOutput would, with the same calls of the host in the
// same order, the same bytes written, and the same running CRC, progress marks and bytes left
// for the flush; uses `ahead` (decoded for `out`'s kind of output) while the stream gives exactly
// the bytes it was decoded from. Its held bytes serve as room for decoding here where they part.
codec::DecodeResult restore_ahead(int method, std::uint32_t original_size,
                                  std::uint32_t packed_size, archive::Stream& archive,
                                  archive::Stream& out, DecodedAhead& ahead);

}  // namespace hako::commands
