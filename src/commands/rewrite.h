// rewrite.h -- how an archive is changed: the old one under the backup name, the new one built
// as the temporary archive, and the finish that puts one or the other in place.
//
// Calling order: open the archive (open_archive_for_update), open_for_rewrite, create_new_archive,
// then per old member (next_old_member) copy_member, skip_member or the command's own handling,
// and finally finish_rewrite. A new archive skips open_for_rewrite. Every step keeps
// driver::open_streams current, so a fatal error (Ctrl-Break included) at any moment leaves the
// old archive under its name, or, once the new archive stands complete in its place, the new
// one; never a backup file or an unfinished temporary archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/member_header.h"
#include "archive/streams.h"

namespace hako::commands {

// Printed with the archive's name before an existing archive is rewritten.
inline constexpr std::string_view UPDATE_LABEL = "Actualizando el archivo";
// Printed just before the new archive is copied back from the work directory.
inline constexpr std::string_view COPY_BACK_NOTICE =
    "Copiando el archivo nuevo desde el directorio de trabajo ";

struct RewriteState {
    archive::Stream archive;    // the old archive (the backup file); the copy-back's output
    bool old_archive = false;   // an old archive exists and lies under the backup name
    archive::Stream temporary;  // the new archive while it is built
    std::string temporary_path;
    archive::MemberHeader old_header;  // the old member just read
    std::uint64_t next_header = 0;     // where the old archive's next header starts
    // The greatest date and time (date high, time low) of any member written, added or copied.
    std::uint32_t newest_stamp = 0;
};

// Opens settings.archive_path "r+b" as the archive stream. With `must_exist` a failure is error 5
// (25 when access is denied); otherwise only a denial is an error (25), and a missing archive
// gives false: a new one will be made.
bool open_archive_for_update(RewriteState& state, bool must_exist);

// Closes the archive stream, renames the archive to the backup file and opens that for reading
// as the archive stream. Error 6 when the rename fails (a stale backup file is never replaced);
// error 5 naming the archive, after renaming it back, when the backup file cannot be opened.
void open_for_rewrite(RewriteState& state);

// Creates the temporary archive (error 7).
void create_new_archive(RewriteState& state);

// The old archive's next member. At its end, the walk must have stopped at the end mark or at
// the end of the file where the next size byte would be; any other stop is a damaged header,
// and the rewrite is abandoned with error 5 naming the archive.
std::optional<archive::HeaderRead> next_old_member(RewriteState& state);

// Copies the member just read, header and data byte for byte, into the temporary archive.
void copy_member(RewriteState& state);
// Moves the archive stream past the member just read.
void skip_member(RewriteState& state);

// Reports the unmatched arguments (error 11 when none matched), then: with no change, deletes the
// temporary archive and renames the backup back; with every member gone, deletes both; else
// writes the end mark, syncs the new archive and puts it under the archive's name (renamed, or
// copied back through the work directory), and only then deletes the backup file.
void finish_rewrite(RewriteState& state, std::uint64_t change_count);

// Flushes `stream`, gives the file the newest member time when stamp_archive is on, syncs it to
// disk and closes it; a failure is error 14 naming `path`.
// Closes and deletes a temporary archive (of a rewrite or of the S command) and marks it gone.
void discard_temporary(archive::Stream& temporary, const std::string& path);

void close_stamped(RewriteState& state, archive::Stream& stream, std::string_view path);

}  // namespace hako::commands
