// host_files.cpp -- open files, attributes, time stamps, and making, deleting and renaming names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace host {

FileVersion version_of(const struct stat& info) {
    constexpr std::int64_t BILLION = 1'000'000'000;
    return {{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
            static_cast<std::uint64_t>(info.st_size),
            std::int64_t{info.st_mtim.tv_sec} * BILLION + info.st_mtim.tv_nsec,
            std::int64_t{info.st_ctim.tv_sec} * BILLION + info.st_ctim.tv_nsec};
}

std::uint8_t attributes_of(std::string_view name, const struct stat& info) {
    std::uint8_t attributes = 0;
    if (S_ISDIR(info.st_mode)) attributes |= ATTR_DIRECTORY;
    if (S_ISREG(info.st_mode)) attributes |= ATTR_ARCHIVE;
    if ((info.st_mode & S_IWUSR) == 0) attributes |= ATTR_READ_ONLY;
    if (name.starts_with('.')) attributes |= ATTR_HIDDEN;
    return attributes;
}

mode_t creation_mask() {
    if (!state.creation_mask) {
        // Helper threads never create files: reading the umask by setting it harms no one.
        const mode_t mask = umask(0);
        umask(mask);
        state.creation_mask = mask;
    }
    return *state.creation_mask;
}

bool unnamed_files_linkable() {
    if (!state.unnamed_files_linkable)
        state.unnamed_files_linkable = access("/proc/self/fd", X_OK) == 0;
    return *state.unnamed_files_linkable;
}

mode_t mode_for_attributes(mode_t mode, std::uint16_t attributes) {
    if ((attributes & ATTR_READ_ONLY) != 0) return mode & ~static_cast<mode_t>(S_IWUSR);
    return mode | S_IWUSR;
}

namespace {

// The first and the last moment that a DOS stamp can hold.
constexpr DosStamp FIRST_STAMP{0x0000, 0x0021};  // 1980-01-01 00:00:00
constexpr DosStamp LAST_STAMP{0xBF7D, 0xFF9F};   // 2107-12-31 23:59:58

// As stamp_from_time, worked out afresh.
DosStamp dos_stamp_of(std::time_t t) {
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return t < 0 ? FIRST_STAMP : LAST_STAMP;
    const int year = local.tm_year + 1900;
    if (year < 1980) return FIRST_STAMP;
    if (year > 2107) return LAST_STAMP;
    DosStamp stamp;
    stamp.date =
        static_cast<std::uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    stamp.time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                            std::min(local.tm_sec, 59) / 2);
    return stamp;
}

}  // namespace

DosStamp stamp_from_time(std::time_t t) {
    // Files made or restored together share their times: the last answer is kept, as
    // time_from_stamp keeps its own.
    if (state.last_looked_time && *state.last_looked_time == t) return state.last_looked_stamp;
    const DosStamp stamp = dos_stamp_of(t);
    state.last_looked_time = t;
    state.last_looked_stamp = stamp;
    return stamp;
}

std::uint32_t new_file_group(const struct stat& info) {
    return (info.st_mode & S_ISGID) != 0 ? info.st_gid : getegid();
}

std::time_t time_from_stamp(DosStamp stamp) {
    // The members of an archive mostly share their stamps with the one before, and every
    // mktime looks at the time zone's file again; the same stamp as last time gives the same
    // moment, as mktime would.
    if (state.last_stamp && state.last_stamp->value() == stamp.value()) return state.last_time;
    state.last_time = static_cast<std::time_t>(moment_of_stamp(stamp));
    state.last_stamp = stamp;
    return state.last_time;
}

}  // namespace host

std::int64_t moment_of_stamp(DosStamp stamp) {
    std::tm local{};
    local.tm_year = 80 + (stamp.date >> 9);
    local.tm_mon = (stamp.date >> 5 & 0x0F) - 1;
    local.tm_mday = stamp.date & 0x1F;
    local.tm_hour = stamp.time >> 11;
    local.tm_min = stamp.time >> 5 & 0x3F;
    local.tm_sec = (stamp.time & 0x1F) * 2;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

DosStamp dos_stamp_at(std::int64_t seconds) {
    return host::stamp_from_time(static_cast<std::time_t>(seconds));
}

LocalTime local_time_at(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return {1970, 1, 1, 0, 0, 0};
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     std::min(local.tm_sec, 59)};
}

