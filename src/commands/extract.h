// extract.h -- the E, X, T and P commands: extracting, testing and printing members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_header.h"
#include "archive/streams.h"
#include "platform/platform.h"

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

// What prepare_directories and decide_on_place decided; the last three are skips that the
// caller reports.
enum class OutputDecision {
    create,
    skip,
    outside,      // a directory on the way is a symbolic link
    not_a_file,   // a FIFO, device or socket stands at the place
    the_archive,  // the place is the archive being read
};

// For E: makes the missing directories of base_dir + `part`, up to its last '\' (one question
// for the whole path unless assume_yes; error 23 for one that cannot be made or is a file):
// create when they all stand, skip when the user said no, outside for a link on the way below
// base_dir, where no directory is entered through a symbolic link.
OutputDecision prepare_directories(const std::string& part);
// For E, once the directories stand: whether what stands at the place may be replaced by the
// member of `header`. An entry at the place counts as itself (a link's own time), and the file
// that is `archive_id` is never replaced. `found`, when given, gets what stood at the place.
OutputDecision decide_on_place(const std::string& part, const archive::MemberHeader& header,
                               const std::optional<platform::FileId>& archive_id,
                               platform::Place* found = nullptr);

// The attributes a restored file gets: the member's MS-DOS attribute word, or for a member that
// carries only a Unix mode, read-only from its owner-write bit. No other bit of the mode counts.
std::uint16_t restored_attributes(const archive::MemberHeader& header);

// Hands the line to the command interpreter and waits; an empty line does nothing.
void run_command_line(std::string_view line);

// The part of the output path that comes from the stored name, or nothing when that part would
// not name a file strictly inside the base directory: an empty component, "." or "..", or a
// ':' (a drive), or a zero byte. '/' is taken for a separator, as the host does. Without
// `keep_paths` the part is the bare name (after the last separator, else after the first ':').
std::optional<std::string> member_output_part(std::string_view stored_name, bool keep_paths);

}  // namespace hako::commands
