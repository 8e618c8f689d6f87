// settings.h -- the run's settings record, filled from the environment and the command line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/names.h"

namespace hako::driver {

inline constexpr std::size_t MAX_FILE_ARGS = 64;
inline constexpr std::string_view COMMAND_LETTERS = "EXTDLVAUMFPS";
inline constexpr std::string_view UPDATING_COMMANDS = "AUMFD";
inline constexpr std::string_view DEFAULT_PATTERN = "*.*";
inline constexpr std::string_view DEFAULT_EXTENSION = ".LZH";
// Environment variables: the work directory, and default switches.
inline constexpr std::string_view WORK_DIR_VARIABLE = "HAKOTMP";
inline constexpr std::string_view SWITCHES_VARIABLE = "HAKO";
// The old archive as earlier versions renamed it while rewriting (only ever found, never made),
// and the new archive while it is built, which is also the lock of the archive.
inline constexpr std::string_view BACKUP_FILE_NAME = "HAKO_.)1(";
inline constexpr std::string_view TEMP_FILE_NAME = "HAKO_.)2(";

// One file-name argument: its directory prefix, the pattern of the rest, and how many members
// or files it has selected so far.
struct FileArgument {
    std::string directory;
    NamePattern pattern;
    std::uint16_t match_count = 0;
};

struct Settings {
    char command = 0;
    bool updating = false;
    std::string archive_path;
    std::string base_dir;
    std::string work_dir;
    std::string viewer_command = "less";
    std::string sfx_text;
    char switch_char = '-';
    int exit_status = 0;

    // The ten switch flags, in the order of SWITCH_LETTERS.
    std::uint8_t recurse = 0;
    std::uint8_t match_full_path = 0;
    std::uint8_t keep_paths = 0;
    std::uint8_t assume_yes = 0;
    std::uint8_t include_hidden = 0;
    std::uint8_t ignore_dates = 0;
    std::uint8_t quiet_progress = 0;
    std::uint8_t stamp_archive = 0;
    std::uint8_t viewer_mode = 0;
    std::uint8_t use_work_dir = 0;

    bool rewriting_archive = false;
    bool test_mode = false;

    std::vector<FileArgument> file_args;
};

// Letter i sets flag i; 'v', 'w' and 'r' are fixed, the rest are this program's choice.
inline constexpr std::string_view SWITCH_LETTERS = "rpxmacntvw";
inline constexpr std::array<std::uint8_t Settings::*, 10> SWITCH_FLAGS = {
    &Settings::recurse,        &Settings::match_full_path, &Settings::keep_paths,
    &Settings::assume_yes,     &Settings::include_hidden,  &Settings::ignore_dates,
    &Settings::quiet_progress, &Settings::stamp_archive,   &Settings::viewer_mode,
    &Settings::use_work_dir};

// The one settings record of the run.
extern Settings settings;

// The backup file: the archive's directory followed by BACKUP_FILE_NAME. Only a run of an
// earlier version, interrupted, leaves one.
std::string backup_path();
// The temporary archive of a rewrite, beside the archive: its lock, and the file that takes the
// archive's place.
std::string rewrite_temp_path();
// Where the new archive is built when the work directory is in use.
std::string work_temp_path();

}  // namespace hako::driver