namespace {

// How much of a file to be synced is written between requests to write it back.
constexpr std::uint64_t WRITE_BACK_STEP = 4 << 20;

bool is_denial(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == EISDIR;
}

// A regular file whose owner may not write it is read-only for DOS, whoever runs the program.
bool is_read_only_file(const std::string& host_path) {
    struct stat info {};
    return ::stat(host_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & S_IWUSR) == 0;
}

int open_flags(OpenMode mode) {
    switch (mode) {
        case OpenMode::read:
            return O_RDONLY;
        case OpenMode::read_write:
            return O_RDWR;
        case OpenMode::create_read_write:
            return O_RDWR | O_CREAT | O_TRUNC;
        case OpenMode::create_write:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case OpenMode::create_new:
            return O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
        case OpenMode::read_regular:
            // A FIFO without a writer would hold the open; it is refused right after.
            return O_RDONLY | O_NONBLOCK;
    }
    return O_RDONLY;
}

OpenStatus status_of(int error) {
    if (is_denial(error)) return OpenStatus::access_denied;
    if (error == ENOENT) return OpenStatus::not_found;
    if (error == EEXIST) return OpenStatus::exists;
    return OpenStatus::failed;
}

bool is_created(OpenMode mode) {
    return mode == OpenMode::create_read_write || mode == OpenMode::create_write ||
           mode == OpenMode::create_new;
}

}  // namespace

File::File(int fd, bool owned) : fd_(fd), owned_(owned) {
    struct stat info {};
    if (fstat(fd, &info) == 0) {
        regular_ = S_ISREG(info.st_mode);
        directory_ = S_ISDIR(info.st_mode);
        if (regular_) mode_ = info.st_mode & 07777;
        fresh_ = regular_ && info.st_size >= 0;
        seen_size_ = static_cast<std::uint64_t>(info.st_size);
        seen_mtime_ = info.st_mtime;
    }
    // A regular file is never a terminal: one host call less for every file written.
    console_ = !regular_ && isatty(fd) == 1;
}

File::File(int fd, std::uint32_t mode) : fd_(fd), regular_(true), at_end_(true), mode_(mode) {}

