// host_helpers.cpp -- what threads that help the main one may ask of the host.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace {

// How many processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 1 ? static_cast<unsigned>(count) : 1;
}

// Whether the process runs under a limit of its address space (ulimit -v). Threads reserve
// address space for their stacks and heaps that such a limit may not hold.
bool address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

unsigned helper_threads() {
    if (address_space_limited()) return 0;
    if (const char* text = std::getenv("HAKO_THREADS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const unsigned long wanted = std::strtoul(text, &end, 10);
        if (*end == '\0')
            return wanted <= 1
                       ? 0
                       : static_cast<unsigned>(std::min<unsigned long>(wanted, MAX_HELPER_THREADS));
    }
    const unsigned processors = usable_processors();
    return processors > 1 ? processors : 0;
}

// Setting the threshold by hand also ends glibc's own adjusting of it, so blocks from 256 KiB up
// normally get a mapping of their own, which goes back to the system when freed.
void return_large_blocks() {
    // The allocator would otherwise raise this bound as large blocks are freed and then keep
    // them in each thread's heap; threads that free what others made would pile them up.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::optional<std::uint64_t> regular_file_size(const std::string& host_path) {
    struct stat info {};
    if (::stat(host_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<WholeFile> read_whole_file(const std::string& host_path, std::size_t limit) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<WholeFile> whole;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
        const auto size = static_cast<std::size_t>(info.st_size);
        // One byte more than the size is asked for, so that a file that grew is seen. A regular
        // file gives what it holds up to the count asked, so a read that stops at the size has
        // met the end: a small file takes one read.
        std::vector<std::uint8_t> bytes(size + 1);
        std::size_t done = 0;
        bool failed = false;
        while (done <= size) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = n < 0;
                break;
            }
            done += static_cast<std::size_t>(n);
            if (done == size) break;
        }
        failed = failed || done != size;
        bytes.resize(size);
        // The name's last component gives the hidden attribute, as a look by name would.
        const std::size_t slash = host_path.rfind('/');
        const std::string_view name =
            std::string_view(host_path).substr(slash == std::string::npos ? 0 : slash + 1);
        if (!failed)
            whole = WholeFile{std::move(bytes), host::version_of(info),
                              host::attributes_of(name, info), info.st_mtime};
    }
    ::close(fd);
    return whole;
}

std::optional<FileEnd> read_regular_file_end(const std::string& host_path, std::size_t count) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<FileEnd> end;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // The smaller value is taken in 64 bits, before narrowing. For 1000 bytes and a count of
        // 100, n is 100 and reading starts at offset 900; a file shorter than count is read whole.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, count));
        FileEnd found{size, std::vector<std::uint8_t>(n)};
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, found.bytes.data() + done, n - done,
                                        static_cast<off_t>(size - n + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        // A tail cut short by an error or a shrinking file is not handed out.
        if (done == n) end = std::move(found);
    }
    ::close(fd);
    return end;
}

PartReader::PartReader(const std::string& host_path)
    : fd_(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {}

PartReader::~PartReader() {
    if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked, at the end of the file or on an error, and 0 when the open
// failed; callers must compare the result with the size of `into`. pread leaves the descriptor's
// own position alone.
std::size_t PartReader::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < into.size()) {
        const ssize_t n =
            ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t spare_descriptors(std::size_t wanted) {
    // Kept free for the archive, the streams, the null device and what the run opens besides.
    constexpr rlim_t OTHERS = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t needed = 2 * (wanted + OTHERS);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? needed : std::min(limit.rlim_max, needed);
        if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const rlim_t half = limit.rlim_cur == RLIM_INFINITY ? needed / 2 : limit.rlim_cur / 2;
    return half > OTHERS ? static_cast<std::size_t>(std::min<rlim_t>(wanted, half - OTHERS)) : 0;
}

UnnamedFolder::UnnamedFolder(std::string_view dos_path) {
    if (!host::unnamed_files_linkable()) return;
    const std::string path = dos_path.empty() ? std::string(".") : host::resolve(dos_path).full;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    new_file_mode_ = 0666 & ~host::creation_mask();
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0) new_group_ = host::new_file_group(info);
}

UnnamedFolder::~UnnamedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

File UnnamedFolder::write_file(std::span<const std::uint8_t> bytes, std::int64_t seconds,
                               std::uint32_t nanoseconds, std::uint16_t attributes) const {
    if (fd_ < 0) return File();
    const auto again = [](auto call) {
        for (;;) {
            const auto result = call();
            if (result >= 0 || errno != EINTR) return result;
        }
    };
    const auto mode = static_cast<mode_t>(new_file_mode_);
    const int fd = again([&] { return openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
    if (fd < 0) return File();
    File file(fd, static_cast<std::uint32_t>(mode));
    file.place_mode_ = static_cast<std::uint32_t>(mode);
    file.unnamed_ = true;
    file.group_ = new_group_;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            again([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) return File();
        done += static_cast<std::size_t>(n);
    }
    // As set_time and set_attributes would, without the count and the break they look at.
    if (!file.set_moment(seconds, static_cast<long>(nanoseconds)) ||
        !file.apply_attributes(attributes))
        return File();
    return file;
}

}  // namespace hako::platform
