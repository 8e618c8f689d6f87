// decode_ahead.cpp -- the reader and the workers that decode members ahead of the main thread,
// and the main thread's check that it read what they decoded.
#include "commands/decode_ahead.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/decode_method.h"
#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// Sound data and the decoders' guards take at most this many bytes past the packed size.
constexpr std::size_t LOOK_AHEAD = 2;
constexpr std::size_t PIECE = 65536;

// The member stream's accounting without its file, as MemberOutput does it: each 4,096-byte
// block is one progress step and feeds the CRC (a long run is taken block by block where it
// lies), and what the last block holds stays for the flush. Without room (T) each block is
// dropped once counted. With room for the member's bytes (E and P) they are kept whole, and the
// stream's writes are told as they would come: when its buffer of sixteen blocks is full, and at
// a long run, with what the buffer held, in one call.
class BlockSink final : public codec::ByteSink {
  public:
    using StepHook = std::function<void()>;
    using WriteHook =
        std::function<void(std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;

    explicit BlockSink(StepHook on_step) : on_step_(std::move(on_step)) {
        base_ = window_.data();
        room_end_ = base_ + BLOCK;
        start_over(base_);
    }
    BlockSink(std::span<std::uint8_t> room, StepHook on_step, WriteHook on_write)
        : on_step_(std::move(on_step)), on_write_(std::move(on_write)) {
        base_ = room.data();
        room_end_ = base_ + room.size();
        held_ = true;
        start_over(base_);
    }

    void write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() < 2 * BLOCK || (held_ && bytes.size() > room_left())) {
            copy_to_window(bytes);
            return;
        }
        const std::size_t head = static_cast<std::size_t>(end_ - next_);
        std::memcpy(next_, bytes.data(), head);
        next_ = end_;
        block({block_start_, next_});
        bytes = bytes.subspan(head);
        const std::size_t whole = bytes.size() / BLOCK * BLOCK;
        if (held_) {
            std::memcpy(next_, bytes.data(), whole);
            for (std::size_t at = 0; at < whole; at += BLOCK) block({next_ + at, BLOCK});
            on_write_({unwritten_, next_}, {next_, whole});
            start_over(next_ + whole);
        } else {
            for (std::size_t at = 0; at < whole; at += BLOCK) block(bytes.subspan(at, BLOCK));
            start_over(base_);
        }
        copy_to_window(bytes.subspan(whole));
    }

    void finish() override {
        block({block_start_, next_});
        if (!overflowed_) {
            left_buffered_ = static_cast<std::size_t>(next_ - (held_ ? unwritten_ : base_));
            restored_ = static_cast<std::size_t>(next_ - base_);
        }
        next_ = end_;
    }

    std::uint16_t crc() const { return crc_; }
    std::size_t left_buffered() const { return left_buffered_; }
    // Of the room: how many bytes were restored into it, and whether more than it holds came.
    std::size_t restored() const { return restored_; }
    bool overflowed() const { return overflowed_; }

  private:
    static constexpr std::size_t BLOCK = archive::STREAM_BUFFER_SIZE;

    void drain() override {
        if (held_ && (overflowed_ || next_ == room_end_)) {
            // More bytes than the member has: no decoder gives them; they are not kept.
            overflowed_ = true;
            next_ = block_start_ = window_.data();
            end_ = next_ + BLOCK;
            return;
        }
        block({block_start_, next_});
        if (!held_) {
            start_over(base_);
        } else if (static_cast<std::size_t>(next_ - unwritten_) == archive::WRITE_BUFFER_SIZE) {
            on_write_({unwritten_, next_}, {});
            start_over(next_);
        } else {
            open_block();
        }
    }
    std::size_t room_left() const { return static_cast<std::size_t>(room_end_ - next_); }
    // The stream's buffer is empty from `at`.
    void start_over(std::uint8_t* at) {
        next_ = unwritten_ = at;
        open_block();
    }
    void open_block() {
        block_start_ = next_;
        end_ = next_ + std::min(BLOCK, room_left());
    }
    void block(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        on_step_();
        crc_ = archive::crc16_of(crc_, bytes);
    }

    StepHook on_step_;
    WriteHook on_write_;
    std::array<std::uint8_t, BLOCK> window_;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* room_end_ = nullptr;
    std::uint8_t* unwritten_ = nullptr;  // the first byte not yet written, where the buffer starts
    std::uint8_t* block_start_ = nullptr;
    bool held_ = false;
    bool overflowed_ = false;
    std::uint16_t crc_ = 0;
    std::size_t left_buffered_ = 0;
    std::size_t restored_ = 0;
};

