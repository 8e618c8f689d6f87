// shown_names_test.cpp -- names with control bytes, from a hostile archive or folder, are shown
// with those bytes escaped wherever hako shows a name; Shift-JIS bytes pass unchanged.
#include <gtest/gtest.h>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

// A name that would retitle a terminal window, one that hides behind another with a carriage
// return, one with DEL, and a Shift-JIS one whose bytes must stay as they are.
const std::string RETITLE = "\x1b]0;owned\x07.TXT";
const std::string HIDDEN = "EVIL.BAT\rGOOD.TXT";
const std::string DELETE = "DEL\x7f.TXT";
const std::string SJIS = "\x82\xa0\x82\xa2.TXT";

const std::string RETITLE_SHOWN = "^[]0;owned^G.TXT";
const std::string HIDDEN_SHOWN = "EVIL.BAT^MGOOD.TXT";
const std::string DELETE_SHOWN = "DEL^?.TXT";

// Whether the text holds a control byte other than the line end.
bool has_raw_control(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return true;
    }
    return false;
}

TEST(ShownNames, ControlBytesAreEscapedInEveryCommandsOutput) {
    TempDir dir;
    write_bytes(dir / "arc.lzh",
                fixture_archive({stored_member(RETITLE, "one"), stored_member(HIDDEN, "two"),
                                 stored_member(DELETE, "three"), stored_member(SJIS, "four")}));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"l", "arc"},
                                                 {"v", "arc"},
                                                 {"t", "arc"},
                                                 {"p", "arc"},
                                                 {"e", "arc", "-m", "OUT\\"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = run_hako(args, {.cwd = dir.path()});
        EXPECT_FALSE(has_raw_control(r.out)) << r.out;
        EXPECT_FALSE(has_raw_control(r.err)) << r.err;
        for (const std::string& shown : {RETITLE_SHOWN, HIDDEN_SHOWN, DELETE_SHOWN, SJIS})
            EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    }

    // The member's line under L keeps its columns: the shown name is what is laid out.
    const RunResult l = run_hako({"l", "arc", DELETE}, {.cwd = dir.path()});
    EXPECT_NE(l.out.find("\n  DEL^?.TXT            5         5 100.0%"), std::string::npos)
        << l.out;
    // An argument that matched nothing is named escaped too.
    const RunResult t = run_hako({"t", "arc", "*.*", "NO\x1b.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(t.err.ends_with("Aviso : ningun fichero coincide : 'NO^[.TXT'\n")) << t.err;
}

TEST(ShownNames, AFolderWithSuchANameIsAddedUnderItsNameAndShownEscaped) {
    TempDir dir;
    write_file(dir / "\x1b[2J.txt", "clears the screen");
    const RunResult r = run_hako({"a", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nCreando el archivo : 'ARC.LZH'\n^[[2J.TXT Espacio liberado(100%)\n");

    // Two host names that differ only in case are named in a warning: escaped there too.
    write_file(dir / "\x1b[2j.txt", "the other");
    const RunResult twins = run_hako({"a", "arc2"}, {.cwd = dir.path()});
    EXPECT_EQ(twins.status, 0) << twins.err;
    EXPECT_EQ(twins.err,
              "Aviso : '^[[2j.txt' y '^[[2J.txt' difieren solo en mayusculas; se usa "
              "'^[[2J.txt'\n\n");
}

}  // namespace
}  // namespace hako::test
