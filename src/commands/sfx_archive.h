// sfx_archive.h -- the self-extracting programs that S writes, read as the archives they hold.
#pragma once

#include <cstdint>

#include "archive/streams.h"

namespace hako::commands {

// Where the archive data begin in the archive file open in `archive` (just opened, at its
// start): behind the stub when the file is a self-extracting program that S wrote, else at 0.
// Leaves the stream there, so that the walk of its headers starts as in any archive.
std::uint64_t seek_archive_data(archive::Stream& archive);

}  // namespace hako::commands