// A worker's input: the bytes the reader took, a piece at a time, ending early when the run
// stops; it knows how many the decoder has taken and whether it asked past them.
class HeldSource final : public codec::ByteSource {
  public:
    HeldSource(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancel)
        : bytes_(bytes), cancel_(cancel) {}

    std::uint64_t taken() const { return offset_ - static_cast<std::size_t>(end_ - next_); }
    bool ended() const { return ended_; }
    bool cancelled() const { return cancelled_; }
    std::function<void()> on_end;

  private:
    bool refill() override {
        if (cancel_.load(std::memory_order_relaxed)) cancelled_ = true;
        if (offset_ >= bytes_.size() || cancelled_) {
            if (!ended_ && on_end) on_end();
            ended_ = true;
            return false;
        }
        const std::size_t n = std::min(bytes_.size() - offset_, PIECE);
        next_ = bytes_.data() + offset_;
        end_ = next_ + n;
        offset_ += n;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    const std::atomic<bool>& cancel_;
    std::size_t offset_ = 0;
    bool ended_ = false;
    bool cancelled_ = false;
};

void decode_held(DecodedAhead& member, AheadOutput output, const std::atomic<bool>& cancel) {
    HeldSource in(member.packed, cancel);
    in.on_end = [&] { member.steps_before_end = member.steps.size(); };
    const auto on_step = [&] { member.steps.push_back(in.taken()); };
    std::optional<BlockSink> out;
    member.held = output == AheadOutput::held;
    if (member.held) {
        member.output = std::make_unique_for_overwrite<std::uint8_t[]>(member.original_size);
        out.emplace(std::span(member.output.get(), member.original_size), on_step,
                    [&](std::span<const std::uint8_t> first, std::span<const std::uint8_t> more) {
                        member.writes.push_back({member.steps.size(), first.size(), more.size()});
                    });
    } else {
        out.emplace(on_step);
    }
    member.result =
        decode_method(member.method, in, *out, member.original_size, member.packed_size);
    member.taken = in.taken();
    member.ended = in.ended();
    member.crc = out->crc();
    member.left_buffered = out->left_buffered();
    member.restored = out->restored();
    // An end that was only where the reader stopped, or the run's, says nothing of the file.
    member.decoded = member.result != codec::DecodeResult::no_memory && !in.cancelled() &&
                     !(member.ended && member.cut) && !out->overflowed();
}

// The archive stream's bytes checked against the ones a worker decoded, taken from it as the
// decoder took them. Where they part, the decoder is run over the same bytes instead.
class Replay {
  public:
    Replay(archive::ArchiveInput& in, const DecodedAhead& member) : in_(in), member_(member) {}

    // Takes the stream's bytes up to `count`; false from the first one that differs.
    bool take_to(std::uint64_t count) {
        while (!parted_ && position_ < count) {
            const auto window = in_.buffered();
            if (window.empty()) {
                const int c = in_.get();
                if (c == codec::END_OF_INPUT || c != member_.packed[position_]) {
                    part(c);
                } else {
                    ++position_;
                }
                continue;
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), count - position_));
            const std::uint8_t* const expected = member_.packed.data() + position_;
            std::size_t same = n;
            if (std::memcmp(window.data(), expected, n) != 0)
                same = static_cast<std::size_t>(
                    std::mismatch(window.begin(), window.begin() + static_cast<long>(n), expected)
                        .first -
                    window.begin());
            in_.skip(same);
            position_ += same;
            if (same < n) parted_ = true;
        }
        return !parted_;
    }

    // The stream ends where the worker's input did; false when it gives more.
    bool take_end() {
        if (parted_) return false;
        if (!in_.buffered().empty()) {
            parted_ = true;
        } else if (const int c = in_.get(); c != codec::END_OF_INPUT) {
            part(c);
        }
        return !parted_;
    }

    bool parted() const { return parted_; }
    std::uint64_t position() const { return position_; }
    // The byte (or the end) taken from the stream where they parted, when one was.
    std::optional<int> pending() const { return pending_; }

  private:
    void part(int c) {
        parted_ = true;
        pending_ = c;
    }

    archive::ArchiveInput& in_;
    const DecodedAhead& member_;
    std::uint64_t position_ = 0;
    bool parted_ = false;
    std::optional<int> pending_;
};

