// pack_ahead.cpp -- the reader and the workers that compress files ahead of the main thread.
#include "commands/pack_ahead.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>

#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// The coding kept in memory, telling how much of it was put out so far.
class CountedSink final : public codec::ByteSink {
  public:
    explicit CountedSink(std::vector<std::uint8_t>& out) : out_(out) { reset_window(); }
    ~CountedSink() { drain(); }

    std::size_t count() const { return out_.size() + static_cast<std::size_t>(next_ - window_); }

  private:
    void drain() override {
        out_.insert(out_.end(), window_, next_);
        reset_window();
    }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t window_[4096];
};

// A file's bytes handed to the coder a block at a time, as the file is read, ending early when
// the run stops; each block notes how much of the coding was out when it was asked for.
class AheadSource final : public codec::ByteSource {
  public:
    AheadSource(PackedAhead& data, const CountedSink& sink, const std::atomic<bool>& cancel)
        : data_(data), sink_(sink), cancel_(cancel) {}

  private:
    bool refill() override {
        const std::span<const std::uint8_t> bytes = data_.original;
        if (offset_ >= bytes.size() || cancel_.load(std::memory_order_relaxed)) return false;
        const std::size_t n = std::min(bytes.size() - offset_, PackedAhead::BLOCK);
        data_.marks.push_back(static_cast<std::uint32_t>(sink_.count()));
        next_ = bytes.data() + offset_;
        end_ = next_ + n;
        offset_ += n;
        return true;
    }

    PackedAhead& data_;
    const CountedSink& sink_;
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
    if (processors < 2 || sources.size() < 2 || sources.size() > UINT32_MAX ||
        platform::address_space_limited())
        return;
    // Host names are looked up here, on the main thread, which owns the platform's state.
    bool any_ahead = false;
    for (std::uint32_t index = 0; index < sources.size(); ++index) {
        const SourceEntry entry = sources[index];
        if (entry.size > codec::RUN_STATE_UNTOUCHED) {
            const std::string path = platform::host_path(entry.path);
            if (paths_.size() + path.size() + 1 > UINT32_MAX) break;
            sources_.push_back({entry.size, index, static_cast<std::uint32_t>(paths_.size())});
            paths_.append(path).push_back('\0');
            any_ahead = any_ahead || coded_ahead(sources_.back());
        }
    }
    // Nothing worth a helper: the main thread alone is faster.
    if (!any_ahead) {
        sources_ = {};
        paths_ = {};
        return;
    }
    sources_.shrink_to_fit();
    paths_.shrink_to_fit();
    slots_.resize(sources_.size());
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
    work_.notify_all();
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    driver::open_streams.stop_helpers = nullptr;
}

std::optional<std::size_t> PackAhead::position_of(std::size_t index) const {
    const auto at = std::lower_bound(
        sources_.begin(), sources_.end(), index,
        [](const Source& source, std::size_t wanted) { return source.index < wanted; });
    if (at == sources_.end() || at->index != index || !coded_ahead(*at)) return std::nullopt;
    return static_cast<std::size_t>(at - sources_.begin());
}

std::string PackAhead::host_path_of(std::size_t at) const {
    return std::string(paths_.c_str() + sources_[at].path);
}

