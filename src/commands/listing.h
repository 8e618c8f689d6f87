// listing.h -- the L and V commands and the compression ratio.
#pragma once

#include <cstdint>

namespace hako::commands {

// Lists the selected members of the archive at settings.archive_path on standard output.
void list_archive();

// a/b in tenths of a per cent, rounded; 0 when b is 0.
std::uint32_t ratio_per_mille(std::uint32_t a, std::uint32_t b);

}  // namespace hako::commands
