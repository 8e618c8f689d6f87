// run_hako.cpp -- spawning the hako binary with pipes for its three standard streams.
#include "support/run_hako.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

// Runs the hako binary as a child process and collects its output, error text and exit status,
// with helpers for scratch folders, file contents and file times. A run builds the environment and
// argument list, forks, and lets the child set up its descriptors, folder and limits before it
// turns into hako. The parent then feeds input and drains both output streams in one poll loop,
// and reaps the child after both have ended. The file helpers are independent of the runs, and a
// TempDir owns its folder until destruction.
extern char** environ;

namespace hako::test {

namespace fs = std::filesystem;

// A failed pipe, openpty or fork throws here, while a setup step that fails in the child shows up
// as status 126, and a failed execve as 127.
RunResult run_hako(const std::vector<std::string>& args, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe");
    if (options.err_terminal) {
        termios raw{};
        cfmakeraw(&raw);
        // err_pipe[0] is the master side, err_pipe[1] the terminal hako writes to.
        if (openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, nullptr) != 0)
            throw std::runtime_error("openpty");
    } else if (pipe(err_pipe)) {
        throw std::runtime_error("pipe");
    }

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // An entry without '=' counts as all name, because find gives npos and substr then takes
        // the whole string.
        std::string name = entry.substr(0, entry.find('='));
        bool drop = name == "HAKO" || name == "HAKOTMP" || name == "TZ" ||
                    name == "HAKO_TEST_BREAK_AT" || name == "HAKO_THREADS";
        // This removes inherited settings only; a name that is also in `options.env` is still
        // added below.
        for (const auto& u : options.unset_env) drop = drop || name == u;
        // A setting of the test's own replaces the inherited one: the first of two is the one
        // a program sees, and the test command sets ASAN_OPTIONS for the whole suite.
        for (const auto& e : options.env) drop = drop || e.starts_with(name + "=");
        if (!drop) env.push_back(entry);
    }
    // A time zone of the test's own replaces UTC.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& e) { return e.starts_with("TZ="); }))
        env.push_back("TZ=UTC");
    // The pool's four workers, whatever the machine has, unless the test names the processors
    // (one of them: no helpers) or the workers itself.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& e) { return e.starts_with("HAKO_THREADS="); }))
        env.push_back("HAKO_THREADS=" + (options.processors.empty()
                                             ? std::string("4")
                                             : std::to_string(options.processors.size())));
    for (const auto& e : options.env) env.push_back(e);

    std::vector<char*> argv;
    std::string binary = HAKO_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> arg_copy = args;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both pointer arrays point into strings owned by `env`, `arg_copy` and `binary`, so those
    // must not grow or change between here and execve. Each array ends in the null pointer that
    // execve requires.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the input pipe's write end, or it would never see the
        // end of its own input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // This comes after chdir, so a relative `out_file` lies in `options.cwd`. Replacing
        // descriptor 1 drops the child's last write end of the output pipe, so the parent reads
        // end of file and `result.out` stays empty.
        if (!options.out_file.empty()) {
            const int fd = open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        // Closing comes after all redirection, so descriptor 1 can be closed even when `out_file`
        // is set.
        for (int fd : options.closed) close(fd);
        if (!options.processors.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.processors) CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        for (const auto& [resource, limit] : {std::pair{RLIMIT_FSIZE, options.file_size_limit},
                                              std::pair{RLIMIT_STACK, options.stack_limit},
                                              std::pair{RLIMIT_AS, options.address_space_limit},
                                              std::pair{RLIMIT_NOFILE, options.open_files_limit}}) {
            // Negative means the inherited limit stays; zero is a real limit and is applied.
            if (limit < 0) continue;
            rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(resource, &lim);
        }
        // An ignored signal stays ignored across fork and execve, and the parent ignores SIGPIPE
        // from its first run on. Without this reset, later children would inherit that.
        signal(SIGPIPE, SIG_DFL);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held these write ends, its reads would never report the end of the streams.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child that exits without reading its input must make write fail with an error here, not
    // kill the test process.
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    int held_fd = -1;
    if (options.hold_input) {
        held_fd = in_fd;
        in_fd = -1;
    } else if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // poll() ignores negative descriptors, so a finished stream simply drops out.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // -1 waits without limit, which applies when no signal is wanted or it has already been
        // sent.
        int timeout = -1;
        if (options.signal_after_ms >= 0 && !signalled) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            // With `signal_after_ms` 200 and 150 ms elapsed, poll waits at most 50 ms; at 230 ms
            // it returns at once.
            timeout = elapsed >= options.signal_after_ms
                          ? 0
                          : static_cast<int>(options.signal_after_ms - elapsed);
        }
        int ready = poll(fds, 3, timeout);
        // Zero can only mean that the signal's time has come, since any other wait has no timeout.
        if (ready == 0 && !signalled) {
            kill(pid, options.signal_number);
            signalled = true;
            continue;
        }
        // Any event counts, not just POLLOUT: once the child has closed its input, poll reports an
        // error, and the failing write below then closes this end.
        if (fds[2].revents) {
            ssize_t w =
                write(in_fd, options.input.data() + written, options.input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 || written == options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also gets through, so that read can return 0 and retire the
            // stream.
            if (!fds[i].revents) continue;
            int& fd = i == 0 ? out_fd : err_fd;
            char buf[65536];
            // A terminal's master side reads EIO once the program has closed its end.
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) {
                close(fd);
                fd = -1;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            // The limit is checked after a whole chunk is appended, so `result.out` can be longer
            // than it: with a limit of 10 and a first read of 4096 bytes, it holds 4096.
            if (i == 0 && options.out_read_limit >= 0 &&
                result.out.size() >= static_cast<std::size_t>(options.out_read_limit)) {
                close(fd);
                fd = -1;
            }
        }
    }
    // Both input ends are closed before waitpid, so a child that has closed its outputs but still
    // reads input gets end of file instead of leaving the parent waiting.
    if (in_fd >= 0) close(in_fd);
    if (held_fd >= 0) close(held_fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // An exit with 3 gives 3; death by signal 2 gives 130.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

TempDir::TempDir() {
    static std::mt19937_64 rng{std::random_device{}()};
    for (;;) {
        path_ = fs::temp_directory_path() / ("hako-test-" + std::to_string(rng()));
        std::error_code ec;
        // create_directory returns false for a name that already exists, so the loop draws another
        // and never adopts a folder it did not make.
        if (fs::create_directory(path_, ec)) break;
    }
}

// The error_code overloads keep failures from throwing out of the destructor. Each folder gets its
// permissions before the iterator steps into it.
TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and folders left by a test must not stop the removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

void write_file(const fs::path& path, const std::string& data) {
    // A bare file name has no parent path, and there is then no folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& data) {
    write_file(path, std::string(data.begin(), data.end()));
}

void set_mtime(const fs::path& path, int year, int month, int day, int hour, int minute,
               int second) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    // timegm reads the fields as UTC whatever TZ the test process has, where mktime would use
    // local time.
    time_t t = timegm(&tm);
    // The access time is set to the same moment, as utime takes both.
    utimbuf times{t, t};
    if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime " + path.string());
}

}  // namespace hako::test
