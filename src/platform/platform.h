// platform.h -- the host seen as a DOS machine: files, directory search, console and break, and
// what helper threads may ask of it.
//
// Every path handed to this layer is in DOS form: upper case as typed, '\' between
// directories (a '/' is taken as a separator too, as the host does), an optional drive prefix
// "X:" which has no host meaning ("X:" alone is the current directory, "X:\" is "/"). Each
// component is looked up without regard to ASCII case (exact match first, else the first host
// entry in byte order); a component that does not exist is used as given. Names answered by the
// directory search are upper-cased the DOS way (ASCII letters only, second bytes of Shift-JIS
// characters untouched).
//
// Every call checks the break flag first (SIGINT, SIGTERM, SIGHUP); when it is set and armed the
// registered break handler runs (it does not return), before the call has done anything. The
// calls that check (and that HAKO_TEST_BREAK_AT counts) are all those that reach the host:
// get_env, out_write, out_flush, err_write, stdout_is_console, stderr_is_console, read_key,
// File::open, File::create_beside_place, File::open_in_place and every File operation that is not
// an inline accessor (read, write, the seeks, tell, truncate_here, size, sync, get_stamp,
// set_stamp, set_time, set_attributes, attributes, id, version, close, try_lock, is_named,
// take_place, take_free_place, is_at_place, set_permissions_like), get_attributes, set_attributes,
// make_directory, remove_file, remove_file_if_unchanged, version_at, rename_file, replace_file,
// sync_directory, find_files, find_matching, find_place, make_place_directory, remove_place and
// run_shell. The others (start, disarm_break, exit_program, exit_by_signal, break_signal,
// out_pipe_closed, add_exit_hook, get_switch_char, shell_quote, host_path, visible,
// is_entered_directory, dos_stamp_at, local_time_at, File::standard_output, the destructor,
// helper_threads, return_large_blocks, regular_file_size, read_whole_file, read_regular_file_end,
// PartReader, UnnamedFolder, spare_descriptors, moment_of_stamp) never raise a break;
// check_break raises a pending one without being counted. Nothing else in hako calls POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hako::platform {

// ---- Attributes and time stamps ------------------------------------------------------------

inline constexpr std::uint8_t ATTR_READ_ONLY = 0x01;
inline constexpr std::uint8_t ATTR_HIDDEN = 0x02;
inline constexpr std::uint8_t ATTR_SYSTEM = 0x04;
inline constexpr std::uint8_t ATTR_VOLUME = 0x08;
inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;
// What get_attributes answers for a path that cannot be queried.
inline constexpr std::uint16_t ATTR_MISSING = 0x8000;

// A DOS date and time: bits 0-4 day, 5-8 month, 9-15 years since 1980; bits 0-4 seconds / 2,
// 5-10 minutes, 11-15 hours. `value()` orders two stamps: date high, time low.
struct DosStamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t value() const { return std::uint32_t{date} << 16 | time; }
};

// A moment given in seconds since 1970-01-01 UTC as a DOS stamp in local time, seconds rounded
// down to even, held to 1980..2107 as a file's time is. Never raises a break.
DosStamp dos_stamp_at(std::int64_t seconds);

// A moment in local time, to the second.
struct LocalTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// The local time of a moment given in seconds since 1970-01-01 UTC (1970-01-01 00:00:00 for one
// the host cannot tell). Never raises a break.
LocalTime local_time_at(std::int64_t seconds);

// ---- Start, exit and break -----------------------------------------------------------------

// Opens descriptors 0, 1 and 2 on the null device where they are closed, so that no file opened
// later takes their place. Installs the break signals (flag only), ignores SIGPIPE and SIGXFSZ,
// registers the exit hook that restores the terminal. `on_break` is called from ordinary code by
// the first platform call that sees the flag; it must not return. For the tests,
// HAKO_TEST_BREAK_AT=N in the environment makes the N-th platform call (counted from 1 after this
// call) see a break, as if one was pressed.
void start(void (*on_break)());

