// real_bench.cpp -- hako beside gzip, tar, zip and unzip on files that every Debian machine has,
// all run as whole processes the way users run them.
//
// Usage: real_bench [runs, default 3] [hako program, default the one built]. Builds, in a scratch
// folder:
//   text      the text files of /usr/share/doc joined to 16 MiB
//   licences  the files of /usr/share/common-licenses joined
//   binaries  the programs of /usr/bin joined to 16 MiB
//   doc       a copy of /usr/share/doc with every name made short, so that every stored path
//             fits in a member name
// and prints, per task, the median time (hako and its peers run in turn, round by round), the
// peak resident set of the process tree and the speed of hako as a multiple of the fastest peer.
// Generated data is bench_codec's business.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

constexpr std::uintmax_t JOINED_SIZE = 16u << 20;

extern "C" char** environ;

struct Measure {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs the shell command once, output discarded; its time and the peak resident set of the
// process and of every child it waited for.
Measure run_once(const std::string& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string shell_command = command;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), shell_command.data(),
                    nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot run: %s\n", command.c_str());
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        _exit(1);
    }
    return {took.count(), usage.ru_maxrss};
}

// Peak resident sets carry over from the process that starts a program (through fork and exec),
// so programs are started by a launcher forked while this benchmark is still small, before the
// corpus is read.
struct Launcher {
    int to = -1;
    int from = -1;
};

Launcher start_launcher() {
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    if (fork() == 0) {
        close(down[1]);
        close(up[0]);
        std::size_t size = 0;
        while (read(down[0], &size, sizeof size) == sizeof size) {
            std::string command(size, '\0');
            if (read(down[0], command.data(), size) != static_cast<ssize_t>(size)) _exit(1);
            const Measure m = run_once(command);
            if (write(up[1], &m, sizeof m) != sizeof m) _exit(1);
        }
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    return {down[1], up[0]};
}

Measure launch(const Launcher& launcher, const std::string& command) {
    const std::size_t size = command.size();
    Measure m;
    if (write(launcher.to, &size, sizeof size) != sizeof size ||
        write(launcher.to, command.data(), size) != static_cast<ssize_t>(size) ||
        read(launcher.from, &m, sizeof m) != sizeof m)
        std::exit(1);
    return m;
}

// The median time of `runs` runs, each after `prepare` (untimed), and the largest peak.
Measure measure(const Launcher& launcher, const std::string& prepare, const std::string& command,
                int runs) {
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        if (!prepare.empty()) launch(launcher, prepare);
        const Measure m = launch(launcher, command);
        times.push_back(m.seconds);
        peak = std::max(peak, m.peak_kib);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak};
}

struct Task {
    std::string name;
    Measure hako;
    std::vector<std::pair<const char*, Measure>> peers;
    double target;
};

// One timed command and what is done before it, untimed.
struct Run {
    std::string prepare, command;
};

// `runs` rounds in which hako and then each peer run once: on a machine that others share, a busy
// moment weighs on all of them alike. Each gets its median time and its largest peak.
void measure_task(const Launcher& launcher, Task& task, const Run& hako,
                  const std::vector<std::pair<const char*, Run>>& peers, int runs) {
    std::vector<std::vector<double>> times(peers.size() + 1);
    std::vector<long> peaks(peers.size() + 1, 0);
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k <= peers.size(); ++k) {
            const Run& run = k == 0 ? hako : peers[k - 1].second;
            if (!run.prepare.empty()) launch(launcher, run.prepare);
            const Measure m = launch(launcher, run.command);
            times[k].push_back(m.seconds);
            peaks[k] = std::max(peaks[k], m.peak_kib);
        }
    }
    for (std::size_t k = 0; k <= peers.size(); ++k) {
        std::sort(times[k].begin(), times[k].end());
        const Measure median{times[k][times[k].size() / 2], peaks[k]};
        if (k == 0) {
            task.hako = median;
        } else {
            task.peers.push_back({peers[k - 1].first, median});
        }
    }
}

