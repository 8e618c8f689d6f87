// rewrite.h -- how an archive is changed: a locked temporary archive beside it, filled from the
// old archive and the command's own members, and one atomic swap that puts it in place.
//
// The archive's name always holds a whole archive: the old one, read where it lies and never
// renamed, until the instant the synced new one replaces it. Calling order: lock_archive (before
// anything is read), open_archive_for_update, then per old member (next_old_member) copy_member,
// skip_member or the command's own handling, and finally finish_rewrite. Every step keeps
// driver::open_streams current, so a fatal error (Ctrl-Break included) at any moment removes the
// temporary files and leaves the archive as it was, or, once the new archive stands in its
// place, the new one.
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
// A work file of an interrupted run, found unlocked and removed.
inline constexpr std::string_view LEFTOVER_NOTICE =
    "Borrado el fichero temporal de una ejecucion interrumpida";
// The old archive under the backup name of an earlier version, put back where it belongs.
inline constexpr std::string_view RESTORED_NOTICE =
    "Recuperado el archivo que una ejecucion interrumpida dejo como copia de seguridad";
// Written before error 7 when another run holds the lock of a work file.
inline constexpr std::string_view IN_USE_WARNING =
    "El fichero de trabajo esta en uso por otra ejecucion de hako";
// Written with the backup file's name when it lies beside an archive that exists.
inline constexpr std::string_view BACKUP_WARNING =
    "Aviso : copia de seguridad de una ejecucion interrumpida; revisela y borrela";

struct RewriteState {
    archive::Stream archive;   // the old archive, read where it lies
    bool old_archive = false;  // an old archive exists and is the archive stream
    // With a work directory elsewhere: the locked temporary beside the archive, which the new
    // archive is copied into. Otherwise the new archive is built in it as `temporary`.
    platform::File lock;
    archive::Stream temporary;         // the new archive while it is built
    std::string lock_path;             // the temporary archive beside the archive
    std::string temporary_path;        // where the new archive is built: lock_path or the work file
    archive::MemberHeader old_header;  // the old member just read
    std::uint64_t next_header = 0;     // where the old archive's next header starts
    // The greatest date and time (date high, time low) of any member written, added or copied.
    std::uint32_t newest_stamp = 0;
};

// Creates `path` new and exclusively and takes its lock, for as long as the file stays open;
// `registered` (the entry of driver::open_streams that a fatal error deletes) names it from the
// moment it exists. A file of that name whose lock nobody holds was left by an interrupted run:
// it is removed, with a notice, and made anew. Error 7 naming it when its lock is held (another
// run uses it), when something else stands under the name (a symbolic link is never followed),
// or when it cannot be made; 25 when access is denied.
platform::File create_work_file(const std::string& path, std::string& registered);

// The first step of every rewrite: the temporary archive beside the archive, locked (and with
// the work directory, the work file too). Then a backup file of an earlier version's interrupted
// run: restored under the archive's name when the archive is missing (error 6 if that fails),
// otherwise named in a warning.
void lock_archive(RewriteState& state);

// Opens settings.archive_path "r+b" as the archive stream: whether it may be written is the test.
// Only a missing archive is no archive: with `must_exist` that is error 5, otherwise false (a new
// one will be made). Access denied is error 25; anything else, or an archive that is no regular
// file, error 5.
bool open_archive_for_update(RewriteState& state, bool must_exist);

// The old archive's next member. The walk must end at the end mark that is the file's last
// byte: any other stop (damage, no end mark, bytes behind it, an empty file) is an archive whose
// rest cannot be vouched for, and the rewrite is abandoned with error 5.
std::optional<archive::HeaderRead> next_old_member(RewriteState& state);

// Copies the member just read, header and data byte for byte, into the temporary archive.
void copy_member(RewriteState& state);
// Moves the archive stream past the member just read.
void skip_member(RewriteState& state);

// Reports the unmatched arguments (error 11 when none matched), then: with no change, removes
// the temporary archive and leaves the archive as it was, byte and date; with every member gone,
// removes the archive; else writes the end mark, syncs the new archive (copied from the work
// directory first, if it was built there), gives it the old archive's permissions and puts it
// in the archive's place with one atomic rename, and syncs the directory.
void finish_rewrite(RewriteState& state, std::uint64_t change_count);

// Deletes a work file and then closes it (its lock keeps the name ours until the end), and marks
// it gone in driver::open_streams.temporary.
void discard_temporary(archive::Stream& temporary, const std::string& path);

}  // namespace hako::commands