// Sees a pending break as every call does, but is not counted: for the main thread while it
// waits for helpers and calls nothing else.
void check_break();

// Clears the flag and stops reacting to it: fatal_error calls this before its clean-up, so that
// the clean-up's own calls run to the end.
void disarm_break();

// Runs every registered exit hook (terminal mode restored), flushes standard output, ends.
[[noreturn]] void exit_program(int status);
// As exit_program, then ends by `signal_number` with its default action, as a program killed by
// it would end: a shell loop around the program stops too.
[[noreturn]] void exit_by_signal(int signal_number);
// The signal of the last break seen (SIGINT for a test break), or 0.
int break_signal();

// Registers a function to run at every exit, normal or fatal.
void add_exit_hook(void (*hook)());

// The character that opens a switch word on this system: '-'.
char get_switch_char();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);

// ---- Console -------------------------------------------------------------------------------

// Buffered standard output. Returns false when the write failed (a closed pipe, a full disk).
bool out_write(std::string_view text);
bool out_flush();
// Whether a write to standard output (also through File::standard_output) failed because
// nothing reads its pipe any more.
bool out_pipe_closed();
// The error stream: flushes standard output first (whatever that gives), then writes every byte
// at once.
void err_write(std::string_view text);
// A name as it is shown: each control byte (0x00-0x1F, 0x7F) as '^' and the character 0x40 above
// it (ESC "^[", CR "^M", DEL "^?"), so that no name written to a terminal moves the cursor, sets
// the title or hides behind another; bytes 0x80 and above (Shift-JIS) are left as they are.
// Never raises a break.
std::string visible(std::string_view name);
// Whether standard output, or the error stream, is a terminal.
bool stdout_is_console();
bool stderr_is_console();
// One keystroke from standard input, unechoed (terminal put in non-canonical mode for the read
// and restored right after); -1 at the end of standard input.
int read_key();

// ---- Files ---------------------------------------------------------------------------------

enum class OpenMode {
    read,               // "rb": must exist
    read_write,         // "r+b": must exist
    create_read_write,  // "w+b": created or emptied
    create_write,       // "wb" / "w": created or emptied
    // Read and written, made here and now: fails (exists) when the name is taken, by a symbolic
    // link too, which is never followed. Only the owner may read or write it until
    // set_permissions_like gives it its final permissions.
    create_new,
    // "rb" for a file whose bytes are to be stored: anything but a regular file (a FIFO, a
    // device) is not_regular, and the open never waits for a FIFO's writer.
    read_regular,
};

// `not_found`: the name (or a directory on its way) does not exist; only then does a missing
// file make sense to the caller. Every other failure is `failed`.
enum class OpenStatus { ok, access_denied, not_found, exists, not_regular, failed };

// What try_lock found: the lock is now held here, another open file (in this process or any
// other) holds it, or the host could not lock the file.
enum class LockStatus { locked, busy, failed };

// A file's identity on the host: two names, or a name and an open file, are one file when equal.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// What tells one version of a file from another: the file itself, its size, and the times of the
// last change of its data and of anything about it, to the nanosecond.
struct FileVersion {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// An open file, owned: closed when destroyed. Unbuffered; the archive streams buffer.
// Seeking and cutting apply to regular files only: on a device, pipe or terminal they are left
// out and succeed. Writes to a pipe or terminal are continued until every byte is written.
struct Place;

class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opening a file whose attributes say read-only for writing is access denied, even as root;
    // so is opening a directory, and a host EACCES, EPERM or EROFS. `status` is always set.
    static File open(std::string_view dos_path, OpenMode mode, OpenStatus* status = nullptr);
    // For the file that is to take the place `below` below a target folder (see "Places below a
    // target folder"): a new file in the place's folder that only the owner may read or write,
    // never made through a link. For a free place it has no name where the host allows (nothing
    // of it outlives the process); otherwise it is made under the name `temporary`, exclusively
    // (`exists` when anything stands under that name). A directory at the place is access
    // denied. Its permissions to come, which set_attributes gives it, are those of the regular
    // file at the place, or of a new file when none stands there. `known`, when given, is what
    // find_place answered for the place, with nothing done there since: it is not looked at again.
    static File create_beside_place(std::string_view base, std::string_view below,
                                    std::string_view temporary, OpenStatus* status = nullptr,
                                    const Place* known = nullptr);
    // The regular file at the place, opened for reading, never through a link: `not_found` when
    // nothing is there, `not_regular` for anything but a regular file.
    static File open_in_place(std::string_view base, std::string_view below,
                              OpenStatus* status = nullptr);
    // Standard output as a file (not closed by this object); writing through it first flushes
    // what out_write buffered, so both keep their order.
    static File standard_output();