std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Regular files below `dir` (no links), in name order.
std::vector<fs::path> files_below(const fs::path& dir, bool recursive) {
    std::vector<fs::path> files;
    std::error_code ec;
    const auto take = [&](const fs::directory_entry& e) {
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
    };
    if (recursive) {
        for (const auto& e : fs::recursive_directory_iterator(
                 dir, fs::directory_options::skip_permission_denied, ec))
            take(e);
    } else {
        for (const auto& e : fs::directory_iterator(dir, ec)) take(e);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Joins the files that `wanted` accepts, in order, up to `limit` bytes.
template <typename Wanted>
void join(const std::vector<fs::path>& files, Wanted wanted, std::uintmax_t limit,
          const fs::path& out_path) {
    std::ofstream out(out_path, std::ios::binary);
    std::uintmax_t size = 0;
    for (const fs::path& f : files) {
        if (size >= limit) break;
        const Bytes data = read_file(f);
        if (!wanted(f, data)) continue;
        const auto n = std::min<std::uintmax_t>(data.size(), limit - size);
        out.write(data.data(), static_cast<std::streamsize>(n));
        size += n;
    }
}

bool is_text(const fs::path& path, const Bytes& data) {
    return path.extension() != ".gz" && !data.empty() &&
           std::find(data.begin(), data.end(), '\0') == data.end();
}

bool is_program(const fs::path&, const Bytes& data) {
    return data.size() > 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

// Short names: entries numbered in base 36 within their directory, files keeping an extension
// of up to three letters, so the deepest path of /usr/share/doc stays far below 76 bytes.
std::string short_name(unsigned index) {
    static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name;
    do {
        name.insert(name.begin(), DIGITS[index % 36]);
        index /= 36;
    } while (index > 0);
    return "f" + name;
}

void copy_short(const fs::path& from, const fs::path& to) {
    fs::create_directory(to);
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(from, ec)) entries.push_back(e);
    std::sort(entries.begin(), entries.end());
    unsigned index = 0;
    for (const auto& e : entries) {
        if (e.is_symlink(ec)) continue;
        std::string name = short_name(index++);
        if (e.is_directory(ec)) {
            copy_short(e.path(), to / name);
        } else if (e.is_regular_file(ec)) {
            const std::string ext = e.path().extension().string();
            if (ext.size() >= 2 && ext.size() <= 4 &&
                std::all_of(ext.begin() + 1, ext.end(),
                            [](unsigned char c) { return std::isalnum(c) != 0; }))
                name += ext;
            fs::copy_file(e.path(), to / name, ec);
        }
    }
}

void print(const std::vector<Task>& tasks) {
    std::printf("%-18s | %8s %8s | %-10s %8s %8s | %7s %6s\n", "task", "hako s", "peak KiB", "peer",
                "s", "peak KiB", "x peer", "target");
    for (const Task& t : tasks) {
        const auto fastest = std::min_element(
            t.peers.begin(), t.peers.end(),
            [](const auto& a, const auto& b) { return a.second.seconds < b.second.seconds; });
        for (std::size_t i = 0; i < t.peers.size(); ++i) {
            const auto& [peer, m] = t.peers[i];
            if (i == 0)
                std::printf("%-18s | %8.3f %8ld | ", t.name.c_str(), t.hako.seconds,
                            t.hako.peak_kib);
            else
                std::printf("%-18s | %8s %8s | ", "", "", "");
            std::printf("%-10s %8.3f %8ld |", peer, m.seconds, m.peak_kib);
            if (i == 0)
                std::printf(" %7.2f %6.2f", fastest->second.seconds / t.hako.seconds, t.target);
            std::printf("\n");
        }
    }
    std::printf("x peer: hako's speed over the fastest peer's; peak: the whole process tree\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Launcher launcher = start_launcher();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const fs::path work = fs::temp_directory_path() / ("hako-real-" + std::to_string(getpid()));
    fs::create_directories(work / "out");
    const std::string hako = quoted(argc > 2 ? argv[2] : HAKO_BINARY);
    const std::string in_work = "cd " + quoted(work) + " && ";
    const std::string in_out = "cd " + quoted(work / "out") + " && ";
    const std::string empty_out =
        "rm -rf " + quoted(work / "out") + " && mkdir " + quoted(work / "out");

    std::fprintf(stderr, "building the corpus in %s\n", work.c_str());
    const auto doc_files = files_below("/usr/share/doc", true);
    join(doc_files, is_text, JOINED_SIZE, work / "text");
    join(
        files_below("/usr/share/common-licenses", false),
        [](const fs::path&, const Bytes&) { return true; }, JOINED_SIZE, work / "licences");
    join(files_below("/usr/bin", false), is_program, JOINED_SIZE, work / "binaries");
    copy_short("/usr/share/doc", work / "doc");

    std::vector<Task> tasks;
    for (const char* file : {"text", "licences", "binaries"}) {
        const std::string f = file;
        const std::string arc = "ONE.LZH";
        std::fprintf(stderr, "%s\n", file);
        Task encode{f + " encode", {}, {}, f == "binaries" ? 1.0 : 0.6};
        measure_task(launcher, encode,
                     {in_work + "rm -f " + arc, in_work + hako + " a -n -m " + arc + " " + f},
                     {{"gzip -6", {"", in_work + "gzip -6 -c " + f + " > " + f + ".gz"}}}, runs);
        Task decode{f + " decode", {}, {}, f == "binaries" ? 0.8 : 1.0};
        measure_task(launcher, decode, {empty_out, in_out + hako + " x -n -m ../" + arc},
                     {{"gzip -d", {"", in_out + "gzip -d -c ../" + f + ".gz > " + f}}}, runs);
        tasks.push_back(encode);
        tasks.push_back(decode);
    }

    std::fprintf(stderr, "doc\n");
    Task pack{"doc pack", {}, {}, 3.0};
    measure_task(launcher, pack,
                 {in_work + "rm -f DOC.LZH", in_work + hako + " a -r -n -m DOC.LZH 'doc\\'"},
                 {{"tar czf", {"", in_work + "tar czf doc.tgz doc"}},
                  {"zip -r", {in_work + "rm -f doc.zip", in_work + "zip -qr doc.zip doc"}}},
                 runs);
    Task extract{"doc extract", {}, {}, 2.0};
    measure_task(launcher, extract, {empty_out, in_out + hako + " x -x -n -m ../DOC.LZH"},
                 {{"tar xzf", {empty_out, in_out + "tar xzf ../doc.tgz"}},
                  {"unzip", {empty_out, in_out + "unzip -q ../doc.zip"}}},
                 runs);
    Task test{"doc test", {}, {}, 2.0};
    measure_task(launcher, test, {"", in_work + hako + " t -n DOC.LZH"},
                 {{"unzip -t", {"", in_work + "unzip -tq doc.zip"}}}, runs);
    tasks.push_back(pack);
    tasks.push_back(extract);
    tasks.push_back(test);

    std::printf("sizes: DOC.LZH %ju, doc.tgz %ju, doc.zip %ju bytes\n",
                fs::file_size(work / "DOC.LZH"), fs::file_size(work / "doc.tgz"),
                fs::file_size(work / "doc.zip"));
    print(tasks);
    std::printf("peak of a program that does nothing: %ld KiB\n",
                measure(launcher, "", "exec true", 1).peak_kib);
    fs::remove_all(work);
    return 0;
}
