// host_places.cpp -- members' places below a target folder, entered without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace {

// A descriptor held for the length of one call.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

OpenStatus status_of(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == EISDIR
               ? OpenStatus::access_denied
               : OpenStatus::failed;
}

Place place_of(const struct stat& info, std::string_view name) {
    Place place;
    if (S_ISLNK(info.st_mode)) {
        place.kind = PlaceKind::link;
    } else if (S_ISREG(info.st_mode)) {
        place.kind = PlaceKind::file;
    } else if (S_ISDIR(info.st_mode)) {
        place.kind = PlaceKind::directory;
    } else {
        place.kind = PlaceKind::other;
    }
    place.attributes = host::attributes_of(name, info);
    place.stamp = host::stamp_from_time(info.st_mtime);
    place.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return place;
}

Place place_of_kind(PlaceKind kind) {
    Place place;
    place.kind = kind;
    return place;
}

// The components of a relative DOS-form path; empty ones are kept, so that they are refused.
std::vector<std::string> components_of(std::string_view below) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < below.size(); ++i) {
        if (host::is_lead_byte(static_cast<unsigned char>(below[i])) && i + 1 < below.size()) {
            parts.back() += below[i];
            parts.back() += below[++i];
        } else if (below[i] == '\\' || below[i] == '/') {
            parts.emplace_back();
        } else {
            parts.back() += below[i];
        }
    }
    return parts;
}

bool may_enter(std::string_view component) {
    return !component.empty() && component != "." && component != "..";
}

// The listing key of a directory as resolve() spells it.
std::string listing_key(std::string full) {
    if (full == ".") return "";
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

// The last directory of a place, entered, and the host spelling of the place's last component;
// or the kind of the first directory on the way that could not be entered.
struct Reached {
    Descriptor directory;
    std::string dir;
    std::string name;
    std::optional<Place> blocked;
};

Reached reach(std::string_view base, std::string_view below) {
    Reached reached;
    const std::vector<std::string> parts = components_of(below);
    const std::string base_path = host::resolve(base).full;
    reached.directory = Descriptor(
        host::retry([&] { return ::open(base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (reached.directory.get() < 0) {
        reached.blocked = place_of_kind(errno == ENOENT ? PlaceKind::missing : PlaceKind::other);
        return reached;
    }
    reached.dir = listing_key(base_path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!may_enter(parts[i])) {
            reached.blocked = place_of_kind(PlaceKind::other);
            return reached;
        }
        const std::string name = host::host_name(reached.dir, parts[i]);
        if (i + 1 == parts.size()) {
            reached.name = name;
            return reached;
        }
        struct stat info {};
        if (fstatat(reached.directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            reached.blocked =
                place_of_kind(errno == ENOENT ? PlaceKind::missing : PlaceKind::other);
            return reached;
        }
        if (!S_ISDIR(info.st_mode)) {
            reached.blocked = place_of(info, name);
            return reached;
        }
        // O_NOFOLLOW: a link that took the directory's name meanwhile is refused all the same.
        Descriptor next(host::retry([&] {
            return openat(reached.directory.get(), name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (next.get() < 0) {
            reached.blocked = place_of_kind(errno == ELOOP    ? PlaceKind::link
                                            : errno == ENOENT ? PlaceKind::missing
                                                              : PlaceKind::other);
            return reached;
        }
        reached.directory = std::move(next);
        reached.dir = host::join(reached.dir, name);
    }
    return reached;
}

host::HostPath host_path_of(const Reached& reached) {
    return {reached.dir, reached.name, host::join(reached.dir, reached.name)};
}

// Opens the regular file `name` in `dir` for writing and empties it, lifting its read-only
// attribute through the file itself. -1 with errno when it is no longer that regular file.
int empty_in_place(int dir, const char* name, const struct stat& seen) {
    if ((seen.st_mode & S_IWUSR) == 0) {
        Descriptor reader(host::retry(
            [&] { return openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
        struct stat info {};
        if (reader.get() < 0) return -1;
        if (fstat(reader.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_ino != seen.st_ino || info.st_dev != seen.st_dev) {
            errno = EINVAL;
            return -1;
        }
        if (fchmod(reader.get(), (info.st_mode & 07777) | S_IWUSR) != 0) return -1;
    }
    // O_NONBLOCK: should a FIFO have taken the name meanwhile, the open must not wait for it.
    Descriptor file(host::retry([&] {
        return openat(dir, name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    struct stat info {};
    if (file.get() < 0) return -1;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags >= 0) fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}

}  // namespace

Place find_place(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) return *reached.blocked;
    struct stat info {};
    if (fstatat(reached.directory.get(), reached.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return place_of_kind(errno == ENOENT ? PlaceKind::missing : PlaceKind::other);
    return place_of(info, reached.name);
}

bool make_place_directory(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) return false;
    if (mkdirat(reached.directory.get(), reached.name.c_str(), 0777) != 0) return false;
    host::note_created(host_path_of(reached));
    return true;
}

bool remove_place(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) return false;
    if (unlinkat(reached.directory.get(), reached.name.c_str(), 0) != 0) return false;
    host::note_removed(host_path_of(reached));
    return true;
}

File File::create_in_place(std::string_view base, std::string_view below, OpenStatus* status) {
    host::enter_call();
    OpenStatus ignored = OpenStatus::ok;
    OpenStatus& result = status != nullptr ? *status : ignored;
    result = OpenStatus::failed;
    const Reached reached = reach(base, below);
    if (reached.blocked) return File();
    const int dir = reached.directory.get();
    const char* name = reached.name.c_str();

    struct stat info {};
    const bool exists = fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = -1;
    if (exists && S_ISREG(info.st_mode)) {
        fd = empty_in_place(dir, name, info);
    } else if (!exists || S_ISLNK(info.st_mode)) {
        // A link goes first: what it points to is never opened.
        if (exists && unlinkat(dir, name, 0) != 0) {
            result = status_of(errno);
            return File();
        }
        if (exists) host::note_removed(host_path_of(reached));
        fd = host::retry([&] {
            return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
    } else {
        // A directory is no file to DOS; a FIFO, socket or device is never opened.
        if (S_ISDIR(info.st_mode)) result = OpenStatus::access_denied;
        return File();
    }
    if (fd < 0) {
        result = status_of(errno);
        return File();
    }
    host::note_created(host_path_of(reached));
    result = OpenStatus::ok;
    return File(fd, true);
}

bool File::set_attributes(std::uint16_t attributes) {
    host::enter_call();
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return false;
    mode_t mode = info.st_mode & 07777;
    if ((attributes & ATTR_READ_ONLY) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR);
    } else {
        mode |= S_IWUSR;
    }
    if (mode == (info.st_mode & 07777)) return true;
    return fchmod(fd_, mode) == 0;
}

std::optional<FileId> File::id() {
    host::enter_call();
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace hako::platform
