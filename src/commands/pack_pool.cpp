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
    for (CodedFile& file : files) {
        file.coded.reserve(file.original.size() + file.original.size() / 8 + 64);
        StoppingSource in(file.original, *pool);
        codec::Lh1EncoderRun run = file.start;
        bool coded = false;
        {
            codec::VectorSink out(file.coded);
            coded =
                codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(file.original.size()))
                    .has_value();
        }
        if (!coded || in.stopped()) return;
        file.after = run;
        file.crc = archive::crc16_of(0, file.original);
        // A coding well below the room made for it gives the rest back.
        if (file.coded.size() <= file.coded.capacity() / 2) file.coded.shrink_to_fit();
    }
    done = true;
}

bool PackingPool::coded_by_pool(const Source& source) {
    return source.size > 0 && source.size <= CODED_SIZE_LIMIT;
}

PackingPool::PackingPool(const SourceList& sources, const codec::Lh1EncoderRun& run) {
    const unsigned workers = platform::helper_threads();
    if (workers == 0 || sources.size() < 2) return;
    // Host names are looked up here, on the main thread, which owns the platform's state.
    sources_.reserve(sources.size());
    for (std::size_t index = 0; index < sources.size(); ++index) {
        const SourceEntry entry = sources[index];
        const std::string path = platform::host_path(entry.path);
        if (paths_.size() + path.size() + 1 > UINT32_MAX) break;
        sources_.push_back({entry.size, static_cast<std::uint32_t>(paths_.size())});
        paths_.append(path).push_back('\0');
    }
    paths_.shrink_to_fit();
    pool_.emplace(workers, PACK_BUDGET, [this, run](OrderedPool& pool) { feed(pool, run); });
}

std::string PackingPool::host_path_of(std::size_t at) const {
    return std::string(paths_.c_str() + sources_[at].path);
}

void PackingPool::feed(OrderedPool& pool, codec::Lh1EncoderRun run) const {
    const std::size_t n = sources_.size();
    // A long coding that starts only in its turn holds up the main thread: the large files are
    // read first, the largest first, while the budget has room for them.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i)
        if (coded_by_pool(sources_[i]) && sources_[i].size >= EARLY_SIZE) large.push_back(i);
    std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) {
        return sources_[a].size > sources_[b].size;
    });
    std::vector<bool> queued(n, false);
    std::vector<bool> tried_early(n, false);

    // The run state each source starts from, known from source `first` on, as far as `starts`
    // goes.
    std::deque<codec::Lh1EncoderRun> starts{run};
    std::size_t first = 0;
    const auto start_of = [&](std::size_t i) -> const codec::Lh1EncoderRun& {
        return starts[i - first];
    };
    const auto chained = [&] { return first + starts.size() - 1; };
    // A file's size and last bytes are enough to pass over it; one that cannot be read leaves
    // the rest to the main thread.
    const auto chain_to = [&](std::size_t k) {
        for (std::size_t j = chained(); j < k; ++j) {
            std::optional<platform::FileEnd> end;
            if (sources_[j].size <= UINT32_MAX)
                end = platform::read_regular_file_end(host_path_of(j), codec::RUN_STATE_TAIL);
            if (!end || end->size != sources_[j].size) return false;
            starts.push_back(codec::lh1_run_after(start_of(j), end->size, end->bytes));
        }
        return true;
    };
    // The file at `at`, read whole to be coded from its start; its run state after it is known
    // from its bytes.
    const auto read_file = [&](std::size_t at) -> std::optional<CodedFile> {
        auto bytes = platform::read_regular_file(host_path_of(at), CODED_SIZE_LIMIT);
        if (!bytes || bytes->empty()) return std::nullopt;
        CodedFile file;
        file.original = std::move(*bytes);
        file.start = start_of(at);
        if (chained() == at) starts.push_back(codec::lh1_run_after(file.start, file.original));
        return file;
    };
    const auto new_job = [&](std::size_t at) {
        auto job = std::make_unique<FileJob>();
        job->first = at;
        job->pool = &pool;
        return job;
    };
    // A job of the one file at `at`, costed by its bytes.
    const auto job_of = [&](std::size_t at, CodedFile&& file) -> std::unique_ptr<PoolJob> {
        std::unique_ptr<FileJob> job = new_job(at);
        job->cost = cost_of(file.original.size());
        job->files.push_back(std::move(file));
        return job;
    };
    // The small files gathered so far, in their order, go to a worker.
    std::unique_ptr<FileJob> gathered;
    const auto hand_over = [&] {
        if (!gathered) return;
        const std::size_t from = gathered->first;
        std::unique_ptr<PoolJob> job = std::move(gathered);
        const std::size_t next = from + static_cast<FileJob&>(*job).files.size();
        pool.queue(from, next - 1, job, true);
        pool.fed_through(next);
        gathered.reset();
    };

    for (std::size_t cursor = 0; cursor < n && !pool.stopping(); ++cursor) {
        for (const std::size_t k : large) {
            if (queued[k] || tried_early[k] || k <= cursor || k - cursor > EARLY_REACH ||
                !pool.has_room(cost_of(sources_[k].size) + PACK_BUDGET - EARLY_BUDGET))
                continue;
            tried_early[k] = true;
            if (!chain_to(k)) return hand_over();
            std::optional<CodedFile> file = read_file(k);
            if (!file) break;
            std::unique_ptr<PoolJob> early = job_of(k, std::move(*file));
            queued[k] = pool.queue(k, k, early, false);
            break;
        }
        if (!chain_to(cursor)) return hand_over();
        std::optional<CodedFile> file;
        if (!queued[cursor] && coded_by_pool(sources_[cursor]) &&
            (gathered || !pool.main_is_at(cursor)))
            file = read_file(cursor);
        if (!file) {
            hand_over();
        } else if (file->original.size() > CODED_SMALL_SIZE) {
            hand_over();
            std::unique_ptr<PoolJob> own = job_of(cursor, std::move(*file));
            pool.queue(cursor, cursor, own, true);
        } else {
            if (!gathered) gathered = new_job(cursor);
            gathered->cost += cost_of(file->original.size());
            gathered->files.push_back(std::move(*file));
            if (gathered->cost >= ITEMS_PER_JOB_COST) hand_over();
        }
        // What is gathered is not fed yet.
        pool.fed_through(gathered ? gathered->first : cursor + 1);
        // The states before the cursor are not needed again.
        if (!chain_to(cursor + 1)) return hand_over();
        starts.pop_front();
        ++first;
    }
    hand_over();
}

const CodedFile* PackingPool::take(std::size_t index, const codec::Lh1EncoderRun& run) {
    // A file the feeder never codes is not waited for.
    if (!pool_ || index >= sources_.size() || !coded_by_pool(sources_[index])) return nullptr;
    const auto* job = static_cast<const FileJob*>(pool_->take(index));
    if (job == nullptr || !job->done) return nullptr;
    const CodedFile& file = job->files[index - job->first];
    if (file.start.repeated != run.repeated) {
        pool_->stop();
        return nullptr;
    }
    return &file;
}

}  // namespace hako::commands
