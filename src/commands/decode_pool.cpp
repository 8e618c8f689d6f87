// decode_pool.cpp -- the feeder that walks an archive's members ahead and the job that decodes
// one in memory.
#include "commands/decode_pool.h"

#include <array>

#include "archive/crc16.h"
#include "archive/streams.h"
#include "commands/decode_method.h"
#include "commands/tuning.h"
#include "platform/platform.h"

namespace hako::commands {

namespace {

// Sound data and the decoders' guards take at most this many bytes past the packed size.
constexpr std::size_t LOOK_AHEAD = 2;

// A member's room: the decoder restores straight into it. Decoders never give more than the
// member's size; were one to, the rest would be dropped and counted.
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

bool decoded_by_pool(const archive::MemberHeader& header) {
    return is_coded_method(archive::method_index(header)) &&
           header.data_size <= DECODED_PACKED_LIMIT &&
           header.original_size <= DECODED_ORIGINAL_LIMIT;
}

}  // namespace

void MemberJob::run() {
    restored = std::make_unique_for_overwrite<std::uint8_t[]>(original_size);
    codec::MemorySource in(packed);
    RoomSink out(restored.get(), original_size);
    result = decode_method(method, in, out, original_size, packed_size);
    restored_size = out.restored();
    crc = archive::crc16_of(0, {restored.get(), restored_size});
    done = result != codec::DecodeResult::no_memory;
}

DecodingPool::DecodingPool(const std::string& host_path, std::uint64_t first_header)
    : pool_(platform::regular_file_size(host_path) ? platform::helper_threads() : 0, DECODE_BUDGET,
            [this, host_path, first_header](OrderedPool& pool) {
                walk(pool, host_path, first_header);
            }) {}

void DecodingPool::walk(OrderedPool& pool, const std::string& host_path, std::uint64_t offset) {
    platform::PartReader file(host_path);
    if (!file.is_open()) return;
    for (std::size_t index = 0; !pool.stopping(); ++index) {
        archive::MemberHeader header;
        std::uint64_t got = 0;
        const auto read = archive::read_header_from(
            [&](std::span<std::uint8_t> into) {
                const std::size_t n = file.read_at(offset + got, into);
                got += n;
                return n;
            },
            header);
        if (!read) return;
        const int method = archive::method_index(header);
        if (decoded_by_pool(header)) {
            auto job = std::make_unique<MemberJob>();
            job->data_start = offset + read->data_start;
            job->method = method;
            job->packed_size = header.data_size;
            job->original_size = header.original_size;
            job->packed.resize(std::size_t{header.data_size} + LOOK_AHEAD);
            job->packed.resize(file.read_at(job->data_start, job->packed));
            job->cost = MEMBER_OVERHEAD + job->packed.size() + header.original_size;
            std::unique_ptr<PoolJob> queued = std::move(job);
            pool.queue(index, queued, true);
        }
        pool.fed_through(index + 1);
        offset += read->data_start + header.data_size;
    }
}

const MemberJob* DecodingPool::take(std::size_t index, std::uint64_t data_start,
                                    const archive::MemberHeader& header) {
    // A member the feeder never decodes is not waited for.
    if (!decoded_by_pool(header)) return nullptr;
    const auto* job = static_cast<const MemberJob*>(pool_.take(index));
    if (job == nullptr) return nullptr;
    if (job->data_start != data_start || job->packed_size != header.data_size ||
        job->original_size != header.original_size ||
        job->method != archive::method_index(header)) {
        pool_.stop();
        return nullptr;
    }
    return job->done ? job : nullptr;
}

}  // namespace hako::commands
