// run_cases.cpp -- runs the command-line cases of tests/cli/cases against the real hako binary
// and compares what a user would see with the expected files written beside each case.
//
//   run_cases [--update] [--hako PATH] [--cases DIR] [NAME...]
//
// Every case runs in a fresh temporary folder. A failing case prints a diff of each stream that
// differs; --update writes what the run gave into the expected files instead, so that a
// deliberate change shows in review. tests/cli/README.md describes the files of a case.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixture files that no case dates otherwise get this modification time.
constexpr std::time_t DEFAULT_MTIME = 978352496;  // 2001-01-01 12:34:56 UTC
// Files larger than this are listed by size, hash and their first HEAD_SIZE bytes instead of a
// whole hex dump.
constexpr std::size_t DUMP_LIMIT = 1024;
// A multiple of the sixteen bytes hex_dump puts on a row, so the excerpt of a large file ends on a
// full row: 128 bytes give eight rows.
constexpr std::size_t HEAD_SIZE = 128;
// A run that takes longer than this is stopped and the case fails.
constexpr int TIMEOUT_MS = 20000;

// Ends the case at hand, not the whole run: main catches it around each case, prints the message
// and goes on with the next one.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Binary mode keeps the bytes exact, since the result is compared byte for byte. An empty file
// gives an empty string; a file that cannot be opened throws.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps a missing file apart from an empty one. Optional case files fall back with value_or, while
// check must tell an absent expected file from an empty one.
std::optional<std::string> read_if_present(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    return read_file(path);
}

// Makes the parent folders as needed and replaces what the file held, so setup lines need no mkdir
// before a copy into a subfolder.
void write_file(const fs::path& path, std::string_view data) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw Failure("cannot write " + path.string());
}

// Creates the file when it is missing but, unlike write_file, not its parent folders.
void append_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw Failure("cannot append to " + path.string());
}

// A final line end adds no empty line: "a\nb\n" and "a\nb" both give two lines, which is why diff
// reports a differing end separately. Empty lines in the middle are kept.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Splits a line into words at blanks; '...' and "..." keep blanks and are taken literally, so a
// backslash is always an ordinary character (DOS paths are full of them).
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' sets the flag without adding a character,
    // so an empty argument can be passed to hako.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = line.find(c, i + 1);
            if (end == std::string_view::npos)
                throw Failure("unclosed quote in: " + std::string(line));
            // The quoted part joins what stands next to it, so a"b c"d becomes the single word ab
            // cd.
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// Fixture files ending in .hex hold bytes as hex pairs; "quoted text" stands for its bytes as
// they are, and # starts a comment that runs to the line's end.
std::string decode_hex(std::string_view text, const std::string& where) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '"') {
            // Quoted text ends at the next quote, whatever lies between: a # in it is an ordinary
            // byte, and there is no escape for a quote.
            const std::size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) throw Failure(where + ": unclosed quote");
            bytes.append(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            // The two digits of a pair must touch: "4D 5A" gives two bytes, while "4 D" fails at
            // the 4.
            if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                throw Failure(where + ": odd hex digit");
            // Two digits are at most ff, so the value fits one byte. The extra step below passes
            // the second digit; the loop itself passes the first.
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
            ++i;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            throw Failure(where + ": unexpected character '" + std::string(1, c) + "'");
        }
    }
    return bytes;
}

// Text that compresses well but not trivially, the same for every run: words from a seeded
// generator.
std::string fill_text(std::size_t size, std::uint32_t seed) {
    static const char* const WORDS[] = {"archivo ", "fichero ", "datos ", "de ",  "la ",
                                        "ventana ", "bloque\n", "uno ",   "dos ", "tres "};
    std::string text;
    // Unsigned 32-bit arithmetic wraps in a defined way, so a seed gives the same text on any
    // platform. Changing the constants or the word list changes the contents of files made by
    // "fill", and with them the expected files.
    std::uint32_t state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        // The high half is used because the low bits of such a generator repeat after short
        // periods. With seed 1 the first state is 1103527590, its high half 16838, and 16838 % 10
        // picks "dos ". The last word is cut so that the text has exactly the size asked for.
        const char* word = WORDS[(state >> 16) % 10];
        while (*word && text.size() < size) text += *word++;
    }
    return text;
}

