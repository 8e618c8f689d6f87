// host_state.h -- the platform layer's one record of process state and its internal helpers.
#pragma once

#include <pthread.h>

#include <sys/stat.h>
#include <termios.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace hako::platform::host {

// The names of one host directory as read once, kept current for what this process changes.
// A run may list directories of very many names and keeps every listing it has read, so the
// names lie end to end in one buffer, found through a table of their offsets keyed by the
// upper-cased form: a few bytes beside each name itself.
class Listing {
  public:
    bool contains(std::string_view name) const;
    // The names equal to `key` (upper-cased) without regard to ASCII case, in byte order: the
    // front is the entry that a DOS name stands for. Empty when there is none.
    std::vector<std::string> group(std::string_view key) const;
    std::optional<std::string> first_of(std::string_view key) const;
    // False when the name was there already (insert) or was not (erase).
    bool insert(std::string_view name);
    bool erase(std::string_view name);
    // Every name in byte order; valid until the listing changes.
    std::vector<std::string_view> sorted() const;
    // Gives back the room kept for more names (once a directory has been read).
    void shrink();

    // The host spelling of a name that this process removed or renamed away: made anew, the name
    // gets it back, so a file removed and made again keeps its name as the user wrote it.
    std::unordered_map<std::string, std::string> former;
    // The directory exists but its names could not all be read.
    bool unreadable = false;

  private:
    static constexpr std::uint32_t EMPTY = 0;
    static constexpr std::uint32_t GONE = 1;  // a removed name: probing goes on past it

    std::string_view name_at(std::uint32_t slot) const;
    void grow();

    std::string pool_;                  // each name followed by a NUL
    std::vector<std::uint32_t> slots_;  // EMPTY, GONE, or 2 + the name's offset in pool_
    std::size_t count_ = 0;
    std::size_t used_ = 0;  // slots not EMPTY
};

// A directory below a target folder, held open since it was first entered without following
// links, with the identity its name had then (host_places.cpp).
struct HeldDirectory {
    int fd = -1;
    FileId id;
    std::uint32_t new_group = 0;  // the group a file made in it gets
};

// The signals that are a break.
inline constexpr std::array BREAK_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

struct HostState {
    // Written by the signal handler (the signal's number), so nothing else may live in its place.
    volatile std::sig_atomic_t break_flag = 0;
    int break_signal = 0;     // the signal of the break last handed to on_break
    pthread_t main_thread{};  // the one thread that waits for keys and runs the break
    bool armed = false;
    void (*on_break)() = nullptr;
    long calls = 0;     // platform calls since start(), for HAKO_TEST_BREAK_AT
    long break_at = 0;  // 0: no test break

    std::vector<void (*)()> exit_hooks;
    bool exit_handler_registered = false;

    std::string out_buffer;
    bool out_pipe_closed = false;  // a write to standard output met EPIPE

    bool terminal_changed = false;
    termios saved_terminal{};

    // Keyed by host directory path as this layer spells it ("" is the current directory).
    std::unordered_map<std::string, Listing> listings;
    std::unordered_set<std::string> case_warnings;  // directory + '\0' + key, warned once

    // The directories below one base folder, so that each member's walk starts where the last
    // one went. Keyed like the listings; at most held_limit of them.
    std::string held_base;
    int held_base_fd = -1;
    std::uint32_t held_base_new_group = 0;
    std::map<std::string, HeldDirectory> held_directories;
    std::string held_spare;      // the one that gives way when no more may be held
    std::size_t held_limit = 0;  // 0: not yet known

    // The last stamp turned into a host time, and that time; the last host time turned into a
    // stamp, and that stamp.
    std::optional<DosStamp> last_stamp;
    std::time_t last_time = 0;
    std::optional<std::time_t> last_looked_time;
    DosStamp last_looked_stamp;

    std::optional<mode_t> creation_mask;  // the umask, once read
    std::optional<bool> unnamed_files_linkable;
    int null_device_fd = -1;         // opened for T's first member, kept for the run
    bool link_by_descriptor = true;  // until the host refuses it (it asks for a capability)
};

extern HostState state;

// Counts one platform call and runs the break handler when a break is pending and armed.
void enter_call();
// Runs the break handler when a break is pending and armed; counts nothing (used after EINTR).
void poll_break();

// Output helpers that never look at the break flag (exit paths and retries use them).
// Both pieces, in order, in as few host calls as they take.
bool write_all(int fd, std::string_view first, std::string_view second = {});
bool flush_out_buffer();
void restore_terminal();

// Memory the host refused outside operator new: handled as a refusal of new is (the run's
// handler, or std::bad_alloc on a thread without one).
[[noreturn]] void refuse_memory();

inline bool is_lead_byte(unsigned char c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFD);
}
// ASCII letters upper-cased; the second byte of a double-byte character is left alone.
std::string dos_upper(std::string_view name);

// A DOS-form path turned into the host's: the directory it lies in, its last component and
// the whole. `name` is empty when the path names no entry of its own (".", "..", "X:", "\").
struct HostPath {
    std::string dir;
    std::string name;
    std::string full;
};
HostPath resolve(std::string_view dos_path);
std::string join(const std::string& dir, const std::string& name);
const Listing& listing(const std::string& dir);
// The host name that a DOS component stands for in `dir` (a listing key): the entry of that
// exact name, else the first in byte order equal to it without regard to case, else its former
// spelling, else the component itself.
std::string host_name(const std::string& dir, const std::string& component);
// Keeps the listings right after this process created or removed `name` in `dir`.
void note_created(const HostPath& path);
// As note_created, for a directory just made (so known to be empty).
void note_made_directory(const HostPath& path);
void note_removed(const HostPath& path);
// Forgets the listings of `dir` and of every directory below it (after a directory moved).
void forget_subtree(const std::string& dir);
// Forgets every listing (used when a child process may have changed the disk).
void forget_listings();
// Closes the held directories at or below `dir`, or every one of them.
void let_go_directories(const std::string& dir);
void let_go_all_directories();

// What tells this version of a file from others. Pure, as attributes_of: helper threads use both.
FileVersion version_of(const struct stat& info);
// The DOS attribute word of a host entry named `name` (its last component).
std::uint8_t attributes_of(std::string_view name, const struct stat& info);
// The permission bits `mode` gets for DOS attributes: read-only is the owner's write bit, the
// other attributes have no host meaning.
mode_t mode_for_attributes(mode_t mode, std::uint16_t attributes);
// The process's umask, read once.
mode_t creation_mask();
// Whether a file made without a name can be given one through /proc/self/fd, looked at once.
bool unnamed_files_linkable();

// Repeats a host call that a signal interrupted, looking at the break flag in between.
template <typename Call>
auto retry(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        poll_break();
    }
}

// The group that a file made in the directory `info` describes gets: the directory's own where
// it passes it on (set-group-ID), else this process's.
std::uint32_t new_file_group(const struct stat& info);

// Host modification time to DOS stamp and back, in local time.
DosStamp stamp_from_time(std::time_t t);
std::time_t time_from_stamp(DosStamp stamp);

}  // namespace hako::platform::host