    bool is_open() const { return fd_ >= 0; }
    // Bytes read (0 at the end of the file; fewer than asked at the end, or where the host
    // failed after giving some), or -1 on failure.
    long read(std::span<std::uint8_t> into);
    // Bytes written, or -1 on failure.
    long write(std::span<const std::uint8_t> from);
    // Both runs, in order, handed to the host together: one call where a copy would otherwise
    // join them.
    long write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);
    bool seek(std::uint64_t offset);
    bool seek_relative(std::int64_t delta);
    bool seek_end();
    std::optional<std::uint64_t> tell();
    // Cuts the file at its current position.
    bool truncate_here();
    // The number of bytes in the file now.
    std::optional<std::uint64_t> size();
    // Forces the data to disk.
    bool sync();
    // For a file that will be synced once written: from now on the host is asked every few
    // megabytes to start writing what it holds of it to disk, so that the sync at the end waits
    // for little. No host call of its own.
    void write_back_as_written() { write_back_ = true; }
    bool is_regular() const { return regular_; }
    bool is_console() const { return console_; }
    std::optional<DosStamp> get_stamp();
    bool set_stamp(DosStamp stamp);
    // As set_stamp, to a moment in seconds since 1970-01-01 UTC and nanoseconds.
    bool set_time(std::int64_t seconds, std::uint32_t nanoseconds);
    // As set_attributes, on the open file itself rather than through a name.
    bool set_attributes(std::uint16_t attributes);
    // What get_attributes answers for `dos_path`, the name this file was opened by: for a regular
    // file opened just now, from the look taken at the open, with no host call.
    std::uint16_t attributes(std::string_view dos_path);
    std::optional<FileId> id();
    std::optional<FileVersion> version();
    // Closes now; false when the close reported a failure. Safe to call on a closed file.
    bool close();

    // Takes the advisory lock of the file without waiting. It is held until the file is closed,
    // also when the process dies, so a lock that nobody holds marks a file that was left behind.
    LockStatus try_lock();
    // Whether `dos_path` names this very file now: not another file put in its place meanwhile,
    // and not a link to it unless `through_links`.
    bool is_named(std::string_view dos_path, bool through_links = false);
    // Gives the file made by create_beside_place the place `below` in one step: whatever stood
    // there (a link itself, never what it points to; a file, whatever other names it has) is no
    // longer there. A directory there is access denied. A file without a name may pass through
    // the name `temporary` on its way, should the place have been taken meanwhile.
    bool take_place(std::string_view base, std::string_view temporary, std::string_view below,
                    OpenStatus* status = nullptr);
    // Made by create_beside_place without a name, and not yet given one.
    bool is_unnamed() const { return unnamed_; }
    // For a file that UnnamedFolder::write_file made: gives it the place `below` if nothing
    // stands there, and nothing under the name `temporary` in its folder either (which may be a
    // leftover that another way is to tell of). False, the file unnamed, otherwise.
    bool take_free_place(std::string_view base, std::string_view temporary, std::string_view below);
    // Whether the place (as find_place looks at it) names this very file now.
    bool is_at_place(std::string_view base, std::string_view below);
    // Gives the file the read, write and execute bits of the file at `dos_path` (never its
    // set-user or set-group bits), and its owner and group where the host allows; when nothing is
    // there, the bits of a newly created file (all the umask allows).
    bool set_permissions_like(std::string_view dos_path);

  private:
    friend class UnnamedFolder;
    File(int fd, bool owned);
    // Links the file without a name in as `name` in `directory`.
    bool link_unnamed(int directory, const std::string& name);
    // An owned regular file just emptied, whose permission bits are `mode`.
    File(int fd, std::uint32_t mode);
    // Sets the modification time (and the access time) to the moment given.
    bool set_moment(std::int64_t seconds, long nanoseconds);
    // set_attributes without the host call's count and break, for UnnamedFolder too.
    bool apply_attributes(std::uint16_t attributes);
    int fd_ = -1;
    bool owned_ = true;
    bool regular_ = false;  // seeking and cutting apply
    bool console_ = false;
    bool directory_ = false;  // as the open found it
    // Emptied when opened and only written since: nothing lies beyond the position to cut.
    bool at_end_ = false;
    std::optional<std::uint32_t> mode_;  // the permission bits, while known without asking
    std::uint64_t position_ = 0;         // what tell answers where the host cannot seek
    bool write_back_ = false;
    std::uint64_t unsent_ = 0;  // bytes written since the host was last asked to write back
    // A regular file opened just now and neither read, written, moved nor changed since: the
    // look taken at the open answers for its size and stamp, and it is at its start.
    bool fresh_ = false;
    std::uint64_t seen_size_ = 0;
    std::int64_t seen_mtime_ = 0;
    // Made by create_beside_place: the permission bits it is to have at its place, before the
    // attributes.
    std::optional<std::uint32_t> place_mode_;
    bool unnamed_ = false;
    std::uint32_t group_ = 0;   // made by UnnamedFolder::write_file: the group it got
    bool null_device_ = false;  // the run's one descriptor of the null device, never closed
};