const PackedAhead* PackAhead::take(std::size_t index, const codec::Lh1EncoderRun& run) {
    if (threads_.empty()) return nullptr;
    const std::optional<std::size_t> at = position_of(index);
    if (!at) return nullptr;
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[*at];
    const auto ready = [&] {
        return stopping_ || slot.state == SlotState::coded || slot.state == SlotState::left;
    };
    // A break while waiting is seen within moments, as while compressing; its clean-up stops
    // the helpers, so the lock must not be held then.
    taking_ = *at;
    while (!ready_.wait_for(lock, std::chrono::milliseconds(20), ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    taking_ = SIZE_MAX;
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
    const std::optional<std::size_t> at = position_of(index);
    bool wake = at.has_value();  // room freed
    {
        std::lock_guard lock(mutex_);
        if (at) {
            Slot& slot = slots_[*at];
            (slot.early ? early_reserved_ : reserved_) -= slot.cost;
            slot.cost = 0;
            slot.data.reset();
        }
        released_ = index + 1;
        released_state_ = after;
        wake = wake || released_ > awaited_;
    }
    if (wake) room_.notify_one();
}

bool PackAhead::stopped() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Reads the source at `at` to be coded from `start`; with `after`, also the state it leaves,
// worked out before the slot is shared. False when it is not read (early: no room now).
bool PackAhead::read_one(std::size_t at, bool early, const codec::Lh1EncoderRun& start,
                         codec::Lh1EncoderRun* after) {
    if (!coded_ahead(sources_[at])) return false;
    const std::size_t cost = cost_of(static_cast<std::size_t>(sources_[at].size));
    std::size_t& pool = early ? early_reserved_ : reserved_;
    {
        std::unique_lock lock(mutex_);
        if (early) {
            if (stopping_ || early_reserved_ + cost > EARLY_BUDGET) return false;
        } else {
            // With nothing else held in order, any file may come: the main thread waits for it.
            room_.wait(lock,
                       [&] { return stopping_ || reserved_ + cost <= BUDGET || reserved_ == 0; });
            if (stopping_) return false;
        }
        pool += cost;
    }
    std::unique_ptr<PackedAhead> data;
    try {
        data = std::make_unique<PackedAhead>();
        auto bytes = platform::read_regular_file(host_path_of(at), MEMBER_LIMIT);
        if (bytes && !bytes->empty()) {
            data->original = std::move(*bytes);
            data->start = start;
            if (after != nullptr) *after = codec::lh1_run_after(start, data->original);
        } else {
            data.reset();
        }
    } catch (const std::bad_alloc&) {
        data.reset();
    }
    {
        std::lock_guard lock(mutex_);
        pool -= cost;
        if (!data) return false;
        Slot& slot = slots_[at];
        slot.early = early;
        slot.cost = static_cast<std::uint32_t>(cost_of(data->original.size()));
        pool += slot.cost;
        slot.data = std::move(data);
        slot.state = SlotState::read;
        to_code_.push_back(at);
    }
    work_.notify_one();
    return true;
}

void PackAhead::read_files() {
    const std::size_t n = sources_.size();
    // A long coding that starts only in its turn holds up the main thread: the large files are
    // read first, the largest first, while room is left for them.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i)
        if (coded_ahead(sources_[i]) && sources_[i].size >= EARLY_SIZE) large.push_back(i);
    std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) {
        return sources_[a].size > sources_[b].size;
    });

    // The run state each source starts from, known from source `first` up to source `chained`.
    // A file's size and last bytes are enough to pass over it; where even those cannot be read,
    // the chain waits for the main thread to pass it, and nothing is read before its turn
    // meanwhile.
    std::deque<codec::Lh1EncoderRun> starts(1);
    std::size_t first = 0;
    {
        std::lock_guard lock(mutex_);
        starts[0] = released_state_;
    }
    const auto start_of = [&](std::size_t i) -> codec::Lh1EncoderRun& { return starts[i - first]; };
    std::size_t chained = 0;
    std::size_t stalled_at = n + 1;
    const auto chain_to = [&](std::size_t k) {
        while (chained < k) {
            const std::size_t j = chained;
            const std::uint64_t size = sources_[j].size;
            std::optional<platform::FileEnd> end;
            if (size <= UINT32_MAX)
                end = platform::read_regular_file_end(host_path_of(j), codec::RUN_STATE_TAIL);
            if (!end || end->size != size) {
                stalled_at = j;
                return false;
            }
            starts.push_back(codec::lh1_run_after(start_of(j), end->size, end->bytes));
            ++chained;
        }
        return true;
    };
    const auto early_room = [&](std::size_t size) {
        std::lock_guard lock(mutex_);
        return early_reserved_ + cost_of(size) <= EARLY_BUDGET;
    };

    std::vector<bool> taken(n, false);
    std::vector<bool> tried_early(n, false);
    std::size_t cursor = 0;
    for (;;) {
        while (cursor < n && taken[cursor]) ++cursor;
        if (cursor == n || stopped()) return;
        // The states of the sources before the first not yet taken are not needed again.
        while (first < cursor && first < chained) {
            starts.pop_front();
            ++first;
        }
        bool early = false;
        if (stalled_at != chained) {
            for (const std::size_t k : large) {
                if (taken[k] || tried_early[k] || k <= cursor || k - cursor > EARLY_REACH ||
                    !early_room(static_cast<std::size_t>(sources_[k].size)))
                    continue;
                tried_early[k] = true;
                if (!chain_to(k)) break;
                codec::Lh1EncoderRun after;
                if (read_one(k, true, start_of(k), chained == k ? &after : nullptr)) {
                    taken[k] = true;
                    early = true;
                    if (chained == k) {
                        starts.push_back(after);
                        ++chained;
                    }
                }
                break;
            }
        }
        if (early) continue;

        const std::size_t i = cursor;
        taken[i] = true;
        // The chain is never behind the first source not yet taken.
        codec::Lh1EncoderRun after;
        const bool own = chained == i;
        if (read_one(i, false, start_of(i), own ? &after : nullptr)) {
            if (own) {
                starts.push_back(after);
                ++chained;
            }
            continue;
        }
        if (coded_ahead(sources_[i])) {
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                slots_[i].state = SlotState::left;
                wake = taking_ == i;
            }
            if (wake) ready_.notify_one();
        }
        // The main thread codes the file; the next one starts from the state it leaves, known
        // from the file's end or else once the main thread is past it.
        if (chain_to(i + 1)) continue;
        std::unique_lock lock(mutex_);
        awaited_ = sources_[i].index;
        room_.wait(lock, [&] { return stopping_ || released_ > sources_[i].index; });
        awaited_ = SIZE_MAX;
        if (stopping_) return;
        // The main thread waits at the next file coded ahead, so it passed none: the files it
        // passed were the main thread's own.
        const std::size_t passed = released_;
        const codec::Lh1EncoderRun state = released_state_;
        lock.unlock();
        starts.clear();
        first = i + 1;
        while (first < n && sources_[first].index < passed) taken[first++] = true;
        starts.push_back(state);
        chained = first;
    }
}