// Reads a date such as 2001-01-01 and a time such as 12:34:56 as UTC; these two give 978352496.
// timegm ignores the time zone of the machine, which mktime would apply.
std::time_t parse_utc(const std::string& date, const std::string& time) {
    std::tm tm{};
    if (std::sscanf(date.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3 ||
        std::sscanf(time.c_str(), "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3)
        throw Failure("bad date and time: " + date + " " + time);
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

void set_mtime(const fs::path& path, std::time_t t) {
    // Access and modification time are both set, to a whole second. With AT_SYMLINK_NOFOLLOW a
    // link would be dated itself, not its target.
    const timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw Failure("cannot date " + path.string());
}

// One case as it passes through the runner: load_case fills in the command, environment and input,
// apply_setup adds what the setup file asks for, and run_case and check act on it. The flags are
// therefore not known before the first run has begun.
struct Case {
    std::string name;
    fs::path dir;
    std::vector<std::string> args;  // after "hako"
    std::vector<std::string> env;
    std::string input;
    // Streams chosen here share one pseudo-terminal; the others stay on pipes.
    bool tty_in = false, tty_out = false, tty_err = false;
    bool stdout_full = false;  // standard output is /dev/full: every write fails
    // Once this text appears in the output the runner sends SIGINT. While it is set, the standard
    // input pipe is kept open after the input has been written.
    std::optional<std::string> interrupt_on;
    // Break at the first platform call (HAKO_TEST_BREAK_AT) whose run writes this text.
    std::optional<std::string> break_until;
    // In bytes; a negative value means no limit, while 0 is a real limit.
    long fsize_limit = -1;
    std::vector<int> locks;  // files the runner holds locked, as another run of hako would
};

// What one run left behind: the text of each stream, the listing made by list_files, and the exit
// code or, for a run ended by a signal, 128 plus its number.
struct Outcome {
    std::string out, err, terminal, files;
    int status = -1;
};

// Carries out the setup file's directives in the run folder.
void apply_setup(Case& c, const fs::path& fixtures, const fs::path& run) {
    // Dates are gathered first and set after the last directive, because a later append would move
    // the time again. Keys are compared with paths relative to the run folder, so they are written
    // like "dir/a.txt", without a leading "./".
    std::map<fs::path, std::time_t> dates;
    // Applied last of all, so that the order of the lines does not matter: "readonly" may stand
    // before an "append" to the same file.
    std::vector<fs::path> read_only;
    const auto setup = read_if_present(c.dir / "setup");
    for (const std::string& line : lines_of(setup.value_or(""))) {
        std::vector<std::string> w = split_words(line);
        // Only a # at the start of the first word makes a comment line; further on it is an
        // ordinary character.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string& what = w[0];
        // Checks the number of words after the directive, and has to come before the first use of
        // w[1] and beyond.
        auto need = [&](std::size_t n) {
            if (w.size() < n + 1) throw Failure("setup: '" + what + "' needs " + std::to_string(n));
        };
        if (what == "copy") {
            need(2);
            // The source name decides on decoding, not the target, so the target can have whatever
            // name the case needs.
            const std::string data = read_file(fixtures / w[1]);
            write_file(run / w[2], w[1].ends_with(".hex") ? decode_hex(data, w[1]) : data);
        } else if (what == "append") {
            need(2);
            const std::string data = read_file(fixtures / w[1]);
            append_file(run / w[2], w[1].ends_with(".hex") ? decode_hex(data, w[1]) : data);
        } else if (what == "zeros") {
            need(2);
            // Appends rather than replaces, so zeros can pad a file that an earlier line copied.
            append_file(run / w[1], std::string(std::stoul(w[2]), '\0'));
        } else if (what == "fifo") {
            need(1);
            if (mkfifo((run / w[1]).c_str(), 0644) != 0) throw Failure("mkfifo " + w[1]);
        } else if (what == "write") {
            // write PATH TEXT...: the words joined by blanks, then a line end.
            need(1);
            std::string text;
            for (std::size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
            // A path without any text makes an empty file, with no line end in it.
            write_file(run / w[1], w.size() > 2 ? text + "\n" : "");
        } else if (what == "fill") {
            need(2);
            write_file(run / w[1],
                       fill_text(std::stoul(w[2]), w.size() > 3 ? std::stoul(w[3]) : 1));
        } else if (what == "sparse") {
            need(2);
            write_file(run / w[1], "");
            // Growing an empty file leaves a hole that reads as zeros, so a very large size needs
            // hardly any disk space where the file system supports holes.
            fs::resize_file(run / w[1], std::stoull(w[2]));
        } else if (what == "mkdir") {
            need(1);
            fs::create_directories(run / w[1]);
        } else if (what == "symlink") {
            need(2);
            // The target is stored as written and need not exist; a relative one counts from the
            // folder the link is in.
            fs::create_symlink(w[1], run / w[2]);
        } else if (what == "mtime") {
            need(3);
            dates[w[1]] = parse_utc(w[2], w[3]);
        } else if (what == "readonly") {
            need(1);
            read_only.emplace_back(w[1]);
        } else if (what == "tty") {
            for (std::size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "stdin")
                    c.tty_in = true;
                else if (w[i] == "stdout")
                    c.tty_out = true;
                else if (w[i] == "stderr")
                    c.tty_err = true;
                else
                    throw Failure("setup: tty takes stdin, stdout, stderr");
            }
        } else if (what == "stdout-full") {
            c.stdout_full = true;
        } else if (what == "interrupt") {
            need(1);
            c.interrupt_on = w[1];
        } else if (what == "break-until") {
            need(1);
            c.break_until = w[1];
        } else if (what == "lock") {
            need(1);
            // A flock lock belongs to this opening of the file, so it shuts out another opening of
            // it, even by the runner's own child. Close-on-exec keeps hako from inheriting the
            // descriptor; the lock lasts while the runner keeps its copy open.
            const int fd = open((run / w[1]).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) throw Failure("cannot lock " + w[1]);
            c.locks.push_back(fd);
        } else if (what == "fsize") {
            need(1);
            c.fsize_limit = std::stol(w[1]);
        } else {
            throw Failure("setup: unknown directive '" + what + "'");
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(run)) {
        // A link keeps the time it was made; list_files prints no date for links, so this does not
        // show in the expected files.
        if (entry.is_symlink()) continue;
        const fs::path rel = fs::relative(entry.path(), run);
        auto date = dates.find(rel);
        set_mtime(entry.path(), date == dates.end() ? DEFAULT_MTIME : date->second);
    }
    for (const fs::path& rel : read_only)
        fs::permissions(run / rel,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
}

// Reads the fixed files of a case; only cmd is required. The setup file is left to apply_setup,
// since it needs the run folder.
Case load_case(const fs::path& dir) {
    Case c;
    c.name = dir.filename().string();
    c.dir = dir;
    const std::vector<std::string> cmd = lines_of(read_file(dir / "cmd"));
    if (cmd.size() != 1) throw Failure("cmd must hold one line");
    c.args = split_words(cmd[0]);
    // The word only makes cmd read like a real command line. It is dropped here, and run_case puts
    // the path of the binary in its place.
    if (c.args.empty() || c.args[0] != "hako") throw Failure("cmd must start with 'hako'");
    c.args.erase(c.args.begin());
    for (const std::string& line : lines_of(read_if_present(dir / "env").value_or("")))
        if (!line.empty()) c.env.push_back(line);
    c.input = read_if_present(dir / "stdin").value_or("");
    return c;
}

// Shows a text with its control bytes (and bytes above ASCII) visible, so that a diff of
// progress lines and Shift-JIS names can be read.
std::string visible(std::string_view line) {
    std::string text;
    for (char ch : line) {
        // char may be signed; without the cast a byte such as 0x83 would be negative, count as
        // below 0x20 and print with extra digits.
        const auto b = static_cast<unsigned char>(ch);
        if (b == '\r') {
            text += "\\r";
        } else if (b == '\t') {
            text += "\\t";
        } else if (b < 0x20 || b >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            text += buf;
        } else {
            text += ch;
        }
    }
    return text;
}

// Rows of sixteen bytes: offset, hex values, then the printable characters between bars. "Hi\n"
// gives offset 0000, 48 69 0a and |Hi.|. Empty data gives no row at all.
std::string hex_dump(std::string_view data) {
    std::string text;
    char buf[32];
    for (std::size_t at = 0; at < data.size(); at += 16) {
        std::snprintf(buf, sizeof buf, "  %04zx ", at);
        text += buf;
        std::string chars;
        for (std::size_t i = at; i < at + 16; ++i) {
            if (i < data.size()) {
                const auto b = static_cast<unsigned char>(data[i]);
                std::snprintf(buf, sizeof buf, " %02x", b);
                text += buf;
                chars += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            } else {
                // Pads a short last row so that its character column lines up with the rows above.
                text += "   ";
            }
        }
        text += "  |" + chars + "|\n";
    }
    return text;
}

// The 64-bit FNV-1a hash: each byte is mixed in before the multiplication, which wraps modulo 2^64
// by design. Its value stands in files.exp for large files, so any change here alters those
// expectations.
std::uint64_t fnv1a(std::string_view data) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h;
}

// Every file and folder the run left, in name order (names with bytes outside printable ASCII
// escaped): size, date (or "new" for one written
// during the run without a date of its own), "read-only" when the owner may not write, and the
// bytes as a hex dump or, for a large file, a hash.
std::string list_files(const fs::path& run, std::time_t started) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(run))
        paths.push_back(fs::relative(entry.path(), run));
    // The iterator gives no fixed order. Paths compare part by part, so the contents of a folder
    // follow it directly: "a/b" comes before "a-b", although '-' sorts before '/' as a character.
    std::sort(paths.begin(), paths.end());
    std::string text;
    for (const fs::path& rel : paths) {
        const fs::path full = run / rel;
        struct stat info {};
        // lstat looks at a link itself, so a dangling link is listed too.
        if (lstat(full.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            text +=
                visible(rel.string()) + " -> " + visible(fs::read_symlink(full).string()) + "\n";
            continue;
        }
        // Must come before any reading: opening a fifo with no writer would block the runner.
        if (S_ISFIFO(info.st_mode)) {
            text += visible(rel.string()) + "  fifo\n";
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            text += visible(rel.string()) + "/\n";
            continue;
        }
        // "new": written during the run, not dated by it (a date in the future stays a date).
        char date[32] = "new";
        // started lies a second before the fork and the upper bound a second after now, to allow
        // for coarse file times. A file still carrying its setup date of 2001 falls below started
        // and is shown with that date.
        if (info.st_mtime < started || info.st_mtime > std::time(nullptr) + 1) {
            std::tm tm{};
            gmtime_r(&info.st_mtime, &tm);
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
        }
        text += visible(rel.string()) + "  " + std::to_string(info.st_size) + " bytes  " + date;
        // Taken from the mode bits, not from trying to write, so the answer is the same when the
        // tests run as root.
        if (!(info.st_mode & S_IWUSR)) text += "  read-only";
        text += "\n";
        if (!S_ISREG(info.st_mode)) continue;
        if (static_cast<std::size_t>(info.st_size) <= DUMP_LIMIT) {
            // Small files are shown whole. Above DUMP_LIMIT a hash and the first bytes stand in,
            // and from 64 MiB (1 << 26) on only the size line above is given, so that huge sparse
            // files are not read into memory.
            text += hex_dump(read_file(full));
        } else if (info.st_size < (1 << 26)) {
            // The first bytes hold what a reader looks at first: a header, an EXE header.
            const std::string data = read_file(full);
            char buf[40];
            std::snprintf(buf, sizeof buf, "  fnv1a-64 %016llx, starting\n",
                          static_cast<unsigned long long>(fnv1a(data)));
            text += buf + hex_dump(std::string_view(data).substr(0, HEAD_SIZE));
        }
    }
    return text;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop would never end. The search
    // goes on behind the inserted text, so a replacement is not itself searched again.
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One complete run: prepare a new folder, start hako with its streams on pipes or a terminal, feed
// and read them until they close, collect the status, then list the folder. The case is taken by
// reference because apply_setup writes into it.
Outcome run_case(Case& c, const fs::path& hako, const fs::path& fixtures) {
    char tmpl[] = "/tmp/hako-cli-XXXXXX";
    if (!mkdtemp(tmpl)) throw Failure("mkdtemp");
    const fs::path top = tmpl;
    const fs::path run = top / "run";
    fs::create_directory(run);
    // Removes the temporary folder on every way out of this function, exceptions included. Owner
    // rights are added first, as a folder without write permission cannot be emptied; links are
    // passed over because fs::permissions would change their targets.
    struct Cleanup {
        fs::path top;
        ~Cleanup() {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
                 it.increment(ec))
                if (!it->is_symlink())
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(top, ec);
        }
    } cleanup{top};

    apply_setup(c, fixtures, run);

    // All three pipes are made even when a terminal replaces some of them. An unused output pipe
    // has no writer left once hako runs, so it simply reads as ended.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw Failure("pipe");
    // These stay -1 without a terminal; poll skips negative descriptors and the close calls below
    // test for them.
    int master = -1, slave = -1;
    const bool any_tty = c.tty_in || c.tty_out || c.tty_err;
    if (any_tty) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the runner.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) || unlockpt(master)) throw Failure("pty");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) throw Failure("pty slave");
        // Raw: the bytes on the terminal are exactly those written, and keys are not echoed.
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
    }

    // hako gets this environment and the case's own lines, nothing from the runner's, so that
    // results do not depend on the user's locale, time zone or home folder.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + run.string(),
                                    "TZ=UTC", "LC_ALL=C"};
    for (const std::string& e : c.env) env.push_back(e);
    std::vector<char*> envp;
    // envp, like argv below, points into the strings themselves, so neither vector of strings may
    // change between here and execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = hako.string();
    std::vector<std::string> args = c.args;
    std::vector<char*> argv = {binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // One second early, because a file's time may come from a coarser clock than time() and must
    // still count as written during the run.
    const std::time_t started = std::time(nullptr) - 1;
    const pid_t pid = fork();
    if (pid < 0) throw Failure("fork");
    if (pid == 0) {
        dup2(c.tty_in ? slave : in_pipe[0], 0);
        if (c.stdout_full) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
        } else {
            dup2(c.tty_out ? slave : out_pipe[1], 1);
        }
        dup2(c.tty_err ? slave : err_pipe[1], 2);
        // The child must drop its spare copies. If it kept the write end of in_pipe, it would
        // never see the end of its own input. Descriptors 0 to 2 were just set up and stay; the
        // test also skips a terminal that is -1.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1],
                       master, slave})
            if (fd > 2) close(fd);
        // _exit rather than exit, so the child does not flush output buffers copied from the
        // runner or run its exit handlers.
        if (chdir(run.c_str()) != 0) _exit(126);
        if (c.fsize_limit >= 0) {
            const rlimit lim{static_cast<rlim_t>(c.fsize_limit),
                             static_cast<rlim_t>(c.fsize_limit)};
            // Writing past this size raises SIGXFSZ, or fails with EFBIG if the program ignores
            // that signal.
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        // An ignored signal stays ignored across execve, so a runner started with SIGINT ignored
        // would otherwise pass that on and the interrupt would have no effect.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the case then shows status 127, as a shell would give.
        _exit(127);
    }
    // The runner lets go of the child's ends. As long as it held a write end or the slave itself,
    // the reads below would never report an end and the run would last until the timeout.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (slave >= 0) close(slave);

    Outcome o;
    int in_fd = in_pipe[1];
    std::size_t written = 0;
    // Input for a terminal is typed into the master in one go below, so nothing is left for the
    // pipe.
    std::string to_write = c.tty_in ? "" : c.input;
    if (c.tty_in && !c.input.empty()) {
        if (write(master, c.input.data(), c.input.size()) != static_cast<ssize_t>(c.input.size()))
            throw Failure("keys to the terminal");
    }
    // Without an interrupt to wait for, the input ends once it is written.
    if (to_write.empty() && !c.interrupt_on) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0], tty_fd = master;
    bool interrupted = false;
    // A steady clock, so that setting the system time neither shortens nor lengthens the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
    while (out_fd >= 0 || err_fd >= 0 || tty_fd >= 0) {
        // The order matches the arrays further down. The input pipe is watched only while
        // something is left to write; an idle writable pipe would make poll return at once each
        // time.
        pollfd fds[4] = {{out_fd, POLLIN, 0},
                         {err_fd, POLLIN, 0},
                         {tty_fd, POLLIN, 0},
                         {written < to_write.size() ? in_fd : -1, POLLOUT, 0}};
        // Worked out anew on each round, so the limit holds for the whole run and not for each
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The test for time left comes first because a negative timeout would make poll wait
        // forever. The child is killed and reaped before throwing, so none is left behind while
        // the folder is removed.
        if (left <= 0 || poll(fds, 4, static_cast<int>(left)) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw Failure("the run did not end within " + std::to_string(TIMEOUT_MS / 1000) + " s");
        }
        if (fds[3].revents) {
            const ssize_t n = write(in_fd, to_write.data() + written, to_write.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 || written == to_write.size()) && !c.interrupt_on) {
                close(in_fd);
                in_fd = -1;
            }
        }
        int* fds_of[3] = {&out_fd, &err_fd, &tty_fd};
        std::string* into[3] = {&o.out, &o.err, &o.terminal};
        for (int i = 0; i < 3; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe can report only POLLHUP, and it
            // takes the read to find the end and close it.
            if (!fds[i].revents) continue;
            char buf[65536];
            const ssize_t n = read(*fds_of[i], buf, sizeof buf);
            if (n <= 0) {
                // A terminal whose last user is gone reads as EIO.
                close(*fds_of[i]);
                *fds_of[i] = -1;
                continue;
            }
            into[i]->append(buf, static_cast<std::size_t>(n));
        }
        // Searches all that was read so far, so a text split over two reads is still found. The
        // flag keeps it to one SIGINT per run.
        if (c.interrupt_on && !interrupted &&
            (o.out + o.err + o.terminal).find(*c.interrupt_on) != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    // The loop ends when the outputs close, not when the process ends. Closing the input before
    // waiting lets a program that still reads it come to an end.
    if (in_fd >= 0) close(in_fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A run ended by SIGINT (2) gives 130, as in a shell.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // Released only after the child has ended, so the files are locked for its whole run.
    for (int fd : c.locks) close(fd);
    c.locks.clear();
    // Without this, a case whose text no longer matches would pass as an ordinary run that was
    // never interrupted.
    if (c.interrupt_on && !interrupted) throw Failure("the interrupt text never appeared");

    // The temporary folder has a different name in each run, so its path is replaced to keep the
    // expected files stable.
    for (std::string* text : {&o.out, &o.err, &o.terminal})
        replace_all(*text, run.string(), "$DIR");
    o.files = list_files(run, started);
    return o;
}

// Runs the case once, or for break-until with a break at call 1, 2, ... until a run writes the
// text: the moment then follows the program's own steps rather than a number in the case.
Outcome run_with_breaks(Case& c, const fs::path& hako, const fs::path& fixtures) {
    // Needed for break-until as well: the setup file is read inside run_case, so break_until is
    // unset until one run has been made.
    Outcome o = run_case(c, hako, fixtures);
    if (!c.break_until) return o;
    // Each try starts from this copy, so the variable is replaced and not added once more per
    // round.
    const std::vector<std::string> env = c.env;
    for (int n = 1; n <= 10000; ++n) {
        c.env = env;
        c.env.push_back("HAKO_TEST_BREAK_AT=" + std::to_string(n));
        o = run_case(c, hako, fixtures);
        if ((o.out + o.err + o.terminal).find(*c.break_until) != std::string::npos) return o;
        // A run that succeeds without writing the text ends the search, and the case fails.
        if (o.status == 0) break;
    }
    throw Failure("no break point makes the run write: " + *c.break_until);
}

// A line diff (longest common subsequence), expected lines as '-', actual ones as '+'.
std::string diff(std::string_view expected, std::string_view actual) {
    const std::vector<std::string> a = lines_of(expected), b = lines_of(actual);
    const std::size_t n = a.size(), m = b.size();
    // lcs[i][j] is the number of lines common to a from i on and b from j on. The extra row and
    // column of zeros stand for an exhausted text, so the table is filled from the end backwards.
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            lcs[i][j] =
                a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // Each line marked ' ' (in both), '-' (expected only) or '+' (actual only).
    std::vector<std::pair<char, std::string>> ops;
    std::size_t i = 0, j = 0;
    // Walks forward along a longest common subsequence. On a tie the actual line goes first:
    // expected "x" against actual "y" gives "+ y" and then "- x".
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            ops.emplace_back(' ', a[i]);
            ++i, ++j;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            ops.emplace_back('+', b[j++]);
        } else {
            ops.emplace_back('-', a[i++]);
        }
    }
    // Three lines of context around each change, as diff -u gives.
    std::string text;
    // Index just past the last line printed; a larger k means lines were left out, which " ..."
    // marks.
    std::size_t shown_to = 0;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        bool near = false;
        // Looks from three entries before k to three after: a change at entry 10 shows entries 7
        // to 13.
        for (std::size_t d = k < 3 ? 0 : k - 3; d < std::min(ops.size(), k + 4) && !near; ++d)
            near = ops[d].first != ' ';
        if (!near) continue;
        if (k > shown_to) text += " ...\n";
        text += std::string(" ") + ops[k].first + " " + visible(ops[k].second) + "\n";
        shown_to = k + 1;
    }
    // lines_of drops the final line end, so for "a" against "a\n" this note is the only difference
    // shown. An empty text counts as properly ended.
    const bool a_end = expected.empty() || expected.back() == '\n';
    const bool b_end = actual.empty() || actual.back() == '\n';
    if (a_end != b_end)
        text += std::string(" (the ") + (a_end ? "actual" : "expected") +
                " text does not end with a line end)\n";
    return text;
}

