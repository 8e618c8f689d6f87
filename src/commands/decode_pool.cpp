// decode_pool.cpp -- the feeder that walks an archive's members ahead and the job that decodes
// one in memory.
#include "commands/decode_pool.h"

#include <algorithm>
#include <array>

#include "archive/crc16.h"
#include "archive/streams.h"
#include "commands/decode_method.h"
#include "commands/extract.h"
#include "commands/tuning.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// Sound data and the decoders' guards take at most this many bytes past the packed size.
constexpr std::size_t LOOK_AHEAD = 2;

// A member's room: the decoder restores straight into it. Decoders never give more than the
// member's size; were one to, the rest would be dropped.
class RoomSink final : public codec::ByteSink {
  public:
    RoomSink(std::uint8_t* room, std::size_t size) : room_(room) {
        next_ = room;
        end_ = room + size;
    }
    std::size_t restored() const {
        return overflow_ ? size_ : static_cast<std::size_t>(next_ - room_);
    }

  private:
    void drain() override {
        if (!overflow_) size_ = static_cast<std::size_t>(next_ - room_);
        overflow_ = true;
        next_ = spill_.data();
        end_ = next_ + spill_.size();
    }
    std::uint8_t* room_;
    bool overflow_ = false;
    std::size_t size_ = 0;
    std::array<std::uint8_t, 64> spill_;
};

// Restored bytes counted and checked, not kept: T's member stream writes nothing.
class CheckingSink final : public codec::ByteSink {
  public:
    CheckingSink() { start_over(); }
    std::size_t count() const { return count_; }
    std::uint16_t crc() const { return crc_; }
    void finish() override { take(); }

  private:
    void drain() override { take(); }
    void take() {
        const std::span<const std::uint8_t> bytes(window_.data(), next_);
        crc_ = archive::crc16_of(crc_, bytes);
        count_ += bytes.size();
        start_over();
    }
    void start_over() {
        next_ = window_.data();
        end_ = next_ + window_.size();
    }
    std::array<std::uint8_t, 16384> window_;
    std::size_t count_ = 0;
    std::uint16_t crc_ = 0;
};

// The archive as the feeder reads it: a window of it at a time, so that a run of small members
// costs a read of the host for many of them, not two or three for each.
class WindowedReader {
  public:
    explicit WindowedReader(const std::string& host_path) : file_(host_path) {}
    bool is_open() const { return file_.is_open(); }

    // Up to into.size() bytes from `offset`; fewer only at the end of the file or on a failure.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
            const std::uint64_t at = offset + done;
            if (at < start_ || at >= start_ + length_) {
                // A long run is read where it goes; a short one through the window.
                if (into.size() - done >= FEEDER_WINDOW)
                    return done + file_.read_at(at, into.subspan(done));
                start_ = at;
                length_ = file_.read_at(at, window_);
                if (length_ == 0) return done;
            }
            const std::size_t n =
                std::min<std::uint64_t>(into.size() - done, start_ + length_ - at);
            std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(at - start_), n,
                        into.begin() + static_cast<std::ptrdiff_t>(done));
            done += n;
        }
        return done;
    }

  private:
    platform::PartReader file_;
    std::vector<std::uint8_t> window_ = std::vector<std::uint8_t>(FEEDER_WINDOW);
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
};

bool is_stored_method(int method) {
    return method == archive::METHOD_LH0 || method == archive::METHOD_LZ4;
}

// A stored member that is only checked (T) is copied by the pool only when small.
bool decoded_by_pool(const archive::MemberHeader& header, bool keep_bytes) {
    const int method = archive::method_index(header);
    return (is_coded_method(method) ||
            (is_stored_method(method) &&
             (keep_bytes || header.data_size <= CHECKED_STORED_LIMIT))) &&
           header.data_size <= DECODED_PACKED_LIMIT &&
           header.original_size <= DECODED_ORIGINAL_LIMIT;
}

// A stored member's bytes, as the main thread copies them: no more than its packed ones, and
// damaged when it claims more. REQUIRES: all of them were read.
codec::DecodeResult copy_stored(const DecodedMember& member, codec::ByteSink& out) {
    out.write(std::span(member.packed).first(std::min(member.original_size, member.packed_size)));
    out.finish();
    return member.original_size > member.packed_size ? codec::DecodeResult::damaged
                                                     : codec::DecodeResult::complete;
}

// Restores the member into `out` by its method.
codec::DecodeResult restore(const DecodedMember& member, codec::ByteSink& out) {
    if (is_stored_method(member.method)) return copy_stored(member, out);
    codec::MemorySource in(member.packed);
    return decode_method(member.method, in, out, member.original_size, member.packed_size);
}

// The moment and attributes that the member's file gets, as the main thread would give them;
// `last` spares the time zone's look for a member stamped as the one before.
void set_file_time(DecodedMember& member, const archive::MemberHeader& header,
                   std::optional<std::pair<std::uint32_t, std::int64_t>>& last) {
    member.attributes = restored_attributes(header);
    if (const auto moment = header.best_moment()) {
        member.seconds = moment->seconds;
        member.nanoseconds = moment->nanoseconds;
        return;
    }
    const platform::DosStamp stamp{header.time(), header.date()};
    if (!last || last->first != stamp.value())
        last.emplace(stamp.value(), platform::moment_of_stamp(stamp));
    member.seconds = last->second;
}

// How many files the members walked ahead may hold; none where the host allows too few, for so
// few ahead leave the main thread waiting for each job (100,000 small files: 4.8 s with 36
// ahead, 3.8 s with none).
std::size_t files_to_write_ahead() {
    const std::size_t spare = platform::spare_descriptors(FILES_AHEAD);
    return spare >= FILES_AHEAD / 4 ? spare : 0;
}

}  // namespace