void PackAhead::code_files() {
    for (;;) {
        std::size_t at = 0;
        PackedAhead* data = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !to_code_.empty(); });
            if (stopping_) return;
            at = to_code_.front();
            to_code_.pop_front();
            data = slots_[at].data.get();
        }
        bool coded = false;
        try {
            data->coded.reserve(data->original.size() + data->original.size() / 8 + 64);
            data->marks.reserve(data->original.size() / PackedAhead::BLOCK + 1);
            codec::Lh1EncoderRun run = data->start;
            {
                CountedSink out(data->coded);
                AheadSource in(*data, out, cancel_);
                coded = codec::lh1_encode(run, in, out, 1).has_value();
            }
            data->after = run;
            // A coding well below the room made for it gives the rest back, for more files to be
            // read ahead; the copy then never holds more than the room did.
            if (coded && data->coded.size() <= data->coded.capacity() / 2)
                data->coded.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            coded = false;
        }
        bool freed = false;
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Slot& slot = slots_[at];
            slot.state = coded ? SlotState::coded : SlotState::left;
            const std::size_t held = data->original.size() + data->coded.capacity();
            if (coded && held < slot.cost) {
                (slot.early ? early_reserved_ : reserved_) -= slot.cost - held;
                slot.cost = static_cast<std::uint32_t>(held);
                freed = true;
            }
            taken = taking_ == at;
        }
        if (taken) ready_.notify_one();
        if (freed) room_.notify_one();
    }
}

}  // namespace hako::commands
