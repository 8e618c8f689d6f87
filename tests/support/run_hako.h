// run_hako.h -- running the real hako binary in a scratch folder, as a user would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hako::test {

// Whether this build runs under AddressSanitizer, whose address-space needs and speed some tests
// must allow for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

struct RunResult {
    std::string out;  // standard output
    std::string err;  // error stream
    int status = -1;  // exit status, or 128 + signal number
};

struct RunOptions {
    std::filesystem::path cwd;           // where hako runs (default: current directory)
    std::string input;                   // standard input (a pipe; closed after it)
    std::vector<std::string> env;        // extra NAME=VALUE settings
    std::vector<std::string> unset_env;  // names removed from the environment
    long file_size_limit = -1;           // RLIMIT_FSIZE in bytes, as `ulimit -f` sets
    long stack_limit = -1;               // RLIMIT_STACK in bytes, as `ulimit -s` sets
    long address_space_limit = -1;       // RLIMIT_AS in bytes, as `ulimit -v` sets
    long open_files_limit = -1;          // RLIMIT_NOFILE, soft and hard, as `ulimit -n` sets
    int signal_after_ms = -1;            // send `signal_number` this long after the start
    int signal_number = 2;
    // The error stream is a pseudo-terminal (raw, so no line end is translated) instead of a
    // pipe: what hako decorates for a screen.
    bool err_terminal = false;
    // Standard output goes to this file (for instance /dev/full) instead of a pipe.
    std::filesystem::path out_file;
    // Standard output's pipe is closed by the reader after this many bytes, as `head -c` does.
    long out_read_limit = -1;
    // Standard input stays open without data until the run ends (a question then waits).
    bool hold_input = false;
    // Descriptors among 0, 1 and 2 that the program starts with closed.
    std::vector<int> closed;
    // When not empty, the only processors the program may run on, as `taskset -c` sets them.
    std::vector<int> processors;
};

// Runs HAKO_BINARY with `args`. The environment is the test's own with HAKO and HAKOTMP removed
// and TZ=UTC (unless `options.env` sets TZ), plus `options.env`, whose settings replace the
// inherited ones of the same names. Unless `options.env` sets
// HAKO_THREADS, it is 4 (as many as `options.processors` name, when they do), so that every
// test runs the same helpers on any machine.
RunResult run_hako(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);
// Sets a file's modification time from a UTC calendar time (the tests run with TZ=UTC).
void set_mtime(const std::filesystem::path& path, int year, int month, int day, int hour,
               int minute, int second);

}  // namespace hako::test
