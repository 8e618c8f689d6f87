// decode_pool.h -- the members of E, T and P decoded by the pool ahead of the main thread.
//
// The pool's feeder walks the headers ahead through reads of its own and reads each member's
// packed bytes; a worker decodes them into memory with the member's CRC and, for E, writes them
// whole into a file without a name, with its time and attributes. The main thread, when it comes
// to the member, names that file at the member's place if nothing stands there, or hands the
// restored bytes to the member stream; a member the pool did not decode (too large, not begun in
// time) it decodes there as it reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/member_header.h"
#include "codec/byte_io.h"
#include "commands/ordered_pool.h"
#include "platform/platform.h"

namespace hako::commands {

// One member as the feeder found it, and once decoded, what decoding gave.
struct DecodedMember {
    std::uint64_t data_start = 0;
    int method = -1;
    std::uint32_t packed_size = 0;
    std::uint32_t original_size = 0;
    // The packed bytes and the look-ahead that decoding may take past them (fewer where the
    // file ends).
    std::vector<std::uint8_t> packed;

    // E: the time and attributes its file is to have.
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint16_t attributes = 0;

    codec::DecodeResult result = codec::DecodeResult::complete;
    // The restored bytes (none kept when only their CRC is wanted), how many, their CRC.
    std::unique_ptr<std::uint8_t[]> restored;
    std::size_t restored_size = 0;
    std::uint16_t crc = 0;
    // E: the restored bytes written whole into a file without a name, when the worker could.
    platform::File written;
};

// What the workers of an extraction share to write the members' files ahead: where, and
// whether it still pays (the main thread stops it once too many go unused).
struct FileWriting {
    const platform::UnnamedFolder* folder = nullptr;
    std::atomic<std::size_t> used = 0;    // named by the main thread
    std::atomic<std::size_t> unused = 0;  // closed unnamed with their jobs
    bool pays() const;
};

// A run of members that follow each other in the archive, decoded by one worker: small members
// go many to a job, so that handing them over costs less than decoding them.
struct MemberJob final : PoolJob {
    std::size_t first = 0;  // the index of the first member's header
    std::vector<DecodedMember> members;
    bool keep_bytes = true;          // T wants only the CRC and the count
    FileWriting* writing = nullptr;  // E: where the files are written ahead, if they are

    ~MemberJob() override;
    void run() override;
};

class DecodingPool {
  public:
    // Starts the pool over the archive at `host_path` (a regular file) from the header at
    // `first_header`, when helper threads may be used; otherwise nothing is done ahead. Without
    // `keep_bytes` the restored bytes are counted and checked, not kept. With `folder` (open, and
    // outliving the pool) each member restored whole is also written into a file there.
    DecodingPool(const std::string& host_path, std::uint64_t first_header, bool keep_bytes,
                 const platform::UnnamedFolder* folder = nullptr);

    // The member of header `index` (counted from the first, taken in order) when the pool
    // decoded it, from what the feeder read for `header` at `data_start`; waits for it. Nothing
    // when it is the caller's to decode; when the archive is not what the feeder read, the pool
    // stops and every later member is the caller's.
    DecodedMember* take(std::size_t index, std::uint64_t data_start,
                        const archive::MemberHeader& header);
    // The main thread took a file that a worker wrote.
    void count_file_used() { writing_.used.fetch_add(1, std::memory_order_relaxed); }
    // The caller is past header `index`.
    void release(std::size_t index) { pool_.release(index); }
    void stop() { pool_.stop(); }

  private:
    void walk(OrderedPool& pool, const std::string& host_path, std::uint64_t offset);
    bool keep_bytes_;
    FileWriting writing_;
    std::size_t files_ahead_;  // how many written files the members walked ahead may hold
    OrderedPool pool_;
};

}  // namespace hako::commands