// ---- For helper threads -------------------------------------------------------------------

// How many workers the pool may start: HAKO_THREADS when it is set to a number (0 and 1: none,
// at most MAX_HELPER_THREADS), else the usable processors (none for one); none under a limit of
// the address space, whose room for their stacks and heaps may not be there. Never raises a
// break and is not counted.
unsigned helper_threads();
inline constexpr unsigned MAX_HELPER_THREADS = 64;
// From now on every large block of memory goes back to the system when it is freed, so what
// threads hold at once is what the process holds. Called before helper threads start.
void return_large_blocks();
// The size of the regular file at `host_path` (as host_path gives it); nothing for anything else.
// Safe on any thread, as read_whole_file.
std::optional<std::uint64_t> regular_file_size(const std::string& host_path);
// A regular file as a helper thread read it whole: its bytes, and what the look taken at its
// open said of it: its version, the attributes of its name and mode, the time of its data.
struct WholeFile {
    std::vector<std::uint8_t> bytes;
    FileVersion version;
    std::uint8_t attributes = 0;
    std::int64_t modified_seconds = 0;
};
// The regular file at `host_path` (as host_path gives it) when it has at most `limit` bytes and
// reads whole, at its size, without failure; nothing otherwise (a file that grew or shrank while
// read too). Safe on any thread: it touches no state of this layer, never looks at the break
// flag and is not counted.
std::optional<WholeFile> read_whole_file(const std::string& host_path, std::size_t limit);
// The size of the regular file at `host_path` and its last `count` bytes (all of them when it has
// fewer), when both read without failure. Safe on any thread, as read_whole_file.
struct FileEnd {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
};
std::optional<FileEnd> read_regular_file_end(const std::string& host_path, std::size_t count);

// A file read at chosen offsets, for a helper thread that reads ahead of the main one: like
// read_whole_file it is not counted, never looks at the break flag and touches no state of
// this layer, and its reads leave the position of every File alone.
class PartReader {
  public:
    explicit PartReader(const std::string& host_path);
    ~PartReader();
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // Up to into.size() bytes from `offset`; fewer at the end of the file or on a failure.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into);

