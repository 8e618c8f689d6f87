// unix_streams_test.cpp -- hako in scripts and pipelines: what a terminal gets and a log does not,
// closed and failing standard streams, unanswered questions, breaks, --help and --version.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/console_text.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

const std::string WRITE_FAILED = "\nNo se puede escribir el fichero\n";
const std::string BREAK_MESSAGE = "\nInterrumpido por el usuario\n";

std::string text_of(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

std::string member_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    return name;
}

TEST(Console, TitleScreenAndProgressLineOnlyWhenTheErrorStreamIsATerminal) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("X.TXT", text_of(5000))}));
    const std::string out = "\nDescomprime  : 'ARC.LZH'\nX.TXT Correcto\n";
    const std::string progress = "\nComprobando :  ..\rComprobando :  **\r";
    struct Case {
        std::vector<std::string> args;
        bool terminal;
        std::string err;
    } cases[] = {
        {{"t", "arc"}, true, title_screen_text() + progress + "\n"},
        {{"t", "arc", "-n"}, true, title_screen_text() + "\n"},
        {{"t", "arc"}, false, "\n"},
        // On a pipe the switch cannot bring the progress line back.
        {{"t", "arc", "-n"}, false, "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() == 3 ? "-n" : "plain");
        const RunResult r = run_hako(c.args, {.cwd = dir.path(), .err_terminal = c.terminal});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The error stream redirected into a file of the folder being packed: the file is packed as it
// stands and the run ends.
TEST(Console, AnErrorLogInsideThePackedFolder) {
    TempDir dir;
    write_file(dir / "a.txt", text_of(300'000));
    const std::string command = "cd '" + dir.path().string() + "' && timeout 60 '" +
                                std::string(HAKO_BINARY) + "' a arc 2>log >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "log"), "\n");
    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "\nDescomprime  : 'ARC.LZH'\nA.TXT Correcto\nLOG Correcto\n");
}

// A closed descriptor is never handed to a file that hako opens: no console text goes into the
// archive, and no answer is read from it.
TEST(ClosedDescriptors, AreOpenedOnTheNullDevice) {
    for (int fd : {1, 2}) {
        SCOPED_TRACE(fd);
        TempDir dir;
        write_file(dir / "x.txt", text_of(10'000));
        const RunResult a = run_hako({"a", "arc", "x.txt"}, {.cwd = dir.path(), .closed = {fd}});
        EXPECT_EQ(a.status, 0);
        const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "\nDescomprime  : 'ARC.LZH'\nX.TXT Correcto\n");
    }

    // The archive's header holds a 'Y' (in the name): read as the answer, it would replace the
    // file. Closed standard input is the end of the input: N.
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("Y.TXT", "new")}));
    write_file(dir / "Y.TXT", "old");
    set_mtime(dir / "Y.TXT", 1990, 1, 1, 0, 0, 0);
    const RunResult e = run_hako({"e", "arc", "-c"}, {.cwd = dir.path(), .closed = {0}});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "'Y.TXT' : Ya existe. Sobrescribir (Y/N) ? N\n\n");
    EXPECT_EQ(read_file(dir / "Y.TXT"), "old");
}

TEST(StandardOutput, AFailedWriteIsErrorFourteen) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("X.TXT", text_of(20'000))}));
    for (const char* command : {"l", "v", "p", "t"}) {
        SCOPED_TRACE(command);
        const RunResult r =
            run_hako({command, "arc"}, {.cwd = dir.path(), .out_file = "/dev/full"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, WRITE_FAILED);
    }
    const RunResult usage = run_hako({"--help"}, {.out_file = "/dev/full"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, WRITE_FAILED);
}

// A reader that stops early (`hako l ARC | head`) ends the run at once and without a word, as
// SIGPIPE ends other programs; what was being extracted is not left half-written.
TEST(StandardOutput, AClosedPipeEndsTheRunQuietly) {
    TempDir dir;
    std::vector<FixtureMember> members;
    // More than a pipe holds, so that the reader's close is met whatever the timing.
    for (int i = 0; i < 4000; ++i)
        members.push_back(
            stored_member(member_name(i), text_of(static_cast<std::size_t>(i % 40) * 7)));
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    write_bytes(dir / "big.lzh", fixture_archive({stored_member("BIG.TXT", text_of(300'000))}));
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"l", "arc"}}, {{"p", "big"}}, {{"e", "arc", "OUT\\", "-m"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const RunResult r = run_hako(c.args, {.cwd = dir.path(), .out_read_limit = 100});
        EXPECT_EQ(r.out.substr(0, 10), c.args[0] == "l" ? "\nListado d" : "\nDescompri");
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
    // Every file that the interrupted extraction left is whole.
    ASSERT_TRUE(fs::exists(dir / "OUT"));
    for (const auto& entry : fs::directory_iterator(dir / "OUT")) {
        const int i = std::stoi(entry.path().filename().string().substr(1, 4));
        EXPECT_EQ(read_file(entry.path()), text_of(static_cast<std::size_t>(i % 40) * 7));
    }
}

TEST(Questions, TheEndOfStandardInputAnswersNAndTheRunWarns) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("F.TXT", "text")}));
    const RunResult r = run_hako({"x", "arc", "out/", "-x"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\n");
    EXPECT_EQ(r.err, "'OUT\\F.TXT' : Falta el directorio. Crearlo (Y/N) ? N\n\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "OUT"));
}

// A break while a question waits: the clean-up and message, then the end by the same signal, so
// that a shell loop around hako stops too.
TEST(Break, EndsByItsSignalAfterTheCleanUp) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        TempDir dir;
        write_bytes(dir / "arc.lzh", fixture_archive({stored_member("F.TXT", "new")}));
        write_file(dir / "F.TXT", "old");
        const RunResult r = run_hako({"e", "arc", "-c"}, {.cwd = dir.path(),
                                                          .signal_after_ms = 300,
                                                          .signal_number = signal_number,
                                                          .hold_input = true});
        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(r.err, "'F.TXT' : Ya existe. Sobrescribir (Y/N) ? " + BREAK_MESSAGE);
        EXPECT_EQ(read_file(dir / "F.TXT"), "old");
    }
}

TEST(UnixOptions, HelpAndVersionWithoutTheTitleScreen) {
    const RunResult help = run_hako({"--help"}, {.err_terminal = true});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Uso:  hako [orden] archivo[.LZH]")) << help.out;
    EXPECT_TRUE(help.out.ends_with("HAKOTMP (directorio de trabajo)\n")) << help.out;

    const RunResult version = run_hako({"--version"}, {.err_terminal = true});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "hako 1.0\n");

    // Only as the first argument: elsewhere it is a switch word like any other.
    const RunResult late = run_hako({"l", "arc", "--help"});
    EXPECT_EQ(late.status, 2);
    EXPECT_EQ(late.err, "\nOpcion desconocida\n");
}

}  // namespace
}  // namespace hako::test
