// pack_pool.cpp -- the feeder that reads the files to be coded and the job that codes one.
#include "commands/pack_pool.h"

#include <algorithm>
#include <deque>
#include <new>

#include "archive/streams.h"
#include "commands/tuning.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// A file's bytes handed to the coder, ending early when the pool stops.
class StoppingSource final : public codec::ByteSource {
  public:
    StoppingSource(std::span<const std::uint8_t> bytes, const OrderedPool& pool)
        : bytes_(bytes), pool_(pool) {}
    bool stopped() const { return stopped_; }

  private:
    bool refill() override {
        if (offset_ >= bytes_.size()) return false;
        if (pool_.stopping()) {
            stopped_ = true;
            return false;
        }
        const std::size_t n = std::min(bytes_.size() - offset_, CODED_PIECE);
        next_ = bytes_.data() + offset_;
        end_ = next_ + n;
        offset_ += n;
        return true;
    }
    std::span<const std::uint8_t> bytes_;
    const OrderedPool& pool_;
    std::size_t offset_ = 0;
    bool stopped_ = false;
};

// What a file of `size` bytes holds at most while ahead: its bytes and a coding that grew.
std::size_t cost_of(std::uint64_t size) {
    return static_cast<std::size_t>(2 * size + size / 8 + 4096);
}

}  // namespace

void FileJob::run() {
    coded.reserve(original.size() + original.size() / 8 + 64);
    StoppingSource in(original, *pool);
    codec::Lh1EncoderRun run = start;
    {
        codec::VectorSink out(coded);
        done = codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(original.size()))
                   .has_value();
    }
    done = done && !in.stopped();
    after = run;
    crc = archive::crc16_of(0, original);
    // A coding well below the room made for it gives the rest back.
    if (coded.size() <= coded.capacity() / 2) coded.shrink_to_fit();
}

bool PackingPool::coded_ahead(const Source& source) {
    return source.size > CODED_SMALL_SIZE && source.size <= CODED_SIZE_LIMIT;
}

PackingPool::PackingPool(const SourceList& sources, const codec::Lh1EncoderRun& run) {
    const unsigned workers = platform::helper_threads();
    if (workers == 0 || sources.size() < 2 || sources.size() > UINT32_MAX) return;
    // Host names are looked up here, on the main thread, which owns the platform's state.
    bool any_coded = false;
    for (std::uint32_t index = 0; index < sources.size(); ++index) {
        const SourceEntry entry = sources[index];
        if (entry.size <= codec::RUN_STATE_UNTOUCHED) continue;
        const std::string path = platform::host_path(entry.path);
        if (paths_.size() + path.size() + 1 > UINT32_MAX) break;
        sources_.push_back({entry.size, index, static_cast<std::uint32_t>(paths_.size())});
        paths_.append(path).push_back('\0');
        any_coded = any_coded || coded_ahead(sources_.back());
    }
    // Nothing worth a worker: the main thread alone is faster.
    if (!any_coded) {
        sources_ = {};
        paths_ = {};
        return;
    }
    pool_.emplace(workers, PACK_BUDGET, [this, run](OrderedPool& pool) { feed(pool, run); });
}

std::string PackingPool::host_path_of(std::size_t at) const {
    return std::string(paths_.c_str() + sources_[at].path);
}

std::unique_ptr<FileJob> PackingPool::read_job(std::size_t at,
                                               const codec::Lh1EncoderRun& start) const {
    auto bytes = platform::read_regular_file(host_path_of(at), CODED_SIZE_LIMIT);
    if (!bytes || bytes->empty()) return nullptr;
    auto job = std::make_unique<FileJob>();
    job->original = std::move(*bytes);
    job->start = start;
    job->pool = &*pool_;
    job->cost = cost_of(job->original.size());
    return job;
}

void PackingPool::feed(OrderedPool& pool, codec::Lh1EncoderRun run) const {
    const std::size_t n = sources_.size();
    // A long coding that starts only in its turn holds up the main thread: the large files are
    // read first, the largest first, while the budget has room for them.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i)
        if (coded_ahead(sources_[i]) && sources_[i].size >= EARLY_SIZE) large.push_back(i);
    std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) {
        return sources_[a].size > sources_[b].size;
    });
    std::vector<bool> queued(n, false);
    std::vector<bool> tried_early(n, false);

    // The run state each source starts from, known from source `first` up to source `chained`.
    std::deque<codec::Lh1EncoderRun> starts{run};
    std::size_t first = 0;
    const auto start_of = [&](std::size_t i) -> const codec::Lh1EncoderRun& {
        return starts[i - first];
    };
    // A file's size and last bytes are enough to pass over it; one that cannot be read leaves
    // the rest to the main thread.
    const auto chain_to = [&](std::size_t k) {
        for (std::size_t j = first + starts.size() - 1; j < k; ++j) {
            std::optional<platform::FileEnd> end;
            if (sources_[j].size <= UINT32_MAX)
                end = platform::read_regular_file_end(host_path_of(j), codec::RUN_STATE_TAIL);
            if (!end || end->size != sources_[j].size) return false;
            starts.push_back(codec::lh1_run_after(start_of(j), end->size, end->bytes));
        }
        return true;
    };

    for (std::size_t cursor = 0; cursor < n && !pool.stopping(); ++cursor) {
        for (const std::size_t k : large) {
            if (queued[k] || tried_early[k] || k <= cursor || k - cursor > EARLY_REACH ||
                !pool.has_room(cost_of(sources_[k].size) + PACK_BUDGET - EARLY_BUDGET))
                continue;
            tried_early[k] = true;
            if (!chain_to(k)) return;
            std::unique_ptr<FileJob> job = read_job(k, start_of(k));
            if (!job) break;
            if (first + starts.size() - 1 == k)
                starts.push_back(codec::lh1_run_after(start_of(k), job->original));
            std::unique_ptr<PoolJob> queued_job = std::move(job);
            queued[k] = pool.queue(sources_[k].index, sources_[k].index, queued_job, false);
            break;
        }
        if (!chain_to(cursor)) return;
        if (!queued[cursor] && coded_ahead(sources_[cursor])) {
            if (std::unique_ptr<FileJob> job = read_job(cursor, start_of(cursor))) {
                if (first + starts.size() - 1 == cursor)
                    starts.push_back(codec::lh1_run_after(start_of(cursor), job->original));
                std::unique_ptr<PoolJob> queued_job = std::move(job);
                pool.queue(sources_[cursor].index, sources_[cursor].index, queued_job, true);
            }
        }
        pool.fed_through(sources_[cursor].index + 1);
        // The states before the cursor are not needed again.
        if (!chain_to(cursor + 1)) return;
        starts.pop_front();
        ++first;
    }
}

const FileJob* PackingPool::take(std::size_t index, const codec::Lh1EncoderRun& run) {
    if (!pool_) return nullptr;
    // A file the feeder never codes is not waited for.
    const auto at = std::lower_bound(
        sources_.begin(), sources_.end(), index,
        [](const Source& source, std::size_t wanted) { return source.index < wanted; });
    if (at == sources_.end() || at->index != index || !coded_ahead(*at)) return nullptr;
    const auto* job = static_cast<const FileJob*>(pool_->take(index));
    if (job == nullptr || !job->done) return nullptr;
    if (job->start.repeated != run.repeated) {
        pool_->stop();
        return nullptr;
    }
    return job;
}

}  // namespace hako::commands
