// test_ahead.cpp -- the reader and the workers that decode members of T ahead of the main
// thread, and the main thread's check that it read what they decoded.
#include "commands/test_ahead.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <system_error>

#include "codec/lh1.h"
#include "codec/lz5.h"
#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// Sound data and the decoders' guards take at most this many bytes past the packed size.
constexpr std::size_t LOOK_AHEAD = 2;
constexpr std::size_t PIECE = 65536;

// The member stream of T without the file: as MemberOutput in test mode, each 4,096-byte block
// is one progress step and feeds the CRC (a long run is taken block by block where it lies), and
// what the last block holds stays for the flush. So a member decoded here ends in the same
// steps, CRC and buffered count as one decoded into the stream.
class CrcSink final : public codec::ByteSink {
  public:
    explicit CrcSink(std::function<void()> on_step) : on_step_(std::move(on_step)) {
        next_ = block_start_ = window_.data();
        end_ = next_ + archive::STREAM_BUFFER_SIZE;
    }

    void write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() < 2 * archive::STREAM_BUFFER_SIZE) {
            copy_to_window(bytes);
            return;
        }
        const std::size_t head = static_cast<std::size_t>(end_ - next_);
        std::memcpy(next_, bytes.data(), head);
        next_ = end_;
        block({block_start_, next_});
        bytes = bytes.subspan(head);
        const std::size_t whole =
            bytes.size() / archive::STREAM_BUFFER_SIZE * archive::STREAM_BUFFER_SIZE;
        for (std::size_t at = 0; at < whole; at += archive::STREAM_BUFFER_SIZE)
            block(bytes.subspan(at, archive::STREAM_BUFFER_SIZE));
        restart();
        copy_to_window(bytes.subspan(whole));
    }

    void finish() override {
        block({block_start_, next_});
        left_buffered_ = static_cast<std::size_t>(next_ - window_.data());
        next_ = end_;
    }

    std::uint16_t crc() const { return crc_; }
    std::size_t left_buffered() const { return left_buffered_; }

  private:
    void drain() override {
        block({block_start_, next_});
        restart();
    }
    void restart() {
        next_ = block_start_ = window_.data();
        end_ = next_ + archive::STREAM_BUFFER_SIZE;
    }
    void block(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        on_step_();
        crc_ = archive::crc16_of(crc_, bytes);
    }

    std::function<void()> on_step_;
    std::array<std::uint8_t, archive::STREAM_BUFFER_SIZE> window_;
    std::uint8_t* block_start_;
    std::uint16_t crc_ = 0;
    std::size_t left_buffered_ = 0;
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

codec::DecodeResult run_decoder(int method, codec::ByteSource& in, codec::ByteSink& out,
                                std::uint32_t original_size, std::uint32_t packed_size) {
    return method == archive::METHOD_LH1 ? codec::lh1_decode(in, out, original_size, packed_size)
                                         : codec::lz5_decode(in, out, original_size, packed_size);
}

void decode_held(TestedAhead& member, const std::atomic<bool>& cancel) {
    HeldSource in(member.packed, cancel);
    in.on_end = [&] { member.steps_before_end = member.steps.size(); };
    CrcSink out([&] { member.steps.push_back(in.taken()); });
    member.result = run_decoder(member.method, in, out, member.original_size, member.packed_size);
    member.taken = in.taken();
    member.ended = in.ended();
    member.crc = out.crc();
    member.left_buffered = out.left_buffered();
    // An end that was only where the reader stopped, or the run's, says nothing of the file.
    member.decoded = member.result != codec::DecodeResult::no_memory && !in.cancelled() &&
                     !(member.ended && member.cut);
}

