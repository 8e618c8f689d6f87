// fuzz_extract_tree.cpp -- the whole program over fuzzed archives in prepared folders. Whatever
// the archive holds, E with paths kept and T change nothing outside the target folder, leave the
// archive as it was, never wait on anything and end with a status of their own. The first input
// byte picks the folder's layout (symbolic links to a folder outside, file links, a dangling
// link, FIFOs and a device, a second name of the archive in the target, the archive's own
// folder as the target); the rest is the archive.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every entry below a folder: kind and mode, time, and its bytes or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtime) +
                            " " + std::to_string(info.st_nlink);
        if (S_ISREG(info.st_mode)) state += " " + read_all(entry.path());
        if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(entry.path()).string();
        entries[entry.path().lexically_relative(root).string()] = state;
    }
    return entries;
}

// The layouts of the target folder (work/target, or work itself for the last ones).
constexpr int LAYOUTS = 8;

void lay_out(int layout, const fs::path& work, const fs::path& outside) {
    const fs::path target = work / "target";
    switch (layout) {
        case 1:
            fs::create_directory_symlink(outside, target / "LINK");
            break;
        case 2:
            fs::create_directory_symlink(outside, target / "link");
            fs::create_directory(target / "Sub");
            fs::create_directory_symlink(outside / "deep", target / "Sub/Link");
            break;
        case 3:
            fs::create_symlink(outside / "victim.txt", target / "F.TXT");
            fs::create_symlink(outside / "ro.txt", target / "R.TXT");
            break;
        case 4:
            fs::create_symlink(outside / "none.txt", target / "G.TXT");
            fs::create_symlink(outside / "deep/none", target / "D");
            break;
        case 5:
            mkfifo((target / "P.TXT").c_str(), 0644);
            mkfifo((target / "Q").c_str(), 0644);
            // A device where the right to make one is given (as root): the null device's numbers.
            mknod((target / "D.TXT").c_str(), S_IFCHR | 0666, makedev(1, 3));
            break;
        case 6:
            fs::create_hard_link(work / "arc.lzh", target / "COPY.LZH");
            break;
        case 7:
            fs::create_directory_symlink(outside, work / "LINK");
            fs::create_symlink(outside / "victim.txt", work / "F.TXT");
            mkfifo((work / "P.TXT").c_str(), 0644);
            break;
        default:
            break;
    }
}

// Runs hako in `cwd` with everything on the null device; its status, or -1 when a signal ended
// it (the alarm, when it waited on something).
int run(const fs::path& cwd, std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string binary = HAKO_BINARY;
    argv.push_back(binary.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // A bomb that got through must not fill the disk; a blocked run is ended.
        const rlimit size{1 << 24, 1 << 24};
        setrlimit(RLIMIT_FSIZE, &size);
        alarm(20);
        setenv("TZ", "UTC", 1);
        unsetenv("HAKO");
        unsetenv("HAKOTMP");
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // libFuzzer's own timer interrupts the wait.
    while (waitpid(pid, &status, 0) != pid)
        if (errno != EINTR) std::abort();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int layout = data[0] % LAYOUTS;
    char pattern[] = "/tmp/hako-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    const fs::path root = pattern;
    const fs::path work = root / "work";
    const fs::path outside = root / "outside";
    fs::create_directories(work / "target");
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "victim.txt") << "victim";
    std::ofstream(outside / "ro.txt") << "read-only victim";
    fs::permissions(outside / "ro.txt", fs::perms::owner_read);
    write_all(work / "arc.lzh", data + 1, size - 1);
    lay_out(layout, work, outside);
    const std::string archive = read_all(work / "arc.lzh");
    const auto before = snapshot(outside);

    // Layout 7 extracts into the archive's own folder: a member named like the archive must
    // leave it alone as well.
    const bool own_folder = layout == 7;
    std::vector<std::vector<std::string>> runs = {{"t", "arc"}};
    if (own_folder) {
        runs.push_back({"e", "-x", "-m", "-c", "arc"});
    } else {
        runs.push_back({"e", "-x", "-m", "-c", "arc", "TARGET\\"});
        runs.push_back({"e", "-m", "-c", "arc", "TARGET\\"});
    }
    for (const auto& args : runs) {
        const int status = run(work, args);
        if (status < 0 || status > 2) std::abort();
        if (snapshot(outside) != before) std::abort();
        if (read_all(work / "arc.lzh") != archive) std::abort();
    }
    // Nothing was made beside the target folder either.
    if (!own_folder) {
        for (const auto& entry : fs::directory_iterator(work)) {
            const std::string name = entry.path().filename().string();
            if (name != "target" && name != "arc.lzh") std::abort();
        }
    }
    std::error_code ignored;
    fs::permissions(outside / "ro.txt", fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
    return 0;
}
