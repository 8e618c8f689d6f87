// dispatch.h -- running the chosen command once per archive.
#pragma once

namespace hako::driver {

// Runs settings.command on the archive at settings.archive_path, then writes a line end to the
// error stream.
void dispatch_command();

// Runs the command: once for an updating command, else once per file that the archive name
// matches, then the unmatched report for E, X, T, P and S.
void run_archives();

}  // namespace hako::driver
