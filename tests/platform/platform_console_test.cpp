// platform_console_test.cpp -- keystrokes, output order, breaks, signals and the command
// interpreter.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "scratch.h"

namespace hako::platform {
namespace {

using test::Scratch;

// Serves as the break handler handed to start(). It leaves through _exit, so neither destructors
// nor atexit work runs, and status 17 stands apart from the codes the children use for their own
// results.
[[noreturn]] void break_exits_17() {
    _exit(17);
}

// Runs `child` in a process of its own whose standard input is a pipe holding `input`.
template <typename Child>
void with_stdin(const std::string& input, Child child) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole input is written before anyone reads, so it has to fit in the pipe's buffer, or
    // this write would block. Closing the write end afterwards is what lets the reader see the end
    // of input.
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    // Descriptor 0 is swapped in the calling process itself, so the old one is kept here and put
    // back once child() returns.
    const int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    child();
    dup2(saved, 0);
    close(saved);
}

TEST(Console, ReadKeyFromAPipeAndAtItsEnd) {
    with_stdin("yN", [] {
        EXPECT_EQ(read_key(), 'y');
        EXPECT_EQ(read_key(), 'N');
        // The end of input answers -1, and asking again gives the same answer instead of blocking.
        EXPECT_EQ(read_key(), -1);
        EXPECT_EQ(read_key(), -1);
    });
}

// Waits until the terminal behind `master` has left canonical mode; gives its local flags.
tcflag_t wait_for_raw_mode(int master) {
    // Polls up to 500 times, 10 ms apart, so about five seconds at most. On a timeout ICANON is
    // returned, which makes a caller's check of the flags fail instead of hanging.
    for (int i = 0; i < 500; ++i) {
        termios mode{};
        if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0) return mode.c_lflag;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ICANON;
}

TEST(Console, ReadKeyFromATerminalTakesOneUnechoedKeyAndRestoresTheMode) {
    int master = -1;
    // The child gets the new terminal as its standard streams; the parent types and listens
    // through `master`.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        termios before{}, after{};
        tcgetattr(0, &before);
        const int key = read_key();
        tcgetattr(0, &after);
        const bool restored =
            after.c_lflag == before.c_lflag && after.c_cc[VMIN] == before.c_cc[VMIN];
        // The mode is judged before the key: 3 means the terminal was not restored, 2 a wrong key,
        // 0 that both were right.
        _exit(!restored ? 3 : key == 'y' ? 0 : 2);
    }
    // The key may be sent only after this wait: typed while the terminal still echoes, the 'y'
    // would come back and fail the echo check below.
    const tcflag_t flags = wait_for_raw_mode(master);
    EXPECT_EQ(flags & (ICANON | ECHO), 0u);
    // Signal keys stay on during a key read, which the Ctrl-C test below depends on.
    EXPECT_NE(flags & ISIG, 0u);
    // No line end: only a terminal out of canonical mode hands the key over.
    ASSERT_EQ(write(master, "y", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    char echoed[16];
    pollfd ready{master, POLLIN, 0};
    // Waits up to 100 ms for an echo. Silence counts as 0 bytes and a failed read gives -1; both
    // become an empty string, in which no 'y' is found.
    const ssize_t n = poll(&ready, 1, 100) > 0 ? read(master, echoed, sizeof echoed) : 0;
    EXPECT_EQ(std::string(echoed, n > 0 ? n : 0).find('y'), std::string::npos);
    close(master);
}

TEST(Console, CtrlCDuringAKeyReadIsABreakWithTheTerminalRestored) {
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The handler itself inspects the terminal: 17 if canonical mode is already back when it
        // runs, 18 if not. Status 0 would mean that read_key() returned without a break.
        start([] {
            termios mode{};
            tcgetattr(0, &mode);
            _exit((mode.c_lflag & ICANON) != 0 ? 17 : 18);
        });
        read_key();
        _exit(0);
    }
    wait_for_raw_mode(master);
    // Byte 3 is the terminal's usual interrupt character; with ISIG set it becomes SIGINT for the
    // child instead of input.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 17);
    close(master);
}

TEST(Console, StandardOutputIsFlushedBeforeTheErrorStreamAndAtExit) {
    Scratch dir;
    const std::string log = dir.host("log").string();
    // The block runs in a child process, so redirecting descriptors 1 and 2 leaves the test
    // runner's streams alone. Trace: "a" waits in the buffer, err_write sends it out ahead of "b",
    // "c" stays buffered, the hooks write "2" and "1" directly, and "c" goes out last.
    EXPECT_EXIT(
        {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            start(break_exits_17);
            add_exit_hook([] { (void)!write(2, "1", 1); });
            add_exit_hook([] { (void)!write(2, "2", 1); });
            out_write("a");
            err_write("b");
            out_write("c");
            exit_program(5);
        },
        testing::ExitedWithCode(5), "");
    // Hooks run last first, before what is still buffered goes out.
    EXPECT_EQ(dir.read("log"), "ab21c");
}

TEST(Signals, WritesToAClosedPipeOrBeyondTheFileSizeLimitFailInsteadOfKilling) {
    Scratch dir;
    const std::string big = dir.dos("BIG");
    // Each failing write would by default raise a signal that kills the process (SIGPIPE for the
    // pipe, SIGXFSZ for the file size). A killed child has no exit code, so ExitedWithCode(0) also
    // proves that it survived.
    const auto child = [&] {
        start(break_exits_17);
        int fds[2];
        if (pipe(fds) != 0) _exit(1);
        close(fds[0]);
        dup2(fds[1], 1);
        // Flushing is part of the condition because out_write may just buffer the byte; the closed
        // pipe shows once the byte is really written.
        const bool out_ok = out_write("x") && out_flush();
        const std::uint8_t byte = 'y';
        const long direct = File::standard_output().write({&byte, 1});
        // The limit is 10 bytes and the write below is 100, so a part could fit; write() must
        // still answer -1, not a short count.
        const rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        File file = File::open(big, OpenMode::create_write);
        const std::uint8_t bytes[100] = {};
        const long written = file.write(bytes);
        _exit(!out_ok && direct == -1 && written == -1 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Break, EachBreakSignalMakesTheNextCallRunTheHandlerBeforeItActs) {
    Scratch dir;
    const std::string made = dir.dos("MADE");
    // A break ends its process, so each signal gets a child of its own. The signal is raised
    // before make_directory, and status 17 with no MADE left behind shows that the handler came
    // first.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                start(break_exits_17);
                raise(signal_number);
                make_directory(made);
                _exit(0);
            },
            testing::ExitedWithCode(17), "")
            << signal_number;
    }
    EXPECT_FALSE(dir.exists("MADE"));
}

