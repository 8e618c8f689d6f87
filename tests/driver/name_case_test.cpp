// name_case_test.cpp -- members stored in lower or mixed case, as archives made on other systems
// hold them, picked by name through the real binary with E, T, P, D and F.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

struct Member {
    std::string stored;  // the name as the archive holds it
    std::string bare;    // what E writes without -x
    std::string content;
};

// hako stores every name upper-cased, so only a crafted archive holds these spellings.
const std::vector<Member> MEMBERS = {
    {"readme.txt", "readme.txt", "lower\n"},
    {"ReadMe.Doc", "ReadMe.Doc", "mixed\n"},
    {"UPPER.TXT", "UPPER.TXT", "upper\n"},
    {"Src\\main.C", "main.C", "in a folder\n"},
    // A double-byte character whose second byte is the code of 'a', then "x.txt".
    {"\x82\x61x.txt", "\x82\x61x.txt", "double-byte\n"},
};

struct Case {
    std::vector<std::string> args;  // as typed; the command line upper-cases them
    // Indices into MEMBERS, in ascending order whatever the order of the arguments, because the
    // commands report members in archive order: "UPPER.TXT", "readme.doc" gives {1, 2}.
    std::vector<std::size_t> selected;
};

// Without -p, an argument that has no directory matches a member in any folder, so "main.?" finds
// member 3. With -p the directory must match too: "main.c" then finds nothing, and "*.*" finds the
// four members outside a folder. A directory that is typed must match even without -p, as
// "other\main.c" shows.
const Case CASES[] = {
    {{"readme.txt"}, {0}},
    {{"README.TXT"}, {0}},
    {{"ReadMe.TXT"}, {0}},
    {{"readme.*"}, {0, 1}},
    {{"*.txt"}, {0, 2, 4}},
    {{"upper.txt"}, {2}},
    {{"UPPER.TXT", "readme.doc"}, {1, 2}},
    {{"src\\main.c"}, {3}},
    {{"SRC/*.*"}, {3}},
    {{"main.?"}, {3}},
    {{"-p", "main.c"}, {}},
    {{"-p", "*.*"}, {0, 1, 2, 4}},
    {{"-p", "src\\MAIN.C"}, {3}},
    {{"other\\main.c"}, {}},
    {{"\x82\x61X.TXT"}, {4}},
    // The second byte 'A' makes another character; it is never folded to 'a'.
    {{"\x82\x41x.txt"}, {}},
};

// Keeps the order of MEMBERS, so one index serves for the table, the archive and `selected`.
std::vector<FixtureMember> fixture_members() {
    std::vector<FixtureMember> members;
    for (const Member& m : MEMBERS) members.push_back(stored_member(m.stored, m.content));
    return members;
}

// Stored name and data bytes of every member, read from the archive's bytes by hand.
std::vector<std::pair<std::string, std::string>> archive_members(
    const std::vector<std::uint8_t>& a) {
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t at = 0;
    // Stops at the zero byte that ends an archive, or when too few bytes remain for the fixed part
    // of a header. Checksums and data lengths are not verified here, so the input has to be a
    // well-formed archive.
    while (at < a.size() && a[at] != 0 && at + 22 <= a.size()) {
        // The packed size is four bytes, lowest first. The top byte is widened before the shift,
        // since as an int a value of 128 or more would reach the sign bit and turn into a huge
        // size.
        const std::size_t packed =
            a[at + 7] | a[at + 8] << 8 | a[at + 9] << 16 | std::size_t{a[at + 10]} << 24;
        // The first header byte counts the header without its first two bytes. A header with a
        // 10-byte name and a 2-byte CRC behind it is 22 + 10 + 2 = 34 bytes long, holds 32 here,
        // and its data starts 34 bytes after `at`.
        const std::size_t data = at + a[at] + 2;
        members.emplace_back(std::string(a.begin() + static_cast<long>(at + 22),
                                         a.begin() + static_cast<long>(at + 22 + a[at + 21])),
                             std::string(a.begin() + static_cast<long>(data),
                                         a.begin() + static_cast<long>(data + packed)));
        at = data + packed;
    }
    return members;
}