// Pairs an expected file with the text it is compared to. The pointer refers to the outcome or to
// a local of check, so a Stream must not outlive that call.
struct Stream {
    std::string file;
    const std::string* actual;
};

// Compares (or, when updating, rewrites) the expected files; gives the report of differences.
std::string check(const Case& c, const Outcome& o, bool update) {
    const std::string status = std::to_string(o.status) + "\n";
    std::vector<Stream> streams = {{"status.exp", &status}, {"files.exp", &o.files}};
    // Output sent to a terminal is judged through terminal.exp, and output to /dev/full cannot be
    // recorded at all, so neither has a stdout.exp.
    if (!c.tty_out && !c.stdout_full) streams.push_back({"stdout.exp", &o.out});
    if (!c.tty_err) streams.push_back({"stderr.exp", &o.err});
    if (c.tty_in || c.tty_out || c.tty_err) streams.push_back({"terminal.exp", &o.terminal});
    std::string report;
    for (const char* name : {"stdout.exp", "stderr.exp", "terminal.exp"}) {
        const bool used = std::any_of(streams.begin(), streams.end(),
                                      [&](const Stream& s) { return s.file == name; });
        // An expected file left from an earlier form of the case would otherwise lie there without
        // ever being compared.
        if (!used && fs::exists(c.dir / name)) {
            if (update)
                fs::remove(c.dir / name);
            else
                report += std::string(name) + " exists but this case does not record it\n";
        }
    }
    for (const Stream& s : streams) {
        const auto expected = read_if_present(c.dir / s.file);
        // A missing file equals no text, not even an empty one, so a stream that stays silent
        // still needs its empty expected file.
        if (expected == *s.actual) continue;
        if (update) {
            write_file(c.dir / s.file, *s.actual);
            report += "  updated " + s.file + "\n";
        } else if (!expected) {
            report += s.file + " is missing (run with --update to write it)\n";
        } else {
            report += s.file + " differs:\n" + diff(*expected, *s.actual);
        }
    }
    return report;
}

}  // namespace