// The archive stream's bytes checked against the ones a worker decoded, taken from it as the
// decoder took them. Where they part, the decoder is run over the same bytes instead.
class Replay {
  public:
    Replay(archive::ArchiveInput& in, const TestedAhead& member) : in_(in), member_(member) {}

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
    const TestedAhead& member_;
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

TestAhead::TestAhead(const std::string& host_path, std::uint64_t first_header) {
    const unsigned processors = platform::usable_processors();
    // Under a limit of its address space the run stays on one thread, as when adding.
    if (processors < 2 || platform::address_space_limited() ||
        !platform::regular_file_size(host_path))
        return;
    platform::return_large_blocks();
    driver::open_streams.stop_helpers = [this] { stop(); };
    try {
        threads_.emplace_back(&TestAhead::read_members, this, host_path, first_header);
        for (unsigned i = 0; i < processors; ++i)
            threads_.emplace_back(&TestAhead::decode_members, this);
    } catch (const std::system_error&) {
        stop();
    }
}

TestAhead::~TestAhead() {
    stop();
}

void TestAhead::stop() {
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

void TestAhead::drop(Slot& slot) {
    reserved_ -= slot.cost;
    slot.cost = 0;
    slot.data.reset();
}

const TestedAhead* TestAhead::take(std::size_t index, std::uint64_t data_start,
                                   const archive::MemberHeader& header) {
    if (threads_.empty()) return nullptr;
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        if (stopping_) return true;
        if (index >= slots_.size()) return walk_ended_;
        const SlotState state = slots_[index].state;
        return state == SlotState::done || state == SlotState::left;
    };
    // A break while waiting is seen within moments; its clean-up stops the helpers, so the lock
    // must not be held then.
    while (!done_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    if (stopping_ || index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[index];
    if (!slot.data) return nullptr;
    const TestedAhead& member = *slot.data;
    if (member.data_start != data_start || member.packed_size != header.packed_size() ||
        member.original_size != header.original_size() ||
        member.method != archive::method_index(header)) {
        // The archive is not the one the reader walked: the rest is left to the caller.
        lock.unlock();
        stop();
        return nullptr;
    }
    return slot.state == SlotState::done && member.decoded ? &member : nullptr;
}

void TestAhead::release(std::size_t index) {
    if (threads_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = released_; i <= index && i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            slot.released = true;
            // A member being decoded is dropped by its worker when it ends.
            if (slot.state != SlotState::decoding) drop(slot);
        }
        released_ = std::max(released_, index + 1);
    }
    room_.notify_one();
}

void TestAhead::read_members(std::string host_path, std::uint64_t offset) {
    platform::PartReader file(host_path);
    const auto end_walk = [&] {
        std::lock_guard lock(mutex_);
        walk_ended_ = true;
        done_.notify_one();
    };
    if (!file.is_open()) return end_walk();
    for (;;) {
        std::array<std::uint8_t, archive::MAX_HEADER_SIZE + 2> bytes{};
        const std::size_t got = file.read_at(offset, bytes);
        archive::MemberHeader header;
        const auto read = archive::parse_header(std::span(bytes).first(got), header);
        if (!read) return end_walk();
        const int method = archive::method_index(header);
        const std::uint64_t data_start = offset + read->data_start;
        const std::size_t want = std::size_t{header.packed_size()} + LOOK_AHEAD;
        // T checks only members with a CRC; the large ones stream on the main thread.
        const bool wanted = (method == archive::METHOD_LH1 || method == archive::METHOD_LZ5) &&
                            header.has_crc() && header.packed_size() <= PACKED_LIMIT &&
                            header.original_size() <= ORIGINAL_LIMIT;
        auto member = std::make_unique<TestedAhead>();
        member->data_start = data_start;
        member->method = method;
        member->packed_size = header.packed_size();
        member->original_size = header.original_size();
        const std::size_t cost = wanted ? want + sizeof(TestedAhead) + 4096 : 0;
        if (wanted) {
            std::unique_lock lock(mutex_);
            // With nothing else held, any member may come: the main thread waits for it.
            room_.wait(lock,
                       [&] { return stopping_ || reserved_ + cost <= BUDGET || reserved_ == 0; });
            if (stopping_) return;
            reserved_ += cost;
        }
        bool held = false;
        if (wanted) {
            try {
                member->packed.resize(want);
                const std::size_t n = file.read_at(data_start, member->packed);
                member->packed.resize(n);
                member->cut = n == want;
                held = true;
            } catch (const std::bad_alloc&) {
                held = false;
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Slot& slot = slots_.emplace_back();
            slot.data = std::move(member);
            slot.cost = cost;
            if (held) {
                slot.state = SlotState::queued;
                to_decode_.push_back(slots_.size() - 1);
            } else {
                slot.state = SlotState::left;
                reserved_ -= cost;
                slot.cost = 0;
                slot.data->packed = {};
            }
            // The caller may be past it already.
            if (slots_.size() <= released_) {
                slot.released = true;
                drop(slot);
            }
        }
        if (held) {
            work_.notify_one();
        } else {
            done_.notify_one();
        }
        offset = data_start + header.packed_size();
    }
}

void TestAhead::decode_members() {
    for (;;) {
        TestedAhead* member = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !to_decode_.empty(); });
            if (stopping_) return;
            index = to_decode_.front();
            to_decode_.pop_front();
            Slot& slot = slots_[index];
            if (slot.released || !slot.data) continue;
            slot.state = SlotState::decoding;
            member = slot.data.get();
        }
        try {
            decode_held(*member, cancel_);
        } catch (const std::bad_alloc&) {
            member->decoded = false;
        }
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index];
            slot.state = SlotState::done;
            if (slot.released) drop(slot);
        }
        done_.notify_one();
        // What a released member held may let the reader go on.
        room_.notify_one();
    }
}

codec::DecodeResult test_member(int method, std::uint32_t original_size, std::uint32_t packed_size,
                                archive::Stream& archive, archive::Stream& out,
                                const TestedAhead* ahead) {
    archive::checked.running_crc = 0;
    archive::ArchiveInput in(archive);
    Replay replay(in, *ahead);
    // The input is taken as far as the decoder had taken it at each step, so reads and marks
    // come in the order of a decoding here.
    std::size_t steps = 0;
    for (; steps <= ahead->steps.size(); ++steps) {
        if (ahead->ended && steps == ahead->steps_before_end &&
            !(replay.take_to(ahead->taken) && replay.take_end()))
            break;
        if (steps == ahead->steps.size()) break;
        if (!replay.take_to(ahead->steps[steps])) break;
        archive::progress_step();
    }
    if (!replay.parted() && replay.take_to(ahead->taken)) {
        archive::checked.running_crc = ahead->crc;
        static constexpr std::array<std::uint8_t, archive::STREAM_BUFFER_SIZE> FILLER{};
        out.write(std::span(FILLER).first(ahead->left_buffered));
        return ahead->result;
    }
    // The stream gave other bytes: they are decoded here, the marks already given not again.
    std::size_t seen = 0;
    RejoinedSource rejoined(std::span(ahead->packed).first(replay.position()), replay.pending(),
                            in);
    CrcSink sink([&] {
        if (seen++ >= steps) archive::progress_step();
    });
    const codec::DecodeResult result =
        run_decoder(method, rejoined, sink, original_size, packed_size);
    if (result == codec::DecodeResult::no_memory) return result;
    archive::checked.running_crc = sink.crc();
    std::array<std::uint8_t, archive::STREAM_BUFFER_SIZE> left{};
    out.write(std::span(left).first(sink.left_buffered()));
    return result;
}

}  // namespace hako::commands