// Kept at namespace scope so that the capture-free handler can read it.
int calls_done = 0;

// With the count at 4, get_env is call 1, out_flush 2, get_attributes 3 and stdout_is_console 4.
// The handler runs before the fourth acts, when calls_done is 3, hence the exit status; 100 would
// mean that no break came.
TEST(Break, TestBreakAtCountsPlatformCallsFromStart) {
    EXPECT_EXIT(
        {
            setenv("HAKO_TEST_BREAK_AT", "4", 1);
            start([] { _exit(calls_done); });
            get_switch_char();  // not a call to the host: not counted
            get_env("HOME");
            ++calls_done;
            out_flush();
            ++calls_done;
            get_attributes("C:");
            ++calls_done;
            stdout_is_console();
            ++calls_done;
            _exit(100);
        },
        testing::ExitedWithCode(3), "");
}

// get_attributes is a call at which a pending break would run the handler and give 17; reaching
// _exit(0) shows that both signals were dropped.
TEST(Break, DisarmedBreaksAreIgnored) {
    EXPECT_EXIT(
        {
            start(break_exits_17);
            disarm_break();
            raise(SIGINT);
            raise(SIGTERM);
            get_attributes("C:");
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The command signals its parent while that one waits in run_shell. The later get_attributes shows
// that the break was discarded, not kept for the next call.
TEST(Shell, RunsTheCommandAndIgnoresBreaksUntilItReturns) {
    Scratch dir;
    const std::string out = dir.host("out").string();
    EXPECT_EXIT(
        {
            start(break_exits_17);
            run_shell("kill -INT $PPID; printf %s " + shell_quote("it's $HOME") + " > " +
                      shell_quote(out));
            get_attributes("C:");
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The quote and the unexpanded $HOME show that shell_quote passes its text to the shell as one
    // literal word.
    EXPECT_EQ(dir.read("out"), "it's $HOME");
}

TEST(Process, SwitchCharacterAndEnvironment) {
    EXPECT_EQ(get_switch_char(), '-');
    setenv("HAKO_PLATFORM_TEST_VALUE", "x y", 1);
    EXPECT_EQ(get_env("HAKO_PLATFORM_TEST_VALUE"), "x y");
    unsetenv("HAKO_PLATFORM_TEST_VALUE");
    // An unset variable gives no value at all, which callers can tell from an empty one.
    EXPECT_EQ(get_env("HAKO_PLATFORM_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace hako::platform