// Exit status 0 means that at least one case ran and none counted as failed, 1 the opposite, and 2
// a wrong command line.
int main(int argc, char** argv) {
    bool update = false;
    // The defaults are macros that the build has to define; the options below override them.
    fs::path hako = HAKO_BINARY;
    fs::path cases = HAKO_CASES_DIR;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--update") {
            update = true;
        } else if (a == "--hako" && i + 1 < argc) {
            hako = argv[++i];
        } else if (a == "--cases" && i + 1 < argc) {
            cases = argv[++i];
        } else if (a.starts_with("-")) {
            // An option that lacks its value ends up here too, because the tests above require a
            // following argument.
            std::cerr << "usage: run_cases [--update] [--hako PATH] [--cases DIR] [NAME...]\n";
            return 2;
        } else {
            only.emplace_back(a);
        }
    }
    // Shared fixtures lie beside the cases folder, so --cases moves both.
    const fs::path fixtures = cases.parent_path() / "fixtures";
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(cases))
        if (entry.is_directory()) dirs.push_back(entry.path());
    // Directory order is not fixed; sorting makes the report come out in the same order each time.
    std::sort(dirs.begin(), dirs.end());

    int failed = 0, ran = 0;
    for (const fs::path& dir : dirs) {
        const std::string name = dir.filename().string();
        // A name on the command line selects by prefix: "add" runs "add" as well as "add-empty".
        // Without names, all cases run.
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return name.starts_with(o);
            }))
            continue;
        ++ran;
        std::string report;
        try {
            Case c = load_case(dir);
            // Has to come before check, since it also sets the terminal flags in c that decide
            // which files are compared.
            const Outcome o = run_with_breaks(c, hako, fixtures);
            report = check(c, o, update);
        } catch (const std::exception& e) {
            report = std::string("error: ") + e.what() + "\n";
            if (!update) ++failed;
            std::cout << "FAIL " << name << "\n" << report;
            continue;
        }
        // An empty report means nothing differed, so passing cases print nothing.
        if (report.empty()) continue;
        if (update) {
            std::cout << name << "\n" << report;
        } else {
            ++failed;
            std::cout << "FAIL " << name << " (" << (dir / "cmd").string() << ")\n" << report;
        }
    }
    std::cout << ran << " cases, " << failed << " failed" << (update ? " (updated)" : "") << "\n";
    // Running no case counts as failure, so a misspelt name or an empty folder does not look like
    // success.
    return failed == 0 && ran > 0 ? 0 : 1;
}
