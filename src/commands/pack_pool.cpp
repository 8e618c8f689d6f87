// pack_pool.cpp -- the feeder that plans the files to be read and coded, and the job that does it.
#include "commands/pack_pool.h"

#include <algorithm>
#include <new>
#include <tuple>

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
    std::optional<codec::Lh1EncoderRun> run = packer->state_before(first);
    files.reserve(run ? count : 0);
    for (std::size_t at = first; run && at < first + count && !pool->stopping(); ++at) {
        // A file larger than listed is not held here: the budget counted what was listed.
        std::optional<platform::WholeFile> read =
            platform::read_whole_file(packer->host_path_of(at), packer->sources_[at].size);
        if (!read) break;
        CodedFile file;
        file.read = std::move(*read);
        const std::span<const std::uint8_t> original = file.read.bytes;
        file.start = *run;
        file.coded.reserve(original.size() + original.size() / 8 + 64);
        StoppingSource in(original, *pool);
        bool coded = false;
        {
            codec::VectorSink out(file.coded);
            coded = codec::lh1_encode(*run, in, out, static_cast<std::uint32_t>(original.size()))
                        .has_value();
        }
        if (!coded || in.stopped()) break;
        file.after = *run;
        file.crc = archive::crc16_of(0, original);
        // A coding well below the room made for it gives the rest back.
        if (file.coded.size() <= file.coded.capacity() / 2) file.coded.shrink_to_fit();
        files.push_back(std::move(file));
    }
    done = true;
}

bool PackingPool::coded_by_pool(const Source& source) {
    return source.size <= CODED_SIZE_LIMIT;
}

PackingPool::PackingPool(const SourceList& sources, const codec::Lh1EncoderRun& run)
    : first_run_(run) {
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
    pool_.emplace(workers, PACK_BUDGET, [this](OrderedPool& pool) { feed(pool); });
}

std::string PackingPool::host_path_of(std::size_t at) const {
    return std::string(paths_.c_str() + sources_[at].path);
}

std::optional<codec::Lh1EncoderRun> PackingPool::state_before(std::size_t at) const {
    // A file of at least this many bytes sets the whole state, whatever the run held before it:
    // mostly the one file before is read again.
    constexpr std::size_t SETTING =
        codec::RUN_STATE_UNTOUCHED + std::tuple_size_v<decltype(codec::Lh1EncoderRun::repeated)>;
    std::vector<platform::FileEnd> ends;
    for (std::size_t j = at; j > 0 && (ends.empty() || ends.back().size < SETTING);) {
        --j;
        std::optional<platform::FileEnd> end =
            platform::read_regular_file_end(host_path_of(j), codec::RUN_STATE_TAIL);
        if (!end || end->size > UINT32_MAX) return std::nullopt;
        ends.push_back(std::move(*end));
    }
    codec::Lh1EncoderRun run = first_run_;
    for (auto end = ends.rbegin(); end != ends.rend(); ++end)
        run = codec::lh1_run_after(run, end->size, end->bytes);
    return run;
}

void PackingPool::feed(OrderedPool& pool) const {
    const std::size_t n = sources_.size();
    // A long coding that starts only in its turn holds up the main thread: the large files are
    // started first, the largest first, while the budget has room for them.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i)
        if (coded_by_pool(sources_[i]) && sources_[i].size >= EARLY_SIZE) large.push_back(i);
    std::stable_sort(large.begin(), large.end(), [&](std::size_t a, std::size_t b) {
        return sources_[a].size > sources_[b].size;
    });
    std::vector<bool> queued(n, false);
    std::vector<bool> tried_early(n, false);

    const auto new_job = [&](std::size_t at) {
        auto job = std::make_unique<FileJob>();
        job->first = at;
        job->packer = this;
        job->pool = &pool;
        return job;
    };
    // A job of the one file at `at`, costed by its listed size.
    const auto job_of = [&](std::size_t at) -> std::unique_ptr<PoolJob> {
        std::unique_ptr<FileJob> job = new_job(at);
        job->count = 1;
        job->cost = cost_of(sources_[at].size);
        return job;
    };
    // The small files gathered so far, in their order, go to a worker.
    std::unique_ptr<FileJob> gathered;
    const auto hand_over = [&] {
        if (!gathered) return;
        const std::size_t from = gathered->first;
        const std::size_t next = from + gathered->count;
        std::unique_ptr<PoolJob> job = std::move(gathered);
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
            std::unique_ptr<PoolJob> early = job_of(k);
            queued[k] = pool.queue(k, k, early, false);
            break;
        }
        const std::uint64_t size = sources_[cursor].size;
        if (queued[cursor] || !coded_by_pool(sources_[cursor]) ||
            (!gathered && pool.main_is_at(cursor))) {
            hand_over();
        } else if (size > CODED_SMALL_SIZE) {
            hand_over();
            std::unique_ptr<PoolJob> own = job_of(cursor);
            pool.queue(cursor, cursor, own, true);
        } else {
            if (!gathered) gathered = new_job(cursor);
            gathered->cost += cost_of(size);
            ++gathered->count;
            if (gathered->cost >= ITEMS_PER_JOB_COST) hand_over();
        }
        // What is gathered is not fed yet.
        pool.fed_through(gathered ? gathered->first : cursor + 1);
    }
    hand_over();
}

const CodedFile* PackingPool::take(std::size_t index) {
    // A file the feeder never reads is not waited for.
    if (!pool_ || index >= sources_.size() || !coded_by_pool(sources_[index])) return nullptr;
    const auto* job = static_cast<const FileJob*>(pool_->take(index));
    if (job == nullptr || !job->done || index - job->first >= job->files.size()) return nullptr;
    const CodedFile& file = job->files[index - job->first];
    // A file changed since, or gone, is read again in its turn, as it is now.
    if (platform::version_at(host_path_of(index)) != file.read.version) return nullptr;
    return &file;
}

}  // namespace hako::commands
