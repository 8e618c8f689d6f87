// host_places.cpp -- members' places below a target folder, entered without following links.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

using host::HeldDirectory;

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
    place.permissions = static_cast<std::uint32_t>(info.st_mode & 0777);
    return place;
}

Place place_of_kind(PlaceKind kind) {
    Place place;
    place.kind = kind;
    return place;
}

Place failed_place(int error, std::size_t length) {
    Place place = place_of_kind(PlaceKind::failed);
    place.reason = std::strerror(error);
    place.failed_length = length;
    return place;
}

// What a failed look or entry at the first `length` bytes of the place answers, by errno: only a
// missing entry, a link and a non-directory say what stands there.
Place place_of_error(int error, std::size_t length) {
    if (error == ENOENT) return place_of_kind(PlaceKind::missing);
    if (error == ELOOP) return place_of_kind(PlaceKind::link);
    if (error == ENOTDIR) return place_of_kind(PlaceKind::other);
    return failed_place(error, length);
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

FileId id_of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::size_t held_limit() {
    if (host::state.held_limit == 0) {
        rlimit limit{};
        const rlim_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 256;
        // Half the descriptors stay free for the files being written and anything else.
        host::state.held_limit = static_cast<std::size_t>(std::clamp<rlim_t>(soft / 2, 2, 1024));
    }
    return host::state.held_limit;
}

// The base's descriptor, opened afresh when the walk starts from another base; links are
// followed to it, as the user named it.
int held_base(const std::string& base_path) {
    const std::string key = listing_key(base_path);
    if (host::state.held_base_fd >= 0 && host::state.held_base == key)
        return host::state.held_base_fd;
    host::let_go_all_directories();
    const int fd =
        host::retry([&] { return ::open(base_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return -1;
    struct stat info {};
    host::state.held_base_new_group = fstat(fd, &info) == 0 ? host::new_file_group(info) : 0;
    host::state.held_base = key;
    host::state.held_base_fd = fd;
    return fd;
}

// Lets go of a held directory whose name no longer stands for it.
void check_held(const std::string& key, const struct stat& info) {
    const auto found = host::state.held_directories.find(key);
    if (found != host::state.held_directories.end() &&
        (!S_ISDIR(info.st_mode) || found->second.id != id_of(info)))
        host::let_go_directories(key);
}

// Holds a directory just entered, so that later walks start from it. The descriptor is the
// directory itself, entered below the base without following links: a link that takes its name
// later is never passed through it, and a look at the name (find_place, before each member)
// that finds another entry lets it go. Moved away, it can only have gone where its mover may
// write anyway. Once the limit is reached the first ones stay and the last place goes to each
// new one in turn, so that the calls for one member still share their walk.
bool hold(const std::string& key, Descriptor& directory, const struct stat& info) {
    auto& held = host::state.held_directories;
    if (held.size() >= held_limit()) {
        const auto spare = held.find(host::state.held_spare);
        if (spare == held.end()) return false;
        ::close(spare->second.fd);
        held.erase(spare);
    }
    if (held.size() + 1 == held_limit()) host::state.held_spare = key;
    held.emplace(key, HeldDirectory{directory.release(), id_of(info), host::new_file_group(info)});
    return true;
}

// The last directory of a place, entered, and the host spelling of the place's last component;
// or the kind of the first directory on the way that could not be entered.
struct Reached {
    int directory = -1;           // held, or owned by `owned`
    std::uint32_t new_group = 0;  // the group a file made in it gets
    Descriptor owned;
    std::string dir;
    std::string name;
    std::optional<Place> blocked;
};

Reached reach(std::string_view base, std::string_view below) {
    Reached reached;
    const std::vector<std::string> parts = components_of(below);
    const std::string base_path = host::resolve(base).full;
    reached.directory = held_base(base_path);
    reached.new_group = host::state.held_base_new_group;
    if (reached.directory < 0) {
        // The user's own folder, links followed: anything but its absence is a failure.
        reached.blocked =
            errno == ENOENT ? place_of_kind(PlaceKind::missing) : failed_place(errno, 0);
        return reached;
    }
    reached.dir = listing_key(base_path);
    std::size_t length = 0;  // of the place, up to this component
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!may_enter(parts[i])) {
            reached.blocked = place_of_kind(PlaceKind::other);
            return reached;
        }
        length += (i == 0 ? 0 : 1) + parts[i].size();
        const std::string name = host::host_name(reached.dir, parts[i]);
        if (i + 1 == parts.size()) {
            reached.name = name;
            return reached;
        }
        std::string key = host::join(reached.dir, name);
        if (const auto held = host::state.held_directories.find(key);
            held != host::state.held_directories.end()) {
            reached.directory = held->second.fd;
            reached.new_group = held->second.new_group;
            reached.owned = Descriptor();
            reached.dir = std::move(key);
            continue;
        }
        struct stat info {};
        if (fstatat(reached.directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            reached.blocked = place_of_error(errno, length);
            return reached;
        }
        if (!S_ISDIR(info.st_mode)) {
            reached.blocked = place_of(info, name);
            return reached;
        }
        // O_NOFOLLOW: a link that took the directory's name meanwhile is refused all the same.
        Descriptor next(host::retry([&] {
            return openat(reached.directory, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (next.get() < 0) {
            reached.blocked = place_of_error(errno, length);
            return reached;
        }
        reached.directory = next.get();
        reached.new_group = host::new_file_group(info);
        reached.owned = hold(key, next, info) ? Descriptor() : std::move(next);
        reached.dir = std::move(key);
    }
    return reached;
}

host::HostPath host_path_of(const Reached& reached) {
    return {reached.dir, reached.name, host::join(reached.dir, reached.name)};
}

}  // namespace

Place find_place(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) return *reached.blocked;
    const std::string key = host::join(reached.dir, reached.name);
    struct stat info {};
    if (fstatat(reached.directory, reached.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        host::let_go_directories(key);
        return place_of_error(error, below.size());
    }
    check_held(key, info);
    return place_of(info, reached.name);
}

bool is_entered_directory(std::string_view base, std::string_view below) {
    const std::string base_path = host::resolve(base).full;
    if (host::state.held_base_fd < 0 || host::state.held_base != listing_key(base_path))
        return false;
    std::string dir = listing_key(base_path);
    for (const std::string& part : components_of(below)) {
        if (!may_enter(part)) return false;
        dir = host::join(dir, host::host_name(dir, part));
        if (!host::state.held_directories.contains(dir)) return false;
    }
    return true;
}

bool make_place_directory(std::string_view base, std::string_view below, std::string* reason) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) {
        if (reason != nullptr) *reason = reached.blocked->reason;
        return false;
    }
    if (mkdirat(reached.directory, reached.name.c_str(), 0777) != 0) {
        if (reason != nullptr) *reason = std::strerror(errno);
        return false;
    }
    host::note_made_directory(host_path_of(reached));
    return true;
}

bool remove_place(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    if (reached.blocked) return false;
    if (unlinkat(reached.directory, reached.name.c_str(), 0) != 0) return false;
    host::note_removed(host_path_of(reached));
    return true;
}

File File::create_beside_place(std::string_view base, std::string_view below,
                               std::string_view temporary, OpenStatus* status, const Place* known) {
    host::enter_call();
    OpenStatus ignored = OpenStatus::ok;
    OpenStatus& result = status != nullptr ? *status : ignored;
    result = OpenStatus::failed;
    const Reached reached = reach(base, below);
    if (reached.blocked) return File();
    // The permissions to come: those of the file that the new one replaces, never of what a
    // link there points to, and never its set-user or set-group bits.
    mode_t mode = 0666 & ~host::creation_mask();
    Place place;
    if (known != nullptr) {
        place = *known;
    } else {
        struct stat info {};
        if (fstatat(reached.directory, reached.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            check_held(host::join(reached.dir, reached.name), info);
            place = place_of(info, reached.name);
        }
    }
    const bool exists = place.kind != PlaceKind::missing;
    // A directory is no file to DOS.
    if (place.kind == PlaceKind::directory) {
        result = OpenStatus::access_denied;
        return File();
    }
    if (place.kind == PlaceKind::file) mode = place.permissions;
    const std::string name = host::host_name(reached.dir, std::string(temporary));
    // A file for a free place is made without a name where the host allows, so that nothing of
    // it is left should the run end before it is whole. Not while a file of the temporary name
    // stands in the folder: the caller is to hear of it, for it may be a leftover.
    if (!exists && !host::listing(reached.dir).contains(name) && host::unnamed_files_linkable()) {
        // Without a name nobody else can open it: it may have its permissions from the start.
        const int unnamed = host::retry(
            [&] { return openat(reached.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
        if (unnamed >= 0) {
            result = OpenStatus::ok;
            File file(unnamed, static_cast<std::uint32_t>(mode));
            file.place_mode_ = static_cast<std::uint32_t>(mode);
            file.unnamed_ = true;
            return file;
        }
        // File systems without unnamed files say so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            result = status_of(errno);
            return File();
        }
    }
    const int fd = host::retry([&] {
        return openat(reached.directory, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
        result = errno == EEXIST ? OpenStatus::exists : status_of(errno);
        return File();
    }
    host::note_created({reached.dir, name, host::join(reached.dir, name)});
    result = OpenStatus::ok;
    File file(fd, static_cast<std::uint32_t>(0600 & ~host::creation_mask()));
    file.place_mode_ = static_cast<std::uint32_t>(mode);
    return file;
}

File File::open_in_place(std::string_view base, std::string_view below, OpenStatus* status) {
    host::enter_call();
    OpenStatus ignored = OpenStatus::ok;
    OpenStatus& result = status != nullptr ? *status : ignored;
    result = OpenStatus::failed;
    const Reached reached = reach(base, below);
    if (reached.blocked) return File();
    // O_NONBLOCK: a FIFO under the name must not make the open wait for its writer.
    const int fd = host::retry([&] {
        return openat(reached.directory, reached.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) {
        result = errno == ENOENT ? OpenStatus::not_found : status_of(errno);
        return File();
    }
    File file(fd, true);
    if (!file.regular_) {
        result = OpenStatus::not_regular;
        return File();
    }
    fcntl(fd, F_SETFL, 0);
    result = OpenStatus::ok;
    return file;
}

bool File::link_unnamed(int directory, const std::string& name) {
    // Through the descriptor itself where the host lets this process (a shorter way), else
    // through its entry in /proc.
    if (host::state.link_by_descriptor) {
        if (linkat(fd_, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        // Refused for want of the capability, it says ENOENT.
        if (errno != ENOENT && errno != EPERM) return false;
        host::state.link_by_descriptor = false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    return linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool File::take_free_place(std::string_view base, std::string_view temporary,
                           std::string_view below) {
    host::enter_call();
    const Reached target = reach(base, below);
    // Made elsewhere, it may have another group than a file made in the place's folder gets.
    if (fd_ < 0 || !unnamed_ || target.blocked || target.new_group != group_ ||
        host::listing(target.dir).contains(host::host_name(target.dir, std::string(temporary))))
        return false;
    // Where something stands, or the folder is on another mount, the link fails and nothing is
    // changed.
    if (!link_unnamed(target.directory, target.name)) return false;
    host::note_created(host_path_of(target));
    unnamed_ = false;
    return true;
}

bool File::take_place(std::string_view base, std::string_view temporary, std::string_view below,
                      OpenStatus* status) {
    host::enter_call();
    OpenStatus ignored = OpenStatus::ok;
    OpenStatus& result = status != nullptr ? *status : ignored;
    result = OpenStatus::failed;
    const Reached target = reach(base, below);
    if (fd_ < 0 || target.blocked) return false;
    const auto failed = [&] {
        result =
            errno == EISDIR || errno == ENOTEMPTY ? OpenStatus::access_denied : status_of(errno);
        return false;
    };
    const auto moved = [&](const Reached& from) {
        if (renameat(from.directory, from.name.c_str(), target.directory, target.name.c_str()) != 0)
            return failed();
        host::note_removed(host_path_of(from));
        host::note_created(host_path_of(target));
        result = OpenStatus::ok;
        return true;
    };
    if (!unnamed_) {
        const Reached source = reach(base, temporary);
        return !source.blocked && moved(source);
    }
    const auto link_as = [&](const Reached& at) { return link_unnamed(at.directory, at.name); };
    if (link_as(target)) {
        host::note_created(host_path_of(target));
    } else {
        // Something took the free place meanwhile: it is replaced like any file that stood there.
        const Reached source = reach(base, temporary);
        if (errno != EEXIST || source.blocked || !link_as(source)) return failed();
        host::note_created(host_path_of(source));
        if (!moved(source)) {
            // Not left under the temporary name: nothing of it may outlive the run.
            if (unlinkat(source.directory, source.name.c_str(), 0) == 0)
                host::note_removed(host_path_of(source));
            return false;
        }
    }
    unnamed_ = false;
    result = OpenStatus::ok;
    return true;
}

bool File::is_at_place(std::string_view base, std::string_view below) {
    host::enter_call();
    const Reached reached = reach(base, below);
    struct stat mine {};
    struct stat named {};
    return fd_ >= 0 && !reached.blocked &&
           fstatat(reached.directory, reached.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd_, &mine) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool File::set_attributes(std::uint16_t attributes) {
    host::enter_call();
    return apply_attributes(attributes);
}

bool File::apply_attributes(std::uint16_t attributes) {
    if (fd_ < 0) return false;
    // The mode is known from the open when nothing since has changed it.
    if (!mode_) {
        struct stat info {};
        if (fstat(fd_, &info) != 0) return false;
        mode_ = info.st_mode & 07777;
    }
    // A file made beside its place gets the permissions it is to have there.
    const mode_t mode = host::mode_for_attributes(place_mode_ ? *place_mode_ : *mode_, attributes);
    if (mode == *mode_) return true;
    mode_.reset();
    if (fchmod(fd_, mode) != 0) return false;
    mode_ = mode;
    return true;
}

std::optional<FileId> File::id() {
    host::enter_call();
    struct stat info {};
    if (fd_ < 0 || fstat(fd_, &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace hako::platform

namespace hako::platform::host {

void let_go_directories(const std::string& dir) {
    const std::string key = listing_key(dir);
    if (state.held_base_fd >= 0 && (key.empty() || key == "/" || state.held_base == key ||
                                    state.held_base.starts_with(key + "/"))) {
        let_go_all_directories();
        return;
    }
    auto& held = state.held_directories;
    auto first = held.lower_bound(key);
    // The directory and those below it all begin with its key and sort from it on: most often
    // none of them is held.
    if (first == held.end() || !first->first.starts_with(key)) return;
    if (first->first == key) {
        ::close(first->second.fd);
        first = held.erase(first);
    }
    // Those below it: every key that begins with the directory and a separator.
    first = held.lower_bound(key + "/");
    const auto last = held.lower_bound(key + "0");
    for (auto it = first; it != last; ++it) ::close(it->second.fd);
    held.erase(first, last);
}

void let_go_all_directories() {
    for (const auto& [key, directory] : state.held_directories) ::close(directory.fd);
    state.held_directories.clear();
    if (state.held_base_fd >= 0) ::close(state.held_base_fd);
    state.held_base_fd = -1;
    state.held_base.clear();
}

}  // namespace hako::platform::host
