// delete.h -- the D command: removing members from an archive.
#pragma once

#include <string_view>

namespace hako::commands {

inline constexpr std::string_view DELETE_LABEL = "Deleting";

// Rewrites settings.archive_path without every member that a file argument selects. Errors: 5
// (25) when the archive cannot be opened "r+b", 4 when no file argument was given, 11 when no
// argument selected a member, 5 when the walk of the archive does not end at its end mark.
// Deleting every member removes the archive.
void delete_members();

}  // namespace hako::commands
