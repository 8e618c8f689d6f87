// extract_print_test.cpp -- P to a pipe, to a terminal, and through a viewer program.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

// Runs hako with standard input and output on a fresh pseudo-terminal (raw, so line ends pass
// unchanged) and the error stream into a file.
RunResult run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd) {
    // Kept apart from cwd, so the captured error text does not turn up among the files the tested
    // program works on.
    TempDir err_dir;
    const fs::path err_path = err_dir / "stderr";
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    // The child leaves this block only through execv or _exit, so it cannot return into the test
    // framework and run the remaining tests twice. A failed chdir shows up as status 126, a failed
    // execv as 127.
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // forkpty has put the terminal on descriptors 0, 1 and 2; this takes just the error stream
        // off it again.
        dup2(fd, 2);
        close(fd);
        setenv("TZ", "UTC", 1);
        for (const char* name : {"HAKO", "HAKOTMP", "HAKO_TEST_BREAK_AT"}) unsetenv(name);
        // execv needs a null-terminated array of pointers. These point into args, which lives
        // until the new program replaces the process.
        std::vector<char*> argv = {const_cast<char*>(HAKO_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(HAKO_BINARY, argv.data());
        _exit(127);
    }
    RunResult result;
    char buffer[4096];
    // The output is drained before waitpid: a child that fills the terminal's buffer blocks until
    // somebody reads, so waiting first could hang both sides.
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the terminal's last user has gone
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as a shell does it: SIGINT, number 2, gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = read_file(err_path);
    return result;
}

class PrintMembers : public testing::Test {
  protected:
    void SetUp() override {
        FixtureMember bad = coded_member("BAD.TXT", "-lh0-", bytes_of("bad"), bytes_of("bad"));
        // One flipped bit makes the recorded CRC wrong while the data stay whole, so the bytes are
        // still printed and only the check fails.
        bad.crc ^= 1;
        write_bytes(
            dir / "arc.lzh",
            fixture_archive(
                {coded_member("A.TXT", "-lh0-", bytes_of("hello"), bytes_of("hello")),
                 coded_member("M.TXT", "-lh1-", {0xE6, 0xC9, 0x00, 0x00}, Bytes(10, 'A')), bad}));
    }
    TempDir dir;
};

// Both tests below expect this same text: a good member ends with its bytes and a line end, and
// only the failed one gets a closing word.
const std::string PRINTED =
    "\nDescomprime  : 'ARC.LZH'\n===== A.TXT =====\nhello\n===== M.TXT =====\nAAAAAAAAAA\n"
    "===== BAD.TXT =====\nbad\nCRC err\n";

TEST_F(PrintMembers, ToAPipeWithProgressAndWithoutCompletionWords) {
    const RunResult r = run_hako({"p", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, PRINTED);
    EXPECT_EQ(r.err, "\n");
}

TEST_F(PrintMembers, ToATerminalWithoutProgress) {
    const RunResult r = run_on_terminal({"p", "arc"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, PRINTED);
    EXPECT_EQ(r.err, "\n");
}

// The viewer records the path it was given and what the file held while it ran.
class Viewer : public testing::Test {
  protected:
    void SetUp() override {
        write_bytes(
            dir / "a1.lzh",
            fixture_archive(
                {coded_member("A.TXT", "-lh0-", bytes_of("hello"), bytes_of("hello")),
                 coded_member("B.TXT", "-lz5-", {0x01, 0x41, 0xEE, 0xF0}, bytes_of("AAAA"))}));
        write_bytes(dir / "a2.lzh", fixture_archive({coded_member(
                                        "C.TXT", "-lh0-", bytes_of("other"), bytes_of("other"))}));
        // Both logs are appended to, so two runs leave two entries. The path is logged even if the
        // file is absent; its content only if the file exists at that moment.
        write_file(dir / "rec.sh",
                   "echo \"$1\" >> calls.log\n[ -f \"$1\" ] && cat \"$1\" >> seen.log\n");
    }
    // A missing log means the viewer did not run, which reads as an empty string instead of
    // failing.
    std::string calls() const {
        return fs::exists(dir / "calls.log") ? read_file(dir / "calls.log") : "";
    }
    std::string seen() const {
        return fs::exists(dir / "seen.log") ? read_file(dir / "seen.log") : "";
    }

    TempDir dir;
};

TEST_F(Viewer, ModeOneRunsOncePerArchiveOnAFileWithHeadings) {
    const RunResult r = run_hako({"p", "-vsh rec.sh", "*.lzh"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\nDescomprime  : 'A1.LZH'\nA.TXT Extraido\nB.TXT Extraido\n"
              "Descomprime  : 'A2.LZH'\nC.TXT Extraido\n");
    EXPECT_EQ(r.err, "\n\n");
    // The same name comes twice, once per archive, so the second run finds the file filled afresh:
    // seen.log holds the content of each archive just once.
    EXPECT_EQ(calls(), "HAKO_VW.TMP\nHAKO_VW.TMP\n");
    EXPECT_EQ(seen(),
              "Descomprime  'A1.LZH'\n===== A.TXT =====\nhello\n===== B.TXT =====\nAAAA\n"
              "Descomprime  'A2.LZH'\n===== C.TXT =====\nother\n");
    EXPECT_FALSE(fs::exists(dir / "HAKO_VW.TMP"));
}

TEST_F(Viewer, ModeTwoPutsOnlyTheBytesIntoTheFile) {
    const RunResult r = run_hako({"p", "-v2", "-vsh rec.sh", "*.lzh"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    // hello, AAAA and other run together without headings or line ends; where one run stops and
    // the next starts shows only in calls.log.
    EXPECT_EQ(seen(), "helloAAAAother");
    EXPECT_EQ(calls(), "HAKO_VW.TMP\nHAKO_VW.TMP\n");
}

TEST_F(Viewer, NotRunForAnArchiveWithNothingPrinted) {
    // A.TXT is only in a1, so a2 gets its archive line but no viewer call. The name did match once
    // in the run, hence status 0.
    const RunResult r = run_hako({"p", "-vsh rec.sh", "*.lzh", "A.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nDescomprime  : 'A1.LZH'\nA.TXT Extraido\nDescomprime  : 'A2.LZH'\n");
    EXPECT_EQ(calls(), "HAKO_VW.TMP\n");
    EXPECT_FALSE(fs::exists(dir / "HAKO_VW.TMP"));
}

// The file goes into the work directory; the viewer gets its host path, quoted for the shell.
TEST_F(Viewer, TemporaryFileInTheWorkDirectory) {
    // The space and the apostrophe would each break an unquoted shell command. The option gives
    // the name in upper case, yet the existing lower-case directory is used.
    fs::create_directory(dir / "it's wd");
    const RunResult r = run_hako({"p", "-wIT'S WD", "-vsh rec.sh", "a2"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), "it's wd/HAKO_VW.TMP\n");
    EXPECT_EQ(seen(), "Descomprime  'A2.LZH'\n===== C.TXT =====\nother\n");
    EXPECT_TRUE(fs::is_empty(dir / "it's wd"));

    // A work directory that does not exist is not created: the run stops with status 2, and the
    // message shows the path in its DOS form.
    const RunResult missing = run_hako({"p", "-wNOPE", "-vsh rec.sh", "a2"}, {.cwd = dir.path()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "\nNo se puede crear el fichero de trabajo : 'NOPE\\HAKO_VW.TMP'\n");
}

}  // namespace
}  // namespace hako::test
