// pack_ahead.cpp -- the reader and the workers that compress files ahead of the main thread.
#include "commands/pack_ahead.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// A file's bytes handed to the coder a block at a time, ending early when the run stops.
class AheadSource final : public codec::ByteSource {
  public:
    AheadSource(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancel)
        : bytes_(bytes), cancel_(cancel) {}

  private:
    bool refill() override {
        if (offset_ >= bytes_.size() || cancel_.load(std::memory_order_relaxed)) return false;
        const std::size_t n = std::min<std::size_t>(bytes_.size() - offset_, 4096);
        next_ = bytes_.data() + offset_;
        end_ = next_ + n;
        offset_ += n;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    const std::atomic<bool>& cancel_;
    std::size_t offset_ = 0;
};

// What a file of `size` bytes holds at most while ahead: its bytes and a coding that grew.
std::size_t cost_of(std::size_t size) {
    return 2 * size + size / 8 + 4096;
}

}  // namespace

PackAhead::PackAhead(const SourceList& sources, const codec::Lh1EncoderRun& run)
    : released_state_(run) {
    const unsigned processors = platform::usable_processors();
    // Under a limit of its address space the run stays on one thread, so that whatever the
    // limit holds for one processor it holds here.
    if (processors < 2 || sources.size() < 2 || platform::address_space_limited()) return;
    // Host names are looked up here, on the main thread, which owns the platform's state.
    for (const SourceEntry& entry : sources) host_paths_.push_back(platform::host_path(entry.path));
    slots_.resize(sources.size());
    platform::return_large_blocks();
    driver::open_streams.stop_helpers = [this] { stop(); };
    try {
        threads_.emplace_back(&PackAhead::read_files, this);
        for (unsigned i = 0; i < processors; ++i)
            threads_.emplace_back(&PackAhead::code_files, this);
    } catch (const std::system_error&) {
        // Short of threads or memory for their stacks: the main thread does it all.
        stop();
    }
}

PackAhead::~PackAhead() {
    stop();
}

void PackAhead::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cancel_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    if (driver::open_streams.stop_helpers) driver::open_streams.stop_helpers = nullptr;
}

const PackedAhead* PackAhead::take(std::size_t index, const codec::Lh1EncoderRun& run) {
    if (threads_.empty()) return nullptr;
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[index];
    const auto ready = [&] {
        return stopping_ || slot.state == SlotState::coded || slot.state == SlotState::left;
    };
    // A break while waiting is seen within moments, as while compressing; its clean-up stops
    // the helpers, so the lock must not be held then.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    if (stopping_ || slot.state != SlotState::coded) return nullptr;
    if (slot.data->start.repeated != run.repeated) {
        lock.unlock();
        stop();
        return nullptr;
    }
    return slot.data.get();
}

void PackAhead::release(std::size_t index, const codec::Lh1EncoderRun& after) {
    if (threads_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        Slot& slot = slots_[index];
        reserved_ -= slot.cost;
        slot.cost = 0;
        slot.data.reset();
        released_ = index + 1;
        released_state_ = after;
    }
    changed_.notify_all();
}

void PackAhead::read_files() {
    codec::Lh1EncoderRun chain;
    {
        std::lock_guard lock(mutex_);
        chain = released_state_;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto size = platform::regular_file_size(host_paths_[i]);
        const bool wanted = size && *size > 0 && *size <= MEMBER_LIMIT;
        const std::size_t cost = wanted ? cost_of(static_cast<std::size_t>(*size)) : 0;
        std::unique_ptr<PackedAhead> data;
        if (wanted) {
            {
                std::unique_lock lock(mutex_);
                // With nothing else held, any file may come: the main thread waits for it.
                changed_.wait(lock, [&] {
                    return stopping_ || reserved_ + cost <= BUDGET || reserved_ == 0;
                });
                if (stopping_) return;
                reserved_ += cost;
            }
            try {
                data = std::make_unique<PackedAhead>();
                auto bytes = platform::read_regular_file(host_paths_[i], MEMBER_LIMIT);
                if (bytes && !bytes->empty()) {
                    data->original = std::move(*bytes);
                } else {
                    data.reset();
                }
            } catch (const std::bad_alloc&) {
                data.reset();
            }
        }
        std::unique_lock lock(mutex_);
        reserved_ -= cost;
        Slot& slot = slots_[i];
        if (!data) {
            slot.state = SlotState::left;
            changed_.notify_all();
            // Nothing to code leaves the run state as it is; for anything else the main thread
            // codes the file, and the next one starts from the state it leaves.
            if (size && *size == 0) continue;
            changed_.wait(lock, [&] { return stopping_ || released_ > i; });
            if (stopping_) return;
            chain = released_state_;
            continue;
        }
        slot.cost = cost_of(data->original.size());
        reserved_ += slot.cost;
        data->start = chain;
        chain = codec::lh1_run_after(chain, data->original);
        data->after = chain;
        slot.data = std::move(data);
        slot.state = SlotState::read;
        to_code_.push_back(i);
        changed_.notify_all();
    }
}

void PackAhead::code_files() {
    for (;;) {
        std::size_t index = 0;
        PackedAhead* data = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !to_code_.empty(); });
            if (stopping_) return;
            index = to_code_.front();
            to_code_.pop_front();
            data = slots_[index].data.get();
        }
        bool coded = false;
        try {
            data->coded.reserve(data->original.size() + data->original.size() / 8 + 64);
            codec::Lh1EncoderRun run = data->start;
            AheadSource in(data->original, cancel_);
            codec::VectorSink out(data->coded);
            coded = codec::lh1_encode(run, in, out, 1).has_value();
        } catch (const std::bad_alloc&) {
            coded = false;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            slots_[index].state = coded ? SlotState::coded : SlotState::left;
        }
        changed_.notify_all();
    }
}

}  // namespace hako::commands
