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

// The settings that load the fault library into hako, with the fault `fault`.
RunOptions with_fault(const fs::path& cwd, const std::string& fault) {
    return {.cwd = cwd,
            .env = {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", fault}};
}

// A directory that the host fails to open or make (an I/O error) is error 23 naming it, with the
// host's reason, whether it exists or is to be made, and however deep it lies.
TEST(DirectoryFailure, IsError23WithTheHostsReason) {
    struct Case {
        std::vector<std::string> existing;  // below TARGET
        std::string member;
        std::string fault;
        std::string named;
    };
    for (const Case& c : {
             Case{{"SUB"}, "SUB\\F.TXT", "SUB", "TARGET\\SUB"},
             Case{{}, "SUB\\F.TXT", "SUB", "TARGET\\SUB"},
             Case{{"SUB/DEEP"}, "SUB\\DEEP\\F.TXT", "DEEP", "TARGET\\SUB\\DEEP"},
             Case{{"SUB/DEEP"}, "SUB\\DEEP\\F.TXT", "SUB", "TARGET\\SUB"},
         }) {
        SCOPED_TRACE(c.member + " failing at " + c.fault);
        TempDir dir;
        fs::create_directories(dir / "TARGET");
        for (const std::string& existing : c.existing)
            fs::create_directories(dir / "TARGET" / existing);
        write_bytes(
            dir / "arc.lzh",
            fixture_archive({coded_member(c.member, "-lh0-", bytes_of("f"), bytes_of("f"))}));
        const RunResult r =
            run_hako({"x", "-x", "-m", "arc", "target/"},
                     with_fault(dir.path(), "HAKO_FAULT_DIRECTORY=" + c.fault + ":5"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\n");
        EXPECT_EQ(r.err,
                  "\nNo se puede crear el directorio : '" + c.named + "' : Input/output error\n");
        EXPECT_EQ(files_below(dir / "TARGET"), std::vector<std::string>{});
    }
}

// A restored file whose time or attributes the host refuses to set is whole, and named in a
// warning: status 1.
TEST(UnsettledFile, ARefusedTimeOrAttributeSettingIsAWarning) {
    for (const std::string call : {"futimens", "fchmod"}) {
        SCOPED_TRACE(call);
        TempDir dir;
        FixtureMember ro =
            coded_member("RO.TXT", "-lh0-", bytes_of("read only"), bytes_of("read only"));
        ro.attribute = 0x21;
        write_bytes(dir / "arc.lzh", fixture_archive({ro}));
        const RunResult r = run_hako({"e", "-m", "arc", "out/"},
                                     with_fault(dir.path(), "HAKO_FAULT_FAIL=" + call + ":1"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nOUT\\RO.TXT Extraido\n");
        EXPECT_EQ(r.err,
                  call == "futimens"
                      ? "Aviso : No se ha podido poner la fecha del fichero : 'OUT\\RO.TXT'\n\n"
                      : "Aviso : No se han podido poner los atributos del fichero : "
                        "'OUT\\RO.TXT'\n\n");
        EXPECT_EQ(read_file(dir / "OUT" / "RO.TXT"), "read only");
        EXPECT_EQ(mtime_of(dir / "OUT" / "RO.TXT") == MEMBER_MTIME, call != "futimens");
        EXPECT_EQ(owner_writable(dir / "OUT" / "RO.TXT"), call == "fchmod");
    }
}

// The same refusals where the pool's workers write the files (the target folder stands, the
// members are many): the same warnings in the same order, the same files, as without helpers.
TEST(UnsettledFile, RefusedSettingsOfFilesWrittenAheadAreTheSameWarnings) {
    std::vector<FixtureMember> members;
    for (int i = 0; i < 60; ++i) {
        const std::string text = "member " + std::to_string(i);
        FixtureMember m =
            coded_member("M" + std::to_string(i), "-lh0-", bytes_of(text), bytes_of(text));
        m.attribute = i % 2 ? 0x21 : 0x20;
        members.push_back(m);
    }
    for (const std::string call : {"futimens", "fchmod"}) {
        SCOPED_TRACE(call);
        std::vector<RunResult> runs;
        for (const char* threads : {"HAKO_THREADS=1", "HAKO_THREADS=4"}) {
            TempDir dir;
            fs::create_directories(dir / "OUT");
            write_bytes(dir / "arc.lzh", fixture_archive(members));
            RunOptions options = with_fault(dir.path(), "HAKO_FAULT_FAIL=" + call + ":1");
            options.env.push_back(threads);
            runs.push_back(run_hako({"e", "-m", "arc", "out/"}, options));
            EXPECT_EQ(runs.back().status, 1);
            for (int i = 0; i < 60; ++i) {
                const fs::path file = dir / "OUT" / ("M" + std::to_string(i));
                EXPECT_EQ(read_file(file), "member " + std::to_string(i));
                EXPECT_EQ(mtime_of(file) == MEMBER_MTIME, call != "futimens");
                EXPECT_EQ(owner_writable(file), call == "fchmod" || i % 2 == 0);
            }
        }
        EXPECT_EQ(runs[1].out, runs[0].out);
        EXPECT_EQ(runs[1].err, runs[0].err);
        EXPECT_NE(runs[0].err.find("'OUT\\M59'"), std::string::npos);
    }
}

}  // namespace
}  // namespace hako::test