MemberJob::~MemberJob() {
    if (writing == nullptr) return;
    for (const DecodedMember& member : members)
        if (member.written.is_open()) writing->unused.fetch_add(1, std::memory_order_relaxed);
}

void MemberJob::run() {
    for (DecodedMember& member : members) {
        if (keep_bytes) {
            member.restored = std::make_unique_for_overwrite<std::uint8_t[]>(member.original_size);
            RoomSink out(member.restored.get(), member.original_size);
            member.result = restore(member, out);
            member.restored_size = out.restored();
            member.crc = archive::crc16_of(0, {member.restored.get(), member.restored_size});
            if (writing && member.result == codec::DecodeResult::complete && writing->pays())
                member.written = writing->folder->write_file(
                    {member.restored.get(), member.restored_size}, member.seconds,
                    member.nanoseconds, member.attributes);
        } else {
            CheckingSink out;
            member.result = restore(member, out);
            member.restored_size = out.count();
            member.crc = out.crc();
        }
        if (member.result == codec::DecodeResult::no_memory) return;
    }
    done = true;
}

DecodingPool::DecodingPool(const std::string& host_path, std::uint64_t first_header,
                           bool keep_bytes, const platform::UnnamedFolder* folder)
    : keep_bytes_(keep_bytes),
      writing_{keep_bytes && folder && folder->is_open() ? folder : nullptr},
      files_ahead_(writing_.folder && platform::helper_threads() > 0 ? files_to_write_ahead() : 0),
      pool_(platform::regular_file_size(host_path) ? platform::helper_threads() : 0, DECODE_BUDGET,
            [this, host_path, first_header](OrderedPool& pool) {
                walk(pool, host_path, first_header);
            }) {}

void DecodingPool::walk(OrderedPool& pool, const std::string& host_path, std::uint64_t offset) {
    WindowedReader file(host_path);
    if (!file.is_open()) return;
    std::unique_ptr<MemberJob> job;
    std::size_t job_bytes = 0;  // what the job's members hold, beside the files' count
    std::size_t index = 0;
    // Members whose files are written ahead each hold a descriptor until released: the budget
    // keeps at most FILES_AHEAD of them.
    const bool writing = files_ahead_ > 0;
    const std::size_t least_cost = writing ? DECODE_BUDGET / files_ahead_ : 0;
    std::optional<std::pair<std::uint32_t, std::int64_t>> last_stamp;
    // The members gathered so far go to a worker, and every member before `next` is fed.
    const auto hand_over = [&](std::size_t next) {
        if (job) {
            const std::size_t first = job->first;
            const std::size_t last = first + job->members.size() - 1;
            std::unique_ptr<PoolJob> queued = std::move(job);
            pool.queue(first, last, queued, true);
        }
        job.reset();
        pool.fed_through(next);
    };
    for (; !pool.stopping(); ++index) {
        archive::MemberHeader header;
        std::uint64_t got = 0;
        const auto read = archive::read_header_from(
            [&](std::span<std::uint8_t> into) {
                const std::size_t n = file.read_at(offset + got, into);
                got += n;
                return n;
            },
            header);
        if (!read) break;
        const std::uint64_t data_start = offset + read->data_start;
        bool pooled = decoded_by_pool(header, keep_bytes_) && (job || !pool.main_is_at(index));
        std::vector<std::uint8_t> packed;
        if (pooled) {
            packed.resize(std::size_t{header.data_size} + LOOK_AHEAD);
            packed.resize(file.read_at(data_start, packed));
            // A stored member cut short is the main thread's to find so.
            if (is_stored_method(archive::method_index(header)) &&
                packed.size() < std::min(header.original_size, header.data_size))
                pooled = false;
        }
        if (!pooled) {
            hand_over(index + 1);
        } else {
            if (!job) {
                job = std::make_unique<MemberJob>();
                job->first = index;
                job->keep_bytes = keep_bytes_;
                job->writing = writing ? &writing_ : nullptr;
                job_bytes = 0;
            }
            DecodedMember& member = job->members.emplace_back();
            member.data_start = data_start;
            member.method = archive::method_index(header);
            member.packed_size = header.data_size;
            member.original_size = header.original_size;
            member.packed = std::move(packed);
            if (writing) set_file_time(member, header, last_stamp);
            const std::size_t bytes =
                MEMBER_OVERHEAD + member.packed.size() + (keep_bytes_ ? header.original_size : 0);
            job_bytes += bytes;
            job->cost += std::max(bytes, least_cost);
            if (job_bytes >= ITEMS_PER_JOB_COST ||
                (writing && job->members.size() >= FILES_PER_JOB))
                hand_over(index + 1);
        }
        offset += read->data_start + header.data_size;
    }
    hand_over(index);
}

bool FileWriting::pays() const {
    return unused.load(std::memory_order_relaxed) <
           UNUSED_FILES_SPARED + used.load(std::memory_order_relaxed) / UNUSED_FILES_SHARE;
}

DecodedMember* DecodingPool::take(std::size_t index, std::uint64_t data_start,
                                  const archive::MemberHeader& header) {
    // A member the feeder never decodes is not waited for.
    if (!decoded_by_pool(header, keep_bytes_)) return nullptr;
    auto* job = static_cast<MemberJob*>(pool_.take(index));
    if (job == nullptr || !job->done) return nullptr;
    DecodedMember& member = job->members[index - job->first];
    if (member.data_start != data_start || member.packed_size != header.data_size ||
        member.original_size != header.original_size ||
        member.method != archive::method_index(header)) {
        pool_.stop();
        return nullptr;
    }
    return &member;
}

}  // namespace hako::commands