// Where the check parted: the bytes that matched (the worker's copy of them), the one taken
// from the stream then, and the stream from there on, as one input.
class RejoinedSource final : public codec::ByteSource {
  public:
    RejoinedSource(std::span<const std::uint8_t> matched, std::optional<int> pending,
                   archive::ArchiveInput& in)
        : matched_(matched), pending_(pending), in_(in) {}
    ~RejoinedSource() {
        if (handed_) in_.skip(handed_ - static_cast<std::size_t>(end_ - next_));
    }

  private:
    bool refill() override {
        if (!matched_.empty()) {
            next_ = matched_.data();
            end_ = next_ + matched_.size();
            matched_ = {};
            return true;
        }
        if (pending_) {
            const int c = *pending_;
            pending_.reset();
            if (c == codec::END_OF_INPUT) {
                ended_ = true;
                return false;
            }
            return hand_byte(c);
        }
        if (ended_) return false;
        in_.skip(handed_);
        handed_ = 0;
        const auto window = in_.buffered();
        if (!window.empty()) {
            next_ = window.data();
            end_ = next_ + window.size();
            handed_ = window.size();
            return true;
        }
        const int c = in_.get();
        if (c == codec::END_OF_INPUT) {
            ended_ = true;
            return false;
        }
        return hand_byte(c);
    }

    bool hand_byte(int c) {
        byte_ = static_cast<std::uint8_t>(c);
        next_ = &byte_;
        end_ = next_ + 1;
        return true;
    }

    std::span<const std::uint8_t> matched_;
    std::optional<int> pending_;
    archive::ArchiveInput& in_;
    std::size_t handed_ = 0;  // of the stream's window, given out in the current one
    std::uint8_t byte_ = 0;
    bool ended_ = false;
};

}  // namespace

DecodeAhead::DecodeAhead(const std::string& host_path, std::uint64_t first_header,
                         AheadOutput output)
    : output_(output) {
    const unsigned processors = platform::usable_processors();
    // Under a limit of its address space the run stays on one thread, as when adding.
    if (processors < 2 || platform::address_space_limited() ||
        !platform::regular_file_size(host_path))
        return;
    platform::return_large_blocks();
    driver::open_streams.stop_helpers = [this] { stop(); };
    try {
        threads_.emplace_back(&DecodeAhead::read_members, this, host_path, first_header);
        for (unsigned i = 0; i < processors; ++i)
            threads_.emplace_back(&DecodeAhead::decode_members, this);
    } catch (const std::system_error&) {
        stop();
    }
}

DecodeAhead::~DecodeAhead() {
    stop();
}

void DecodeAhead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cancel_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    driver::open_streams.stop_helpers = nullptr;
}

void DecodeAhead::drop(Slot& slot) {
    spent_cost_ += slot.cost;
    slot.cost = 0;
    if (slot.data) spent_.push_back(std::move(slot.data));
}

bool DecodeAhead::room_for_reader() const {
    const std::size_t live = reserved_ - spent_cost_;
    return reader_room_ > 0 && (live == 0 || live + reader_room_ + BUDGET / 8 <= BUDGET);
}

void DecodeAhead::free_spent(std::unique_lock<std::mutex>& lock) {
    if (spent_.empty()) return;
    std::vector<std::unique_ptr<DecodedAhead>> spent;
    spent.swap(spent_);
    const std::size_t cost = std::exchange(spent_cost_, 0);
    lock.unlock();
    spent.clear();
    lock.lock();
    reserved_ -= cost;
}

void DecodeAhead::trim() {
    while (!slots_.empty() && slots_.front().released &&
           slots_.front().state != SlotState::decoding) {
        slots_.pop_front();
        ++first_;
    }
}

