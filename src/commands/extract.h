// extract.h -- the E, X, T and P commands: extracting, testing and printing members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_header.h"
#include "archive/streams.h"

namespace hako::commands {

// The viewer temporary file, made in the work directory (or the current one).
inline constexpr std::string_view VIEWER_FILE_NAME = "HAKO_VW.TMP";

// Runs settings.command (E, T or P) over the archive at settings.archive_path and gives the
// number of members processed. REQUIRES: the dispatch has set command, test_mode and
// viewer_mode; for P, `printed` is the member stream that print_archive opened (standard output
// or the viewer temporary file), which stays its own; for E and T it is null.
std::uint32_t extract_archive(archive::Stream* printed = nullptr);

// The P command for the current archive: to standard output (viewer_mode 0), or into the viewer
// temporary file on which viewer_command is run once, when at least one member was printed.
void print_archive();

enum class OutputDecision { create, skip };

// Makes the missing directories of `path` (one question for the whole path unless assume_yes)
// and decides whether an existing file may be replaced by the member of `header`; a replaced
// file has its read-only attribute lifted first. Error 23 for a directory that cannot be made.
OutputDecision prepare_output(const std::string& path, const archive::MemberHeader& header);

// Hands the line to the command interpreter and waits; an empty line does nothing.
void run_command_line(std::string_view line);

// The part of the output path that comes from the stored name, or nothing when that part would
// not name a file strictly inside the base directory: an empty component, "." or "..", or a
// ':' (a drive). '/' is taken for a separator, as the host does. Without `keep_paths` the part
// is the bare name (after the last separator, else after the first ':').
std::optional<std::string> member_output_part(std::string_view stored_name, bool keep_paths);

}  // namespace hako::commands
