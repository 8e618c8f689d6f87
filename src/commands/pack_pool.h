// pack_pool.h -- the files of A, U and M compressed by the pool ahead of the main thread.
//
// The pool's feeder reads the files to be coded and works out the run state each one starts
// from, which depends only on the sizes and the last bytes of the files before it; workers code
// them in memory. The largest files are read and started first, so that their long codings end
// by the time the main thread comes to them. The main thread still reads every file itself and
// writes a coding only when its bytes are the ones the coding was made from.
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

namespace hako::commands {

// A file's bytes as the feeder read them and, once coded, their "-lh1-" data coded from `start`,
// which leave the run state `after`, and their CRC.
struct CodedFile {
    std::vector<std::uint8_t> original;
    codec::Lh1EncoderRun start;
    codec::Lh1EncoderRun after;
    std::vector<std::uint8_t> coded;
    std::uint16_t crc = 0;
};

// A run of files that follow each other in the archive, coded by one worker: small files go many
// to a job, so that handing them over costs less than coding them.
struct FileJob final : PoolJob {
    std::size_t first = 0;  // the index of the first file among the sources
    std::vector<CodedFile> files;
    const OrderedPool* pool = nullptr;  // a coding under way ends when it stops

    void run() override;
};

class PackingPool {
  public:
    // Starts the pool for the sources, in their order, from the run state `run`, when helper
    // threads may be used and some file is worth coding on one; otherwise nothing is done ahead.
    PackingPool(const SourceList& sources, const codec::Lh1EncoderRun& run);

    // Source `index` (taken in order) coded from `run`, when the pool coded it; waits for it.
    // Nothing when it is the caller's to code. When the states part (a file changed under the
    // run), the pool stops and every later source is the caller's.
    const CodedFile* take(std::size_t index, const codec::Lh1EncoderRun& run);
    // The caller is past source `index`.
    void release(std::size_t index) {
        if (pool_) pool_->release(index);
    }

  private:
    struct Source {
        std::uint64_t size = 0;  // when found
        std::uint32_t path = 0;  // its host path in paths_, ended by a NUL
    };
    static bool coded_by_pool(const Source& source);
    std::string host_path_of(std::size_t at) const;
    void feed(OrderedPool& pool, codec::Lh1EncoderRun run) const;

    std::vector<Source> sources_;
    std::string paths_;
    std::optional<OrderedPool> pool_;  // started once the sources are known
};

}  // namespace hako::commands