DecodedAhead* DecodeAhead::take(std::size_t index, std::uint64_t data_start,
                                const archive::MemberHeader& header) {
    if (threads_.empty()) return nullptr;
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        if (stopping_) return true;
        if (index >= walked()) return walk_ended_;
        return slot_at(index).state != SlotState::decoding;
    };
    // A break while waiting is seen within moments; its clean-up stops the helpers, so the lock
    // must not be held then.
    taking_ = index;
    while (!done_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    taking_ = SIZE_MAX;
    if (stopping_ || index >= walked() || index < first_) return nullptr;
    Slot& slot = slot_at(index);
    if (!slot.data) return nullptr;
    DecodedAhead& member = *slot.data;
    if (member.data_start != data_start || member.packed_size != header.data_size ||
        member.original_size != header.original_size ||
        member.method != archive::method_index(header)) {
        // The archive is not the one the reader walked: the rest is left to the caller.
        lock.unlock();
        stop();
        return nullptr;
    }
    if (slot.state == SlotState::queued) {
        // No worker has begun it: decoding it here is sooner than waiting for one.
        slot.state = SlotState::left;
        drop(slot);
        const bool wake = room_for_reader();
        lock.unlock();
        if (wake) room_.notify_one();
        return nullptr;
    }
    return slot.state == SlotState::done && member.decoded ? &member : nullptr;
}

void DecodeAhead::release(std::size_t index) {
    if (threads_.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = std::max(released_, first_); i <= index && i < walked(); ++i) {
            Slot& slot = slot_at(i);
            slot.released = true;
            // A member being decoded is dropped by its worker when it ends.
            if (slot.state != SlotState::decoding) drop(slot);
        }
        released_ = std::max(released_, index + 1);
        trim();
        wake = room_for_reader() || (reader_waits_ && walked() <= released_ + MEMBERS_AHEAD / 2);
    }
    if (wake) room_.notify_one();
}

void DecodeAhead::read_members(std::string host_path, std::uint64_t offset) {
    platform::PartReader file(host_path);
    const auto end_walk = [&] {
        std::lock_guard lock(mutex_);
        walk_ended_ = true;
        done_.notify_one();
    };
    if (!file.is_open()) return end_walk();
    for (;;) {
        archive::MemberHeader header;
        std::uint64_t got = 0;
        const auto read = archive::read_header_from(
            [&](std::span<std::uint8_t> into) {
                const std::size_t n = file.read_at(offset + got, into);
                got += n;
                return n;
            },
            header);
        if (!read) return end_walk();
        const int method = archive::method_index(header);
        const std::uint64_t data_start = offset + read->data_start;
        const std::size_t want = std::size_t{header.data_size} + LOOK_AHEAD;
        // T checks only members with a CRC; the large ones stream on the main thread.
        const bool held = output_ == AheadOutput::held;
        const bool wanted = is_coded_method(method) && (held || header.has_crc) &&
                            header.data_size <= PACKED_LIMIT &&
                            header.original_size <= ORIGINAL_LIMIT;
        auto member = std::make_unique<DecodedAhead>();
        member->data_start = data_start;
        member->method = method;
        member->packed_size = header.data_size;
        member->original_size = header.original_size;
        const std::size_t cost =
            wanted ? want + (held ? header.original_size : 0) + sizeof(DecodedAhead) + 4096 : 0;
        {
            std::unique_lock lock(mutex_);
            free_spent(lock);
            // Once far ahead, the walk goes on when the caller has come half the way.
            if (walked() >= released_ + MEMBERS_AHEAD) {
                reader_waits_ = true;
                room_.wait(lock,
                           [&] { return stopping_ || walked() <= released_ + MEMBERS_AHEAD / 2; });
                reader_waits_ = false;
                free_spent(lock);
            }
            // With nothing else held, any member may come: the main thread waits for it.
            while (wanted && !stopping_ && reserved_ + cost > BUDGET && reserved_ > 0) {
                reader_room_ = cost;
                room_.wait(lock, [&] { return stopping_ || room_for_reader(); });
                reader_room_ = 0;
                free_spent(lock);
            }
            if (stopping_) return;
            if (wanted) reserved_ += cost;
        }
        bool queued = false;
        bool wake_caller = false;
        if (wanted) {
            try {
                member->packed.resize(want);
                const std::size_t n = file.read_at(data_start, member->packed);
                member->packed.resize(n);
                member->cut = n == want;
                queued = true;
            } catch (const std::bad_alloc&) {
                queued = false;
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Slot& slot = slots_.emplace_back();
            slot.data = std::move(member);
            slot.cost = cost;
            if (queued) {
                slot.state = SlotState::queued;
                to_decode_.push_back(walked() - 1);
            } else {
                slot.state = SlotState::left;
                reserved_ -= cost;
                slot.cost = 0;
                slot.data->packed = {};
            }
            // The caller may be past it already.
            if (walked() <= released_) {
                slot.released = true;
                drop(slot);
                trim();
            }
            // A member queued may be claimed by the caller, one left is its own anyway.
            wake_caller = taking_ == walked() - 1;
        }
        if (queued) work_.notify_one();
        if (wake_caller) done_.notify_one();
        offset = data_start + header.data_size;
    }
}

void DecodeAhead::decode_members() {
    for (;;) {
        DecodedAhead* member = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !to_decode_.empty(); });
            if (stopping_) return;
            index = to_decode_.front();
            to_decode_.pop_front();
            if (index < first_) continue;
            Slot& slot = slot_at(index);
            if (slot.released || !slot.data || slot.state != SlotState::queued) continue;
            // The member the caller is at or comes to next is its own: it would only wait, and
            // its bytes held whole cost more than streaming them.
            if (index <= released_) continue;
            slot.state = SlotState::decoding;
            member = slot.data.get();
        }
        try {
            decode_held(*member, output_, cancel_);
        } catch (const std::bad_alloc&) {
            member->decoded = false;
        }
        bool wake_caller = false;
        bool wake_reader = false;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slot_at(index);
            slot.state = SlotState::done;
            if (slot.released) {
                drop(slot);
                trim();
                wake_reader = room_for_reader();
            }
            wake_caller = taking_ == index;
        }
        if (wake_caller) done_.notify_one();
        if (wake_reader) room_.notify_one();
    }
}

