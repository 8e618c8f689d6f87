// cli_test.cpp -- the start-up, the usage and the command-line errors, as a user sees them.
#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/errors.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

using driver::MESSAGE_TABLE;

std::string title() {
    return std::string(driver::title_screen());
}

// Builds the full error text expected on stderr from the entry of MESSAGE_TABLE at index `code`,
// so the codes must stay in step with the table. With the name "MISSING.LZH" the entry is followed
// by " : 'MISSING.LZH'"; an empty name drops that part.
std::string error_text(int code, const std::string& name = "") {
    std::string text = "\n" + std::string(MESSAGE_TABLE[static_cast<std::size_t>(code)]);
    if (!name.empty()) text += " : '" + name + "'";
    return text + "\n";
}

// A question mark asks for the usage even as the second character of a switch word behind a
// command and an archive name, as in "-x?". The title goes to stderr and the usage to stdout, with
// status 0.
TEST(Cli, UsageWithoutArgumentsAndWithQuestionMark) {
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-?"},
                      std::vector<std::string>{"l", "arc", "-x?"}}) {
        RunResult r = run_hako(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, title());
        // ASSERT ends the test here on short output, so r.out[0] below is not read from an empty
        // string.
        ASSERT_GT(r.out.size(), 100u);
        EXPECT_EQ(r.out[0], '\n');
        EXPECT_NE(r.out.find("Uso:"), std::string::npos);
    }
}

// The expected names show that upper-casing and the default extension come before the archive is
// looked for: "missing" is reported as "MISSING.LZH".
TEST(Cli, CommandLineErrors) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string name;
    } cases[] = {
        {{"e"}, driver::ERR_NO_ARCHIVE_NAME, ""},
        {{"-n"}, driver::ERR_NO_ARCHIVE_NAME, ""},
        {{"l", "arc", "-z"}, driver::ERR_SWITCH, ""},
        {{"l", "missing"}, driver::ERR_ARCHIVE, "MISSING.LZH"},
        {{"e", "no*.lzh"}, driver::ERR_ARCHIVE, "NO*.LZH"},
        {{"a", "ar?"}, driver::ERR_ARCHIVE, "AR?.LZH"},
    };
    for (auto& c : cases) {
        RunResult r = run_hako(c.args, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, title() + error_text(c.code, c.name)) << c.args[0];
        EXPECT_EQ(r.out, "\n") << c.args[0];
    }
}

TEST(Cli, ExtensionQuestionOnlyForUpdatingCommands) {
    TempDir dir;
    std::string question =
        "El archivo 'ARC.ZIP' no tiene la extension .LZH. Seguir de todos modos (Y/N) ? ";
    // The keys q and 7 neither answer the question nor make it appear again; the n behind them
    // ends it and is echoed as N.
    RunResult r = run_hako({"a", "arc.zip", "x.txt"}, {.cwd = dir.path(), .input = "q7n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, title() + question + "N\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ARC.ZIP"));

    // A switch that sets assume_yes after the name does not suppress the question.
    r = run_hako({"d", "arc.zip", "-m", "x.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, title() + question + "N\n");  // the end of input answers N

    // Reading commands never ask.
    write_bytes(dir / "arc.zip", fixture_archive({}));
    r = run_hako({"l", "arc.zip"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, title() + "\n");
}

TEST(Cli, MoreThan64FileArguments) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("F1", "x")}));
    std::vector<std::string> args = {"l", "arc"};
    // F1 to F66 are two names too many: 64 are kept, and F65 and F66 are each reported. Position 0
    // in the check below means that the warnings come before any listing, which still shows F1.
    for (int i = 1; i <= 66; ++i) args.push_back("F" + std::to_string(i));
    RunResult r = run_hako(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\nDemasiados nombres de fichero; se ignora : 'F65'\n"
                         "Demasiados nombres de fichero; se ignora : 'F66'\n"),
              0u);
    EXPECT_NE(r.out.find("  F1 "), std::string::npos);
}

}  // namespace
}  // namespace hako::test