// Switches such as -p end up behind the archive name. "arc" is completed to ARC.LZH, the file that
// each_case writes.
std::vector<std::string> arguments(const std::string& command, const Case& c) {
    std::vector<std::string> args = {command, "arc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    return args;
}

std::string trace(const Case& c) {
    std::string text;
    for (const auto& a : c.args) text += a + " ";
    return text;
}

class NameCase : public ::testing::Test {
  protected:
    // Runs the command for every case in a fresh folder holding the archive; `check` sees the
    // folder and the result of a case that selects members, while a case that selects none
    // must leave everything as it was with error 11.
    template <typename Check>
    void each_case(const std::string& command, const std::string& first_line, Check check) {
        for (const Case& c : CASES) {
            // Names the command and the arguments in any failure below, including those raised
            // inside `check`, which runs while this trace is in scope.
            SCOPED_TRACE(command + " " + trace(c));
            TempDir dir;
            write_bytes(dir / "ARC.LZH", fixture_archive(fixture_members()));
            // Runs before the command, so that files made by an override are already on disk when
            // it starts.
            for (const Member& m : MEMBERS) prepare(dir, m);
            const RunResult r = run_hako(arguments(command, c), {.cwd = dir.path()});
            if (c.selected.empty()) {
                EXPECT_EQ(r.status, 2);
                // The line announcing the archive is printed even when nothing matches; no member
                // line may follow it.
                EXPECT_EQ(r.out, first_line);
                EXPECT_TRUE(r.err.ends_with("No hay nada que hacer\n")) << r.err;
                EXPECT_EQ(read_bytes(dir / "ARC.LZH"), fixture_archive(fixture_members()));
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                check(dir, r, c.selected);
            }
        }
    }
    // Called once per member for each case. The default adds nothing, and the extract and test
    // checks rely on that when they compare or count the files in the folder.
    virtual void prepare(const TempDir&, const Member&) {}
};

TEST_F(NameCase, ExtractWritesTheNameAsStored) {
    each_case("e", "\nDescomprime  : 'ARC.LZH'\n",
              [](const TempDir& dir, const RunResult& r, const std::vector<std::size_t>& selected) {
                  std::string out = "\nDescomprime  : 'ARC.LZH'\n";
                  // The folder must hold exactly the archive and the selected files, so a file
                  // written under an upper-cased name shows up as a difference. Member 3 is
                  // expected as main.C directly in the folder, without Src.
                  std::vector<std::string> files = {"ARC.LZH"};
                  for (std::size_t i : selected) {
                      out += MEMBERS[i].bare + " Extraido\n";
                      files.push_back(MEMBERS[i].bare);
                      EXPECT_EQ(read_file(dir / MEMBERS[i].bare), MEMBERS[i].content);
                  }
                  EXPECT_EQ(r.out, out);
                  std::vector<std::string> found;
                  for (const auto& entry : fs::directory_iterator(dir.path()))
                      found.push_back(entry.path().filename().string());
                  // Directory iteration has no defined order, so both lists are sorted before they
                  // are compared.
                  std::sort(files.begin(), files.end());
                  std::sort(found.begin(), found.end());
                  EXPECT_EQ(found, files);
              });
}

TEST_F(NameCase, ExtractWithPathsMakesTheStoredDirectory) {
    TempDir dir;
    write_bytes(dir / "ARC.LZH", fixture_archive(fixture_members()));
    // The switch word turns on keep_paths with x and assume_yes with m. The pattern is typed in
    // upper case, yet the directory must be made as Src, the spelling in the archive.
    const RunResult r = run_hako({"e", "-xm", "arc", "SRC\\*.*"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nSrc\\main.C Extraido\n");
    EXPECT_EQ(read_file(dir / "Src" / "main.C"), "in a folder\n");
}

TEST_F(NameCase, TestAndPrintShowTheNameAsStored) {
    each_case("t", "\nDescomprime  : 'ARC.LZH'\n",
              [](const TempDir& dir, const RunResult& r, const std::vector<std::size_t>& selected) {
                  std::string out = "\nDescomprime  : 'ARC.LZH'\n";
                  for (std::size_t i : selected) out += MEMBERS[i].stored + " Correcto\n";
                  EXPECT_EQ(r.out, out);
                  // T must write nothing to disk: the archive stays the only entry in the folder.
                  EXPECT_EQ(
                      std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                      1);
              });
    each_case("p", "\nDescomprime  : 'ARC.LZH'\n",
              [](const TempDir&, const RunResult& r, const std::vector<std::size_t>& selected) {
                  // The contents already end in a newline, so the extra one leaves an empty line
                  // behind each member.
                  std::string out = "\nDescomprime  : 'ARC.LZH'\n";
                  for (std::size_t i : selected)
                      out += "===== " + MEMBERS[i].stored + " =====\n" + MEMBERS[i].content + "\n";
                  EXPECT_EQ(r.out, out);
              });
}

TEST_F(NameCase, DeleteKeepsTheOtherNamesAsStored) {
    each_case("d", "\nActualizando el archivo : 'ARC.LZH'\n",
              [](const TempDir& dir, const RunResult& r, const std::vector<std::size_t>& selected) {
                  std::string out = "\nActualizando el archivo : 'ARC.LZH'\n";
                  std::vector<FixtureMember> kept;
                  // Goes through the members in archive order, as D does, to build the expected
                  // messages and the members that stay. The rewritten archive must then equal one
                  // made from scratch out of those members, byte for byte. No case selects all
                  // five, so an archive left empty is not covered here.
                  for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
                      if (std::find(selected.begin(), selected.end(), i) != selected.end())
                          out += "Deleting : '" + MEMBERS[i].stored + "'\n";
                      else
                          kept.push_back(fixture_members()[i]);
                  }
                  EXPECT_EQ(r.out, out);
                  EXPECT_EQ(read_bytes(dir / "ARC.LZH"), fixture_archive(kept));
              });
}

// Every member has a newer file on disk, named in lower case as a Unix user keeps them.
class Freshen : public NameCase {
  protected:
    // Turns the stored name into a host path: "Src\main.C" becomes src/main.c. Only the bytes A to
    // Z are lowered, one at a time, which leaves the double-byte name unchanged because its second
    // byte is already the code of 'a'. A new member whose double-byte character has a second byte
    // from A to Z or a backslash would get a different name on disk.
    void prepare(const TempDir& dir, const Member& m) override {
        std::string host = m.stored;
        std::replace(host.begin(), host.end(), '\\', '/');
        std::transform(host.begin(), host.end(), host.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        fs::create_directories((dir / host).parent_path());
        write_file(dir / host, "new\n");
        // Has to follow the write, which would otherwise set the time to the present.
        set_mtime(dir / host, 2020, 6, 1, 12, 0, 0);
    }
};

TEST_F(Freshen, ReplacesTheSelectedMembersUnderTheirStoredNames) {
    each_case("f", "\nRefrescando el archivo : 'ARC.LZH'\n",
              [](const TempDir& dir, const RunResult& r, const std::vector<std::size_t>& selected) {
                  std::string out = "\nRefrescando el archivo : 'ARC.LZH'\n";
                  std::vector<std::pair<std::string, std::string>> expected;
                  // Unselected members also have a changed file on disk and must still keep their
                  // old content. Replaced ones keep the stored spelling, ReadMe.Doc and not the
                  // readme.doc found on disk. Since archive_members returns data as it lies in the
                  // archive, finding "new\n" there also requires that the four bytes were stored
                  // without packing.
                  for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
                      const bool replaced =
                          std::find(selected.begin(), selected.end(), i) != selected.end();
                      if (replaced) out += MEMBERS[i].stored + " Espacio liberado(100%)\n";
                      expected.emplace_back(MEMBERS[i].stored,
                                            replaced ? "new\n" : MEMBERS[i].content);
                  }
                  EXPECT_EQ(r.out, out);
                  EXPECT_EQ(archive_members(read_bytes(dir / "ARC.LZH")), expected);
              });
}

}  // namespace
}  // namespace hako::test
