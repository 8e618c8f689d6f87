// update.h -- the A, U, M and F commands: putting files into an archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/member_header.h"
#include "archive/streams.h"
#include "codec/lh1.h"
#include "commands/gather.h"
#include "commands/rewrite.h"

namespace hako::commands {

// Printed with the archive's name when A, U or M makes a new archive, and by F.
inline constexpr std::string_view CREATE_LABEL = "Creando el archivo";
inline constexpr std::string_view FRESHEN_LABEL = "Refrescando el archivo";
// The progress label while a file is compressed.
inline constexpr std::string_view COMPRESS_LABEL = "Comprimiendo";

// Written with a file's name when bytes were added to it while it was read.
inline constexpr std::string_view GREW_WARNING =
    "Aviso : el fichero crecio mientras se leia; lo anadido no se ha guardado";
// Written by F with the path when what stands there is no regular file.
inline constexpr std::string_view NOT_REGULAR_WARNING =
    "Aviso : no es un fichero normal; el miembro queda como estaba";

// Written with a file's name when M keeps a file that changed after it was read.
inline constexpr std::string_view CHANGED_WARNING =
    "Aviso : el fichero ha cambiado despues de leerse; no se borra";

// A gathered file that M may delete, and the version of it that was read.
struct MovedSource {
    SourceEntry entry;
    std::optional<platform::FileVersion> version;
};

// What one adding command holds for the run.
struct UpdateState {
    RewriteState rewrite;
    // The window's repeated bytes carry from member to member for the whole run.
    codec::Lh1EncoderRun encoder;
    archive::Stream source;  // the member stream: the file being added
    archive::MemberHeader new_header;
    // For M: the version of the member stream's file when it was opened.
    std::optional<platform::FileVersion> source_version;
    // The gathered files that the new archive holds, whole or by a member as new or newer: the
    // only ones that M may delete. Kept for M alone.
    std::vector<MovedSource> moved;
};

// A, U and M: gathers the files, merges them with the old members in one sorted pass, puts the
// new archive in place; M then deletes every gathered file. Errors: 25 when the archive exists
// but may not be written, 11 when nothing was gathered, 13 when a gathered file cannot be opened,
// those of gathering and of the rewrite.
void update_archive();

// F: replaces every selected member whose file below the base directory is newer (or every one
// with ignore_dates); never adds. Error 5 (25) when the archive cannot be opened "r+b".
void freshen_archive();

// The merge of A, U and M; gives the number of files added or replaced.
std::uint64_t merge_members(UpdateState& state, const SourceList& sources);

// Opens the entry's file as the member stream (error 13; only a regular file opens) and makes
// its header; gives its bare file name.
std::string_view open_source(UpdateState& state, const SourceEntry& entry);

struct CodedFile;

// The same for a file that a worker read, still the version it read: its header is made from the
// look taken then, and nothing is opened.
void hold_source(UpdateState& state, const SourceEntry& entry, const CodedFile& held);

// Compresses the member stream (or the bytes `held`, when given), exactly the size it had when
// opened, into the temporary archive as the member of new_header and reports it: "path ", the
// progress line, "Espacio liberado(nnn%)". Gives false, after a warning naming it, when the file
// grew meanwhile. The pool's coding of `held` is used when it was made from the run's state.
bool add_member(UpdateState& state, std::string_view path, const CodedFile* held = nullptr);

// M: deletes the file of every entry given while it is the version that was read; one that is
// no longer is kept with a warning naming it (status 1), one that cannot be deleted stays,
// silently.
void delete_sources(const std::vector<MovedSource>& sources);

}  // namespace hako::commands