codec::DecodeResult restore_ahead(int method, std::uint32_t original_size,
                                  std::uint32_t packed_size, archive::Stream& archive,
                                  archive::Stream& out, DecodedAhead& ahead) {
    archive::checked.running_crc = 0;
    archive::ArchiveInput in(archive);
    Replay replay(in, ahead);
    // The input is taken as far as the decoder had taken it at each step, and the writes that
    // followed a step come after it, so reads, marks and writes come in the order of a decoding
    // here.
    std::size_t steps = 0;
    std::size_t writes = 0;
    std::size_t written = 0;
    for (; steps <= ahead.steps.size(); ++steps) {
        if (ahead.ended && steps == ahead.steps_before_end &&
            !(replay.take_to(ahead.taken) && replay.take_end()))
            break;
        if (steps == ahead.steps.size()) break;
        if (!replay.take_to(ahead.steps[steps])) break;
        archive::progress_step();
        for (; writes < ahead.writes.size() && ahead.writes[writes].after_steps == steps + 1;
             ++writes) {
            const HeldWrite& write = ahead.writes[writes];
            const std::uint8_t* const at = ahead.output.get() + written;
            out.write_now({at, write.first}, {at + write.first, write.more});
            written += write.first + write.more;
        }
    }
    const bool held = ahead.held;
    static constexpr std::array<std::uint8_t, archive::STREAM_BUFFER_SIZE> FILLER{};
    if (!replay.parted() && replay.take_to(ahead.taken)) {
        archive::checked.running_crc = ahead.crc;
        if (held) {
            out.keep_buffered(
                {ahead.output.get() + ahead.restored - ahead.left_buffered, ahead.left_buffered});
        } else {
            out.write(std::span(FILLER).first(ahead.left_buffered));
        }
        return ahead.result;
    }
    // The stream gave other bytes: they are decoded here, the marks and writes already given not
    // again. They restore the same bytes up to there, so the held ones make room for them.
    std::size_t seen = 0;
    RejoinedSource rejoined(std::span(ahead.packed).first(replay.position()), replay.pending(), in);
    const auto on_step = [&] {
        if (seen++ >= steps) archive::progress_step();
    };
    std::optional<BlockSink> sink;
    if (held) {
        sink.emplace(std::span(ahead.output.get(), original_size), on_step,
                     [&](std::span<const std::uint8_t> first, std::span<const std::uint8_t> more) {
                         if (seen > steps) out.write_now(first, more);
                     });
    } else {
        sink.emplace(on_step);
    }
    const codec::DecodeResult result =
        decode_method(method, rejoined, *sink, original_size, packed_size);
    if (result == codec::DecodeResult::no_memory) return result;
    archive::checked.running_crc = sink->crc();
    if (held) {
        out.keep_buffered(
            {ahead.output.get() + sink->restored() - sink->left_buffered(), sink->left_buffered()});
    } else {
        out.write(std::span(FILLER).first(sink->left_buffered()));
    }
    return result;
}

}  // namespace hako::commands
