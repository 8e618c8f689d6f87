// command_line_test.cpp -- switches and arguments read into the settings record.
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "driver/settings.h"

namespace hako::driver {
namespace {

// The parser writes into the global `settings` and reads HAKO and HAKOTMP, so both variables are
// cleared before and after each test. Otherwise values from the developer's shell or from a
// neighbouring test would change the results.
class CommandLine : public ::testing::Test {
  protected:
    // gtest calls this once per test; tests that go through several cases call it again
    // themselves, because switches toggle and would otherwise build on the previous case.
    void SetUp() override {
        settings = Settings{};
        unsetenv("HAKO");
        unsetenv("HAKOTMP");
    }
    void TearDown() override {
        unsetenv("HAKO");
        unsetenv("HAKOTMP");
    }
};

// Words come without the switch character and act in turn on the same settings. A bare letter
// toggles, '+' sets 1, '-' sets 0 and a digit sets that value: "xn2" toggles keep_paths to 1 and
// sets quiet_progress to 2. Turning r on also sets keep_paths, which stays 1 when r goes off
// again. The letters v, w and k take the rest of the word as text with its case and spaces kept;
// "vmore -R" after "v2" changes the viewer but leaves the mode at 2, and a bare "k" after "kX"
// empties the text.
TEST_F(CommandLine, SwitchWords) {
    struct Case {
        std::vector<std::string> words;
        int recurse, keep_paths, viewer_mode, use_work_dir, quiet;
        std::string viewer, work_dir, sfx_text;
    } cases[] = {
        {{"r"}, 1, 1, 0, 0, 0, "less", "", ""},
        {{"r2"}, 2, 1, 0, 0, 0, "less", "", ""},
        {{"x", "r-"}, 0, 1, 0, 0, 0, "less", "", ""},
        {{"rr"}, 0, 1, 0, 0, 0, "less", "", ""},  // toggled twice; keep_paths set on the way
        {{"v2", "vmore -R"}, 0, 0, 2, 0, 0, "more -R", "", ""},
        {{"vMost"}, 0, 0, 1, 0, 0, "Most", "", ""},
        {{"v"}, 0, 0, 1, 0, 0, "less", "", ""},
        {{"w"}, 0, 0, 0, 1, 0, "less", "", ""},
        {{"w/tmp/Work"}, 0, 0, 0, 1, 0, "less", "/tmp/Work", ""},
        {{"nn"}, 0, 0, 0, 0, 0, "less", "", ""},
        {{"n+", "n+"}, 0, 0, 0, 0, 1, "less", "", ""},
        {{"n", "n-"}, 0, 0, 0, 0, 0, "less", "", ""},
        {{"knext word"}, 0, 0, 0, 0, 0, "less", "", "next word"},
        {{"kX", "k"}, 0, 0, 0, 0, 0, "less", "", ""},
        {{"xn2"}, 0, 1, 0, 0, 2, "less", "", ""},
    };
    for (auto& c : cases) {
        SetUp();
        for (auto& w : c.words) parse_switches(w);
        EXPECT_EQ(settings.recurse, c.recurse) << c.words[0];
        EXPECT_EQ(settings.keep_paths, c.keep_paths) << c.words[0];
        EXPECT_EQ(settings.viewer_mode, c.viewer_mode) << c.words[0];
        EXPECT_EQ(settings.use_work_dir, c.use_work_dir) << c.words[0];
        EXPECT_EQ(settings.quiet_progress, c.quiet) << c.words[0];
        EXPECT_EQ(settings.viewer_command, c.viewer) << c.words[0];
        EXPECT_EQ(settings.work_dir, c.work_dir) << c.words[0];
        EXPECT_EQ(settings.sfx_text, c.sfx_text) << c.words[0];
    }
}

// SWITCH_LETTERS and SWITCH_FLAGS are parallel tables: the letter at index i must belong to the
// member pointer at index i. The '+' is used because a bare letter would toggle, making the result
// depend on the flag's starting value.
TEST_F(CommandLine, EveryTableLetterSetsItsFlag) {
    for (std::size_t i = 0; i < SWITCH_LETTERS.size(); ++i) {
        SetUp();
        parse_switches(std::string(1, SWITCH_LETTERS[i]) + "+");
        EXPECT_EQ(settings.*SWITCH_FLAGS[i], 1) << SWITCH_LETTERS[i];
    }
}

TEST_F(CommandLine, CommandArchiveBaseDirectoryAndFiles) {
    // "out/" becomes the base directory because it ends in a slash and no file argument has come
    // before it. Slashes turn into backslashes and names into upper case. A pattern holds eleven
    // characters, eight for the name and three for the extension without the dot, so "*.txt"
    // becomes eight question marks and TXT.
    read_command_line({"e", "-x", "/tmp/arc", "out/", "sub/*.txt", "OUT\\"});
    EXPECT_EQ(settings.command, 'E');
    EXPECT_FALSE(settings.updating);
    EXPECT_EQ(settings.keep_paths, 1);
    EXPECT_EQ(settings.archive_path, "\\TMP\\ARC.LZH");
    EXPECT_EQ(settings.base_dir, "OUT\\");
    ASSERT_EQ(settings.file_args.size(), 2u);
    EXPECT_EQ(settings.file_args[0].directory, "SUB\\");
    EXPECT_EQ(std::string(settings.file_args[0].pattern.view()), "????????TXT");
    // After a first file argument the same text is a file argument with an empty name part.
    EXPECT_EQ(settings.file_args[1].directory, "OUT\\");
    EXPECT_EQ(std::string(settings.file_args[1].pattern.view()), "           ");
}

// When the first word is not a command letter, the command falls back to L and that word is itself
// the archive name. An extension that was given is kept; .LZH is added just where there is none.
TEST_F(CommandLine, CommandSelection) {
    struct Case {
        std::vector<std::string> args;
        char command;
        std::string archive;
    } cases[] = {
        {{"arc"}, 'L', "ARC.LZH"},
        {{"q"}, 'L', "Q.LZH"},           // one character, not a command letter
        {{"ex", "arc"}, 'L', "EX.LZH"},  // two characters are never a command
        {{"x", "arc.old"}, 'X', "ARC.OLD"},
        {{"a", "-m", "arc.old"}, 'A', "ARC.OLD"},  // assume_yes before the name: no question
        {{"v", "dir\\arc"}, 'V', "DIR\\ARC.LZH"},
    };
    for (auto& c : cases) {
        SetUp();
        read_command_line(c.args);
        EXPECT_EQ(settings.command, c.command) << c.args[0];
        EXPECT_EQ(settings.archive_path, c.archive) << c.args[0];
        EXPECT_EQ(settings.updating, c.command == 'A') << c.args[0];
    }
}

// "c:" counts as a base directory through its colon and gets no backslash added. Since no file
// argument follows, E receives one pattern of eleven question marks, which fits any name.
TEST_F(CommandLine, DefaultsAfterTheArguments) {
    read_command_line({"e", "arc", "c:"});
    EXPECT_EQ(settings.base_dir, "C:");
    ASSERT_EQ(settings.file_args.size(), 1u);
    EXPECT_EQ(std::string(settings.file_args[0].pattern.view()), "???????????");

    SetUp();
    read_command_line({"d", "arc"});
    EXPECT_TRUE(settings.file_args.empty());  // D gets no default pattern

    SetUp();
    // A work directory keeps its case and slashes, unlike archive names, and gets one closing
    // backslash unless it ends in a colon.
    read_command_line({"a", "arc", "-w/tmp/work"});
    EXPECT_EQ(settings.work_dir, "/tmp/work\\");
    SetUp();
    read_command_line({"a", "arc", "-wC:"});
    EXPECT_EQ(settings.work_dir, "C:");
}

TEST_F(CommandLine, EnvironmentActsFirst) {
    // The value is read before the arguments: n sets quiet_progress, x turns keep_paths on and t
    // sets stamp_archive, with blanks and backspaces between them doing no harm. The later -x
    // toggles the same flag, so keep_paths goes from 0 to 1 and back to 0. HAKOTMP alone is enough
    // to turn on use_work_dir.
    setenv("HAKO", "-n \b\bx  t", 1);
    setenv("HAKOTMP", "/tmp/w", 1);
    read_command_line({"e", "arc", "-x"});
    EXPECT_EQ(settings.quiet_progress, 1);
    EXPECT_EQ(settings.keep_paths, 0);  // toggled back by the command line
    EXPECT_EQ(settings.stamp_archive, 1);
    EXPECT_EQ(settings.use_work_dir, 1);
    EXPECT_EQ(settings.work_dir, "/tmp/w\\");
}

TEST_F(CommandLine, EnvironmentWordsWithoutSwitchCharacter) {
    // A run of blanks parts two words just as one blank does, and neither word needs a leading
    // '-'.
    setenv("HAKO", "n   x", 1);
    read_command_line({"e", "arc"});
    EXPECT_EQ(settings.quiet_progress, 1);
    EXPECT_EQ(settings.keep_paths, 1);
}

}  // namespace
}  // namespace hako::driver
