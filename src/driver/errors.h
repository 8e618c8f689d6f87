// errors.h -- the numbered messages, the one way out on failure, and the shared dialogue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace hako::driver {

// Indexes MESSAGE_TABLE. 18 to 22 are written directly, never raised; 0, 1, 2 are never shown.
enum ErrorCode : int {
    ERR_NO_ARCHIVE_NAME = 3,
    ERR_NO_FILE_NAMES = 4,
    ERR_ARCHIVE = 5,
    ERR_RENAME = 6,
    ERR_WORK_FILE = 7,
    ERR_SAME_NAME = 8,
    ERR_NAME_MEMORY = 9,
    ERR_PATH_TOO_LONG = 10,
    ERR_NOTHING_TO_DO = 11,
    ERR_CREATE = 12,
    ERR_READ = 13,
    ERR_WRITE = 14,
    ERR_MEMORY = 15,
    ERR_SWITCH = 16,
    ERR_BREAK = 17,
    MSG_UNMATCHED = 18,
    MSG_REWRITING = 19,
    MSG_EXTENSION_QUESTION = 20,
    MSG_OVERWRITE_QUESTION = 21,
    MSG_MKDIR_QUESTION = 22,
    ERR_DIRECTORY = 23,
    ERR_TOO_LARGE = 24,
    ERR_ACCESS = 25,
};

extern const std::array<std::string_view, 26> MESSAGE_TABLE;

// The streams and files that fatal_error puts into a safe state. Whoever opens or closes one
// keeps its entry current: a pointer is set only while the stream is open. A file that is to be
// deleted is deleted before it is closed, so that its lock keeps the name ours until then.
struct OpenStreams {
    // The archive stream: the archive being read (a rewrite reads the old one where it lies);
    // closed.
    platform::File* archive = nullptr;
    // The extracted, printed, added or self-extracting file; closed.
    platform::File* member = nullptr;
    // A file being written through the member stream: deleted unless updating.
    std::string output_path;
    // For a member's file, its place below base_dir: removed without passing through a link
    // that may have taken a directory's name meanwhile.
    std::string output_place;
    // The work file of S, or the new archive built in the work directory; deleted, except during
    // the copy-back, when it holds the whole new archive; closed.
    platform::File* temporary = nullptr;
    std::string temporary_path;
    // The locked temporary archive beside the archive: deleted while it has not taken the
    // archive's name; closed.
    platform::File* lock = nullptr;
    std::string lock_path;
    // Stops the pool's threads (they code and decode for the main thread), first of all, so that
    // nothing runs beside the clean-up.
    std::function<void()> stop_helpers;
};
extern OpenStreams open_streams;

// Writes the message (and " : 'name'", and " : reason" when the host gave one), restores the
// files on disk and ends the run with status 2, or 3 while the archive is being copied back. A
// break ends by its signal after the clean-up; a write to a standard output whose pipe was closed
// cleans up without a word and ends as SIGPIPE ends a program.
[[noreturn]] void fatal_error(int code, std::optional<std::string_view> name = std::nullopt,
                              std::string_view reason = {});

// Flushes standard output (a failure is error 14) and ends the run with `status`.
[[noreturn]] void end_run(int status);

// Names are shown with their control bytes escaped; the one rule lives with the console.
using platform::visible;

// "Aviso : message : 'name'" and a line end on the error stream, and the run ends with status 1
// at least: the run goes on without what is named.
void warn(int code, std::string_view name);

// "message", " : 'name'" when given, a line end, on standard output.
void print_notice(std::string_view message, std::optional<std::string_view> name = std::nullopt);

// Warns about every file argument that matched nothing (status 1); error 11 when none matched.
void report_unmatched();

// Reads keys until Y or N (ASCII case ignored), echoes it and a line end on the error stream.
// The end of standard input answers N, and the run then ends with status 1 at least.
char ask_yes_no();

// Opens the file, or raises `code` (25 when access is denied) naming the path.
platform::File open_or_fail(std::string_view path, platform::OpenMode mode, int code);

// Renames, or raises error 6 naming the old path.
void rename_or_fail(std::string_view old_path, std::string_view new_path);

// The break handler: error 17.
[[noreturn]] void on_break();

// From here a refused allocation anywhere (a stream, a list, a name) is error 15 with the usual
// clean-up instead of an exception: a reserve taken now is given back first, so that the
// message and the clean-up find the memory they need.
void install_memory_handler();

// While one lives, a refusal on the main thread raises `code` instead of error 15: the list of
// gathered names has a message of its own for the memory it cannot get.
class RefusalMessage {
  public:
    explicit RefusalMessage(int code);
    ~RefusalMessage();
    RefusalMessage(const RefusalMessage&) = delete;
    RefusalMessage& operator=(const RefusalMessage&) = delete;

  private:
    int outer_;
};

// Standard output text; a failed write is error 14.
void out(std::string_view text);
// Error stream text (standard output is flushed first, and a failure of it is error 14).
void err(std::string_view text);
// printf-style formatting into a string.
[[gnu::format(printf, 1, 2)]] std::string format_text(const char* format, ...);

}  // namespace hako::driver
