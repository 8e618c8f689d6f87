// place_files.h -- files made whole under a temporary name beside their place and then given its
// name: the members that E and X restore and the programs that S writes.
//
// A kill or a crash of the run leaves the old file or none under the name, never a cut one, and
// whatever stood there (a link, a file with other names) is replaced, never written through.
// Calling order: create_new_file, the file's data, time and attributes, settle_new_file, close;
// driver::open_streams.output_place names what a fatal error removes at each step.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hako::commands {

// The temporary names, tried in turn in the place's folder: the first, unless other runs are
// replacing files in the same folder at the same moment. A user who finds one after a kill
// knows it for hako's, and so does the next run that makes a file there.
inline constexpr std::array<std::string_view, 4> NEW_FILE_NAMES = {"HAKO_NEW.TMP", "HAKO_NE1.TMP",
                                                                   "HAKO_NE2.TMP", "HAKO_NE3.TMP"};

// Makes the file that is to take the place `below` (below settings.base_dir). A file for a free
// place has no name where the host allows, and nothing of it outlives the run. Otherwise it is
// made under the first temporary name that no other run holds, locked for as long as it stays
// open, and registered in open_streams.output_place from the moment it exists; one that nobody
// holds was left by an interrupted run: it is removed, with a notice, and made anew. `temporary`
// gets the name. A file that cannot be made is not open, and `status` tells why (access_denied
// for a directory at the place too): the caller names it with cannot_make, once it has said what
// it was doing. `known` is what find_place answered for the place, when nothing was done there
// since.
platform::File create_new_file(const std::string& below, std::string& temporary,
                               platform::OpenStatus& status,
                               const platform::Place* known = nullptr);

// Error 25 naming `shown` when access was denied, 12 otherwise.
[[noreturn]] void cannot_make(platform::OpenStatus status, const std::string& shown);

// Gives the file made by create_new_file the place `below` in one step (error 25 or 12 naming
// `shown` when it cannot, the file removed), and registers the place itself in
// open_streams.output_place: the file is whole there, and is removed should it fail to close.
void settle_new_file(platform::File& file, const std::string& temporary, const std::string& below,
                     const std::string& shown);

// Removes what create_new_file made under `temporary`, before the file is closed.
void remove_new_file(const platform::File& file, const std::string& temporary);

}  // namespace hako::commands
