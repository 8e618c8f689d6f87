// extract_failures_test.cpp -- failures while a member is written: the error, the status and no
// partial file; outputs that cannot be opened.
#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

const std::string BREAK_MESSAGE = "\nInterrumpido por el usuario\n";

class FailingWrite : public testing::Test {
  protected:
    void write_archive(const std::string& method) {
        const FixtureMember small =
            coded_member("SMALL.TXT", "-lh0-", bytes_of("small"), bytes_of("small"));
        const Bytes content = sample_text(2'000'000);
        const FixtureMember big = method == "-lh1-"
                                      ? lh1_member("BIG.TXT", content)
                                      : coded_member("BIG.TXT", method, content, content);
        write_bytes(dir / "arc.lzh", fixture_archive({small, big}));
    }
    TempDir dir;
};

TEST_F(FailingWrite, FileSizeLimitIsError14AndLeavesNoPartialFile) {
    for (const std::string method : {"-lh0-", "-lh1-"}) {
        SCOPED_TRACE(method);
        fs::remove(dir / "SMALL.TXT");
        write_archive(method);
        const RunResult r = run_hako({"e", "arc"}, {.cwd = dir.path(), .file_size_limit = 100'000});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nSMALL.TXT Extraido\nBIG.TXT ");
        EXPECT_TRUE(r.err.ends_with("\nNo se puede escribir el fichero : 'BIG.TXT'\n")) << r.err;
        EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"SMALL.TXT", "arc.lzh"}));
    }
}

// The break is seen by a platform call in the middle of the big member's writes (its line has
// been printed and marks are on the progress line).
TEST_F(FailingWrite, BreakWhileWritingIsError17AndRemovesThePartialFile) {
    write_archive("-lh1-");
    for (const std::string at : {"60", "100"}) {
        SCOPED_TRACE(at);
        // On a terminal, where the progress marks show how far the member had come.
        const RunResult r = run_hako(
            {"e", "arc"},
            {.cwd = dir.path(), .env = {"HAKO_TEST_BREAK_AT=" + at}, .err_terminal = true});
        // The clean-up done, the run ends by the signal of the break.
        EXPECT_EQ(r.status, 128 + 2);
        EXPECT_TRUE(r.out.ends_with("BIG.TXT ")) << r.out;
        EXPECT_NE(r.err.find("*****"), std::string::npos);
        EXPECT_TRUE(r.err.ends_with(BREAK_MESSAGE)) << r.err.substr(r.err.size() - 80);
        EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"SMALL.TXT", "arc.lzh"}));
        fs::remove(dir / "SMALL.TXT");
    }
}

// A real SIGINT: the member takes about 0.2 s to decode here (longer under sanitizers), and the
// signal comes once its file is being written.
TEST_F(FailingWrite, InterruptSignalDuringALongExtraction) {
    write_bytes(dir / "arc.lzh",
                fixture_archive({lh1_member("HUGE.TXT", sample_text(16'000'000, 3))}));
    // The moment is found by trying: a signal that came before the member was begun is sent
    // later next time (a loaded machine starts the program late), one that came after the run
    // had ended is sent sooner (a quick machine restores the member in well under 0.1 s). Once
    // both a too early and a too late moment are known, the next try is halfway between them,
    // so that the tries cannot swing between two moments that both miss.
    RunResult r;
    int delay = 60;
    int early = 0;
    int late = 0;
    std::string tries;
    for (int attempt = 0; attempt < 16; ++attempt) {
        r = run_hako({"e", "arc"}, {.cwd = dir.path(), .signal_after_ms = delay});
        tries += " " + std::to_string(delay) + " ms: " + std::to_string(r.status) + ";";
        if (r.out.ends_with("HUGE.TXT ")) break;
        fs::remove(dir / "HUGE.TXT");
        // Past the member's line, the member was over: a signal in the run's last moments
        // still ends it by the signal.
        if (r.out.find("HUGE.TXT ") != std::string::npos) {
            late = delay;
        } else {
            early = delay;
        }
        if (early > 0 && late > early + 1) {
            delay = (early + late) / 2;
        } else if (late > 0 && early == 0) {
            delay = std::max(late / 2, 1);
        } else {
            // Too early every time, or the window lies between two neighbouring moments that
            // a busy machine moved: look further on.
            delay = early * 2;
            late = 0;
        }
    }
    SCOPED_TRACE("signals sent after" + tries);
    EXPECT_EQ(r.status, 128 + 2);
    EXPECT_TRUE(r.out.ends_with("HUGE.TXT ")) << r.out;
    EXPECT_TRUE(r.err.ends_with(BREAK_MESSAGE)) << r.err.substr(r.err.size() - 80);
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"arc.lzh"});
}

// An output that cannot be opened stops the run; what stood there is left alone. (A symbolic
// link there is replaced, never opened: extract_hostile_test.)
TEST(UnopenableOutput, ADirectoryIsError25) {
    TempDir dir;
    write_bytes(dir / "arc.lzh",
                fixture_archive({coded_member("A.TXT", "-lh0-", bytes_of("a"), bytes_of("a"))}));
    fs::create_directory(dir / "A.TXT");
    // A directory counts by its own time, like any entry; -c asks past it.
    const RunResult directory = run_hako({"e", "-c", "-m", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(directory.status, 2);
    EXPECT_EQ(directory.err, "\nAcceso denegado : 'A.TXT'\n");
    EXPECT_TRUE(fs::is_directory(dir / "A.TXT"));
}

}  // namespace
}  // namespace hako::test