  private:
    int fd_ = -1;
};

// The folder where helper threads make the files of an extraction, whole but without names, for
// the main thread to give each its place in turn (File::take_free_place): nothing of them is seen
// before that, and nothing outlives the process. Opened on the main thread, not counted.
class UnnamedFolder {
  public:
    // The folder at `dos_path` (the current one for ""); not open where it is missing or the host
    // makes no files without names.
    explicit UnnamedFolder(std::string_view dos_path);
    ~UnnamedFolder();
    UnnamedFolder(const UnnamedFolder&) = delete;
    UnnamedFolder& operator=(const UnnamedFolder&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // A file without a name holding `bytes`, as create_beside_place for a free place, write,
    // set_time and set_attributes leave one: its time set to the moment, its permissions those of
    // a new file with `attributes`. Closed, nothing of it left, when any step fails. Safe on any
    // thread, as read_whole_file.
    File write_file(std::span<const std::uint8_t> bytes, std::int64_t seconds,
                    std::uint32_t nanoseconds, std::uint16_t attributes) const;

  private:
    int fd_ = -1;
    std::uint32_t new_file_mode_ = 0;
    std::uint32_t new_group_ = 0;
};
// How many files, at most `wanted`, helper threads may hold open at once beside what hako holds
// itself (the directories it enters take up to half the limit of open files, and a few more):
// that limit is raised toward the host's hard one as far as it takes. Called before helper
// threads start; never raises a break and is not counted.
std::size_t spare_descriptors(std::size_t wanted);
// The moment, in seconds since 1970-01-01 UTC, that set_stamp gives a file for `stamp`. Safe on
// any thread, as read_whole_file.
std::int64_t moment_of_stamp(DosStamp stamp);

// ---- Names on disk -------------------------------------------------------------------------

// The null device as a DOS path for File::open.
inline constexpr std::string_view NULL_DEVICE = "/dev/null";

// Attribute word of a file or directory, or ATTR_MISSING.
std::uint16_t get_attributes(std::string_view dos_path);
// Maps read-only to the owner's write bit; other bits are ignored.
bool set_attributes(std::string_view dos_path, std::uint16_t attributes);
// On failure `reason`, when given, gets the host's reason.
bool make_directory(std::string_view dos_path, std::string* reason = nullptr);
// Deleting a read-only file is refused (access denied), as on DOS.
bool remove_file(std::string_view dos_path);
// What remove_file_if_unchanged did. `changed`: another file, or another version of it, stands at
// the name now; it is left alone.
enum class RemoveStatus { removed, changed, failed };
// As remove_file, but only while the name (links followed, as File::open follows them) still
// stands for `version` of the file.
RemoveStatus remove_file_if_unchanged(std::string_view dos_path, const FileVersion& version);
// The version of the file that `host_path` (as host_path gives it) names now, links followed as
// File::open follows them; nothing when it cannot be looked at. For the main thread: whether a
// file a helper read is still the one under its name.
std::optional<FileVersion> version_at(const std::string& host_path);
// Never replaces: a rename onto an existing name fails.
bool rename_file(std::string_view old_dos_path, std::string_view new_dos_path);
// The one rename that replaces: `new_dos_path` names in one atomic step the file that
// `old_dos_path` named, whatever it named before. Only a finished, synced archive is put in
// place this way.
bool replace_file(std::string_view old_dos_path, std::string_view new_dos_path);
// Forces to disk the directory that holds `dos_path`'s entry, so that a rename or a deletion
// in it survives a power cut.
bool sync_directory(std::string_view dos_path);

// One entry answered by the directory search.
struct DirEntry {
    std::string name;  // upper-cased, the whole host name
    std::uint8_t attributes = 0;
    DosStamp stamp;
    std::uint64_t size = 0;
    bool linked_directory = false;  // a symbolic link to a directory: never walked into
};

// All entries matching `dos_pattern` (a directory prefix and a name that may hold '*' and '?',
// matched as an 8.3 DOS pattern against the first 8 name and 3 extension characters), in byte
// order of the host names. Regular files always (read-only and archive ones included); hidden
// and system ones only when `attribute_mask` has those bits; directories only with
// ATTR_DIRECTORY (never "." or ".."). Only regular files and directories exist for it; a link
// counts as what it points to. Two host names that differ only in case: the first in byte order
// is answered and a warning naming the others goes to the error stream (once per run).
// A name without wildcards is no 8.3 match but a look-up of that one entry, as File::open
// would find it: the test whether a file or directory exists. Looked up that way, "." and ".."
// answer themselves when the mask has ATTR_DIRECTORY.
// Directories are read once per run and then kept current for what this process creates,
// renames and deletes (and forgotten after run_shell); a change made meanwhile by another
// process is not seen.
std::vector<DirEntry> find_files(std::string_view dos_pattern, std::uint8_t attribute_mask);
// What find_matching answers: the entries, and whether the host withheld some. A directory
// that exists but cannot be read (no permission, a failing disk), or an entry in it that cannot
// be looked at, is no empty directory: its files would be left out without a word.
struct Matches {
    std::vector<DirEntry> entries;
    bool incomplete = false;
};
// As find_files, but a name without wildcards that names no entry is then matched as an 8.3
// pattern: "LONGNAME.TXT", a long name cut to its 8.3 form, finds the host file
// longname20chars.txt (and every other whose first 8 and 3 characters are those).
Matches find_matching(std::string_view dos_pattern, std::uint8_t attribute_mask);

// ---- Places below a target folder ----------------------------------------------------------

// Extraction writes only below its target folder. A member's place is `below`, a DOS-form path
// relative to the target folder `base` (DOS form, "" for the current directory; the user's own
// path, followed as given). Each directory of `below` is entered a component at a time without
// following a symbolic link, and the last component is never followed either, so that no link
// planted in the target leads a member's file elsewhere. Components are looked up without
// regard to ASCII case, as everywhere; "." and ".." are never entered.

// `failed`: the host could not look (an I/O error, a directory that may not be read), which says
// nothing of what stands there.
enum class PlaceKind { missing, file, directory, link, other, failed };

// What stands at a place, as the entry itself (a link's own attributes and stamp).
struct Place {
    PlaceKind kind = PlaceKind::missing;
    std::uint8_t attributes = 0;
    DosStamp stamp;
    FileId id;
    std::uint32_t permissions = 0;  // the entry's read, write and execute bits
    // For `failed`: the host's reason, and how much of the place names the entry that could not
    // be looked at or entered (all of it for the place itself, 0 for the target folder).
    std::string reason;
    std::size_t failed_length = 0;
};

// The entry at the place. When a directory on its way is not one (missing, a link, a file or
// anything else, "." and ".." included), that directory's kind is answered.
Place find_place(std::string_view base, std::string_view below);
// Whether the directory at the place was entered by an earlier call and is still in use: its
// descriptor stands for it (it was opened without following a link, and no look at its name
// since found another entry), so nothing is looked at. A link that takes its name later is never
// passed through it.
bool is_entered_directory(std::string_view base, std::string_view below);
// Makes the directory at the place; the directories on its way must exist. On failure `reason`,
// when given, gets the host's reason.
bool make_place_directory(std::string_view base, std::string_view below,
                          std::string* reason = nullptr);
// Removes the file or link at the place (never a directory).
bool remove_place(std::string_view base, std::string_view below);

// ---- The command interpreter ---------------------------------------------------------------

// Runs `command_line` with /bin/sh -c and waits; breaks are ignored meanwhile, as system() does.
void run_shell(std::string_view command_line);
// `text` quoted so that the shell takes it as one word.
std::string shell_quote(std::string_view text);
// The host's spelling of a DOS-form path (as File::open would resolve it now), for a command line
// that another program reads. Never raises a break.
std::string host_path(std::string_view dos_path);

}  // namespace hako::platform