// Every member but the descriptor's ownership is plain: one list of them, in the assignment.
File::File(File&& other) noexcept {
    *this = std::move(other);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (owned_ && fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        owned_ = other.owned_;
        regular_ = other.regular_;
        console_ = other.console_;
        directory_ = other.directory_;
        at_end_ = other.at_end_;
        mode_ = other.mode_;
        position_ = other.position_;
        write_back_ = other.write_back_;
        unsent_ = other.unsent_;
        fresh_ = other.fresh_;
        seen_size_ = other.seen_size_;
        seen_mtime_ = other.seen_mtime_;
        place_mode_ = other.place_mode_;
        unnamed_ = other.unnamed_;
        group_ = other.group_;
        null_device_ = other.null_device_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

File File::open(std::string_view dos_path, OpenMode mode, OpenStatus* status) {
    host::enter_call();
    OpenStatus ignored = OpenStatus::ok;
    OpenStatus& result = status != nullptr ? *status : ignored;
    const host::HostPath path = host::resolve(dos_path);
    const bool reading = mode == OpenMode::read || mode == OpenMode::read_regular;
    // An exclusive create of a taken name says that it exists, read-only or not; the null
    // device is never a read-only file.
    if (!reading && mode != OpenMode::create_new && dos_path != NULL_DEVICE &&
        is_read_only_file(path.full)) {
        result = OpenStatus::access_denied;
        return File();
    }
    // A file made under a fixed name is the owner's alone until it takes its final name.
    const mode_t permissions = mode == OpenMode::create_new ? 0600 : 0666;
    // T writes every member to the null device: the descriptor of its first opening serves the
    // run without a host call, and what is written there is dropped unsent.
    const bool null_device = mode == OpenMode::create_write && dos_path == NULL_DEVICE;
    if (null_device && host::state.null_device_fd >= 0) {
        host::note_created(path);
        File file;
        file.fd_ = host::state.null_device_fd;
        file.owned_ = false;
        file.at_end_ = true;
        file.null_device_ = true;
        result = OpenStatus::ok;
        return file;
    }
    const int fd = host::retry(
        [&] { return ::open(path.full.c_str(), open_flags(mode) | O_CLOEXEC, permissions); });
    if (fd < 0) {
        result = status_of(errno);
        return File();
    }
    File file(fd, true);
    if (file.directory_) {
        // A directory is no file to DOS: opening one is refused.
        result = OpenStatus::access_denied;
        return File();
    }
    if (mode == OpenMode::read_regular) {
        if (!file.regular_) {
            result = OpenStatus::not_regular;
            return File();
        }
        // No other status flag was asked for: clearing them all clears O_NONBLOCK.
        fcntl(fd, F_SETFL, 0);
    }
    if (is_created(mode)) {
        host::note_created(path);
        file.at_end_ = true;
    }
    // Only a device that is neither a file nor a terminal is taken for the null device.
    if (null_device && !file.regular_ && !file.console_) {
        host::state.null_device_fd = fd;
        file.owned_ = false;
        file.null_device_ = true;
    }
    result = OpenStatus::ok;
    return file;
}

File File::standard_output() {
    return File(STDOUT_FILENO, false);
}

long File::read(std::span<std::uint8_t> into) {
    host::enter_call();
    if (fd_ < 0) return -1;
    fresh_ = false;
    std::size_t done = 0;
    // A pipe may deliver less than asked before its end; only the end gives a short count, or
    // a failure after some bytes: those are given, so what is read never depends on how much
    // was asked at once, and the next read fails.
    while (done < into.size()) {
        const ssize_t n =
            host::retry([&] { return ::read(fd_, into.data() + done, into.size() - done); });
        if (n < 0 && done == 0) return -1;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (!regular_) position_ += done;
    return static_cast<long>(done);
}

long File::write(std::span<const std::uint8_t> from) {
    return write(from, {});
}

long File::write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    host::enter_call();
    if (fd_ < 0) return -1;
    // What out_write holds was written earlier and goes first.
    if (fd_ == STDOUT_FILENO && !owned_ && !host::flush_out_buffer()) return -1;
    fresh_ = false;
    if (null_device_) {
        position_ += first.size() + second.size();
        return static_cast<long>(first.size() + second.size());
    }
    auto text = [](std::span<const std::uint8_t> bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    if (!host::write_all(fd_, text(first), text(second))) return -1;
    const std::size_t total = first.size() + second.size();
    if (!regular_) position_ += total;
    if (write_back_ && regular_ && (unsent_ += total) >= WRITE_BACK_STEP) {
        // A request only: the sync still makes sure, so a host that refuses it fails nothing.
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unsent_ = 0;
    }
    return static_cast<long>(total);
}

bool File::seek(std::uint64_t offset) {
    host::enter_call();
    if (fd_ < 0) return false;
    if (!regular_ || (fresh_ && offset == 0)) return true;
    at_end_ = false;
    fresh_ = false;
    return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool File::seek_relative(std::int64_t delta) {
    host::enter_call();
    if (fd_ < 0) return false;
    if (!regular_) return true;
    at_end_ = false;
    fresh_ = false;
    return lseek(fd_, static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

bool File::seek_end() {
    host::enter_call();
    if (fd_ < 0) return false;
    if (!regular_) return true;
    at_end_ = false;
    fresh_ = false;
    return lseek(fd_, 0, SEEK_END) >= 0;
}

std::optional<std::uint64_t> File::tell() {
    host::enter_call();
    if (fd_ < 0) return std::nullopt;
    if (!regular_) return position_;
    const off_t position = lseek(fd_, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    return static_cast<std::uint64_t>(position);
}

bool File::truncate_here() {
    host::enter_call();
    if (fd_ < 0) return false;
    fresh_ = false;
    // A file emptied when it was opened and only written since ends where it is.
    if (!regular_ || at_end_) return true;
    const off_t position = lseek(fd_, 0, SEEK_CUR);
    return position >= 0 && host::retry([&] { return ftruncate(fd_, position); }) == 0;
}

std::optional<std::uint64_t> File::size() {
    host::enter_call();
    if (fd_ >= 0 && fresh_) return seen_size_;
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0 || info.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool File::sync() {
    host::enter_call();
    if (fd_ < 0) return false;
    if (!regular_) return true;
    return host::retry([&] { return fsync(fd_); }) == 0;
}

std::optional<DosStamp> File::get_stamp() {
    host::enter_call();
    if (fd_ >= 0 && fresh_) return host::stamp_from_time(static_cast<std::time_t>(seen_mtime_));
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return std::nullopt;
    return host::stamp_from_time(info.st_mtime);
}

bool File::set_stamp(DosStamp stamp) {
    host::enter_call();
    if (fd_ < 0) return false;
    return set_moment(host::time_from_stamp(stamp), 0);
}

bool File::set_time(std::int64_t seconds, std::uint32_t nanoseconds) {
    host::enter_call();
    if (fd_ < 0) return false;
    return set_moment(seconds, static_cast<long>(nanoseconds));
}

bool File::set_moment(std::int64_t seconds, long nanoseconds) {
    fresh_ = false;
    const timespec moment{static_cast<std::time_t>(seconds), nanoseconds};
    const timespec times[2] = {moment, moment};
    return futimens(fd_, times) == 0;
}

bool File::close() {
    host::enter_call();
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    if (!owned_) return true;
    // On Linux the descriptor is gone even when close reports EINTR.
    return ::close(fd) == 0 || errno == EINTR;
}

LockStatus File::try_lock() {
    host::enter_call();
    if (fd_ < 0) return LockStatus::failed;
    if (host::retry([&] { return flock(fd_, LOCK_EX | LOCK_NB); }) == 0) return LockStatus::locked;
    return errno == EWOULDBLOCK ? LockStatus::busy : LockStatus::failed;
}

bool File::is_named(std::string_view dos_path, bool through_links) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    struct stat mine {};
    struct stat named {};
    const int found =
        through_links ? ::stat(path.full.c_str(), &named) : lstat(path.full.c_str(), &named);
    return fd_ >= 0 && fstat(fd_, &mine) == 0 && found == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
}

bool File::set_permissions_like(std::string_view dos_path) {
    host::enter_call();
    if (fd_ < 0) return false;
    const host::HostPath path = host::resolve(dos_path);
    struct stat model {};
    if (::stat(path.full.c_str(), &model) != 0) {
        if (errno != ENOENT) return false;
        mode_.reset();
        return fchmod(fd_, 0666 & ~host::creation_mask()) == 0;
    }
    struct stat mine {};
    if (fstat(fd_, &mine) != 0) return false;
    // Another user's file stays theirs where the host allows it (root may give it back; others
    // may at least keep its group); otherwise the new file is ours, as any file we write.
    if (mine.st_uid != model.st_uid || mine.st_gid != model.st_gid) {
        if (fchown(fd_, model.st_uid, model.st_gid) != 0)
            static_cast<void>(fchown(fd_, static_cast<uid_t>(-1), model.st_gid));
    }
    // Never the set-user or set-group bits: the file may now have another owner than the model.
    mode_.reset();
    return fchmod(fd_, model.st_mode & 0777) == 0;
}

std::uint16_t get_attributes(std::string_view dos_path) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    struct stat info {};
    if (::stat(path.full.c_str(), &info) != 0) return ATTR_MISSING;
    // Only files and directories exist for DOS.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return ATTR_MISSING;
    return host::attributes_of(path.name, info);
}

std::uint16_t File::attributes(std::string_view dos_path) {
    if (!fresh_ || !mode_) return get_attributes(dos_path);
    host::enter_call();
    struct stat info {};
    info.st_mode = S_IFREG | *mode_;
    return host::attributes_of(host::resolve(dos_path).name, info);
}

bool set_attributes(std::string_view dos_path, std::uint16_t attributes) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    struct stat info {};
    if (::stat(path.full.c_str(), &info) != 0) return false;
    const mode_t mode = host::mode_for_attributes(info.st_mode & 07777, attributes);
    if (mode == (info.st_mode & 07777)) return true;
    return chmod(path.full.c_str(), mode) == 0;
}

bool make_directory(std::string_view dos_path, std::string* reason) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    if (mkdir(path.full.c_str(), 0777) != 0) {
        if (reason != nullptr) *reason = std::strerror(errno);
        return false;
    }
    host::note_made_directory(path);
    return true;
}

std::optional<FileVersion> File::version() {
    host::enter_call();
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return std::nullopt;
    return host::version_of(info);
}

std::optional<FileVersion> version_at(const std::string& host_path) {
    host::enter_call();
    struct stat info {};
    if (::stat(host_path.c_str(), &info) != 0) return std::nullopt;
    return host::version_of(info);
}

namespace {

// Removes a resolved file unless it is read-only, and forgets it in the listings held.
bool remove_resolved(const host::HostPath& path) {
    if (is_read_only_file(path.full) || unlink(path.full.c_str()) != 0) return false;
    host::note_removed(path);
    return true;
}

}  // namespace

RemoveStatus remove_file_if_unchanged(std::string_view dos_path, const FileVersion& version) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    struct stat info {};
    if (::stat(path.full.c_str(), &info) != 0) return RemoveStatus::failed;
    // The host has no removal on condition: what is looked at last is what is removed next.
    if (host::version_of(info) != version) return RemoveStatus::changed;
    return remove_resolved(path) ? RemoveStatus::removed : RemoveStatus::failed;
}

bool remove_file(std::string_view dos_path) {
    host::enter_call();
    return remove_resolved(host::resolve(dos_path));
}

namespace {

std::string entry_path(const host::HostPath& path) {
    return path.name.empty() ? path.full : host::join(path.dir, path.name);
}

void note_moved(const host::HostPath& from, const host::HostPath& to) {
    host::note_removed(from);
    host::forget_subtree(entry_path(from));
    host::note_created(to);
    host::forget_subtree(entry_path(to));
}

}  // namespace

bool rename_file(std::string_view old_dos_path, std::string_view new_dos_path) {
    host::enter_call();
    const host::HostPath from = host::resolve(old_dos_path);
    const host::HostPath to = host::resolve(new_dos_path);
    if (renameat2(AT_FDCWD, from.full.c_str(), AT_FDCWD, to.full.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
        // A file system without the flag: the test and the move are as close as it allows. Two
        // names for one file (a link, then an unlink) would be worse if the run stopped between.
        struct stat info {};
        if (lstat(to.full.c_str(), &info) == 0 || errno != ENOENT) return false;
        if (std::rename(from.full.c_str(), to.full.c_str()) != 0) return false;
    }
    note_moved(from, to);
    return true;
}

bool replace_file(std::string_view old_dos_path, std::string_view new_dos_path) {
    host::enter_call();
    const host::HostPath from = host::resolve(old_dos_path);
    const host::HostPath to = host::resolve(new_dos_path);
    if (std::rename(from.full.c_str(), to.full.c_str()) != 0) return false;
    note_moved(from, to);
    return true;
}

bool sync_directory(std::string_view dos_path) {
    host::enter_call();
    const host::HostPath path = host::resolve(dos_path);
    const std::string dir = path.name.empty() ? path.full : (path.dir.empty() ? "." : path.dir);
    const int fd =
        host::retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return false;
    // A file system that cannot sync a directory (EINVAL) keeps its entries by its own means.
    const bool ok = host::retry([&] { return fsync(fd); }) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

}  // namespace hako::platform
