// pack_pool.h -- the files of A, U and M read and compressed by the pool ahead of the main thread.
//
// The pool's feeder plans jobs from the sizes the listing found; workers read the files and code
// them in memory, each job from the run state it works out from the ends of the files before it.
// The largest files are started first, so that their long codings end by the time the main
// thread comes to them. The main thread takes a file a worker read only while the file under its
// name is still the version that was read, and writes its coding only when the run state it was
// made from is the one the run has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/lh1.h"
#include "commands/gather.h"
#include "commands/ordered_pool.h"
#include "platform/platform.h"

namespace hako::commands {

// A file as a worker read it and its "-lh1-" data coded from `start`, which leave the run state
// `after`, and their CRC.
struct CodedFile {
    platform::WholeFile read;
    codec::Lh1EncoderRun start;
    codec::Lh1EncoderRun after;
    std::vector<std::uint8_t> coded;
    std::uint16_t crc = 0;
};

class PackingPool;

// A run of files that follow each other in the archive, read and coded by one worker: small files
// go many to a job, so that handing them over costs less than coding them.
struct FileJob final : PoolJob {
    std::size_t first = 0;  // the index of the first file among the sources
    std::size_t count = 0;  // the files it is for
    // Those read and coded, from the first on: a file that cannot be, and those after it, are
    // the main thread's.
    std::vector<CodedFile> files;
    const PackingPool* packer = nullptr;
    const OrderedPool* pool = nullptr;  // a coding under way ends when it stops

    void run() override;
};

class PackingPool {
  public:
    // Starts the pool for the sources, in their order, from the run state `run`, when helper
    // threads may be used and there are files to read ahead; otherwise nothing is done ahead.
    PackingPool(const SourceList& sources, const codec::Lh1EncoderRun& run);

    // Source `index` (taken in order) as a worker read and coded it, while the file under its
    // name is still the version read (looked at now); waits for it. Nothing when it is the
    // caller's to read.
    const CodedFile* take(std::size_t index);
    // The caller is past source `index`.
    void release(std::size_t index) {
        if (pool_) pool_->release(index);
    }

  private:
    friend struct FileJob;
    struct Source {
        std::uint64_t size = 0;  // as listed
        std::uint32_t path = 0;  // its host path in paths_, ended by a NUL
    };
    static bool coded_by_pool(const Source& source);
    std::string host_path_of(std::size_t at) const;
    // The run state that source `at` starts from, from the ends of the files before it as they
    // read now; nothing when one cannot be read.
    std::optional<codec::Lh1EncoderRun> state_before(std::size_t at) const;
    void feed(OrderedPool& pool) const;

    codec::Lh1EncoderRun first_run_;
    std::vector<Source> sources_;
    std::string paths_;
    std::optional<OrderedPool> pool_;  // started once the sources are known
};

}  // namespace hako::commands
