// archive_end.h -- whether a walk of an archive's headers stopped where a whole archive ends.
#pragma once

#include <cstdint>

#include "archive/streams.h"

namespace hako::commands {

// Whether the walk whose last member's data end at `next_header` (0 before the first header)
// stopped at an end mark that is the file's last byte. Moves the stream.
bool ends_whole(archive::Stream& archive, std::uint64_t next_header);

// When it did not (a damaged header, a member cut short, no end mark, bytes after it): a warning
// naming the archive on the error stream, after what the command wrote, and status 1. The walk
// itself stays silent, as it lists and extracts what it could read.
void warn_unless_whole(archive::Stream& archive, std::uint64_t next_header);

}  // namespace hako::commands
