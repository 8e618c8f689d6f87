// extract_safety_test.cpp -- stored names that would climb out of the target folder are not
// written; the same members land inside it as bare names.
#include "commands/extract.h"
#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

// One row of the table: a stored name, whether paths are kept, and the output part expected. An
// empty optional means the name is refused.
struct PartCase {
    std::string stored;
    bool keep_paths;
    std::optional<std::string> part;
};

TEST(MemberOutputPart, OnlyPlainComponentsInsideTheBase) {
    const std::vector<PartCase> cases = {
        {"A.TXT", true, "A.TXT"},
        {"SUB\\F", true, "SUB\\F"},
        {"SUB\\F", false, "F"},
        {"\\SUB\\F", true, "SUB\\F"},
        {"\\\\F", true, std::nullopt},
        {"A\\\\B", true, std::nullopt},
        {"..", true, std::nullopt},
        {"..", false, std::nullopt},
        {"SUB\\..", false, std::nullopt},
        {".\\X", true, std::nullopt},
        {"A\\..\\..\\X", true, std::nullopt},
        {"A\\..\\..\\X", false, "X"},
        {"A/B", true, "A\\B"},
        {"A/B", false, "B"},
        {"A/../../X", true, std::nullopt},
        {"A/../../X", false, "X"},
        {"/ETC/X", true, "ETC\\X"},
        {"C:X", true, std::nullopt},
        {"C:X", false, "X"},
        {"C:\\X", true, std::nullopt},
        {"A\\B:C", false, std::nullopt},
        {"", false, std::nullopt},
        {"SUB\\", false, std::nullopt},
        {"...", false, "..."},
        // 0x83 0x5C is one character: its second byte is no separator.
        {"\x83\x5C..", true, "\x83\x5C.."},
        {"\x83\x5C\\X", true, "\x83\x5C\\X"},
        {"\x83\x5C\\X", false, "X"},
    };
    for (const PartCase& c : cases) {
        EXPECT_EQ(commands::member_output_part(c.stored, c.keep_paths), c.part)
            << c.stored << (c.keep_paths ? " with paths" : " without paths");
    }
}

// Each name is refused with paths, yet ends in its own file name, E1 to E8, so that the bare names
// cannot collide in one folder.
const std::vector<std::string> HOSTILE = {
    "..\\..\\E1.TXT", "\\..\\E2.TXT", "A\\..\\..\\E3.TXT", "A/../../E4.TXT",
    "C:\\E5.TXT",     "C:E6.TXT",     "\\\\E7.TXT",        "..\\E8.TXT",
};

// The target lies two levels below the scratch folder, so ..\..\E1.TXT, if it were followed from
// there, would land in the scratch folder itself, where entries() would list it.
class HostileNames : public testing::Test {
  protected:
    void SetUp() override {
        std::vector<FixtureMember> members;
        // Each hostile member holds its own stored name as content, which ties an extracted file
        // to its member.
        for (const std::string& name : HOSTILE)
            members.push_back(coded_member(name, "-lh0-", bytes_of(name), bytes_of(name)));
        // A single leading separator is no reason to refuse: with paths this lands in ETC inside
        // the target. Its bare name continues the E1 to E8 series.
        members.push_back(coded_member("/ETC/E9.TXT", "-lh0-", bytes_of("9"), bytes_of("9")));
        members.push_back(coded_member("OK\\F.TXT", "-lh0-", bytes_of("ok"), bytes_of("ok")));
        fs::create_directories(dir / "work/target");
        write_bytes(dir / "work/arc.lzh", fixture_archive(members));
    }

    // Every entry below the scratch folder, directories included.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            names.push_back(entry.path().lexically_relative(dir.path()).string());
        // Directory iteration has no fixed order. The sort is by bytes, so capitals come first:
        // work/OK precedes work/arc.lzh.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
};

std::string refused(const std::string& name) {
    return "Fichero : '" + name + "' : ruta fuera del directorio de destino, no se extrae\n";
}

TEST_F(HostileNames, WithPathsNothingIsWrittenOutsideTheTarget) {
    const RunResult r = run_hako({"e", "-x", "-m", "arc", "TARGET\\"}, {.cwd = dir / "work"});
    EXPECT_EQ(r.status, 1);
    std::string expected = "\nDescomprime  : 'ARC.LZH'\n";
    // Notices are expected in archive order, and the hostile members were added before the two
    // good ones.
    for (const std::string& name : HOSTILE) expected += refused(name);
    expected += "TARGET\\ETC\\E9.TXT Extraido\nTARGET\\OK\\F.TXT Extraido\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(entries(), (std::vector<std::string>{"work", "work/arc.lzh", "work/target",
                                                   "work/target/ETC", "work/target/ETC/E9.TXT",
                                                   "work/target/OK", "work/target/OK/F.TXT"}));
}

TEST_F(HostileNames, WithPathsAndNoBaseNothingLeavesTheCurrentDirectory) {
    // The folder is still empty, so a plain remove suffices, and the tree then shows just what the
    // run created.
    fs::remove(dir / "work/target");
    const RunResult r = run_hako({"e", "-x", "-m", "arc"}, {.cwd = dir / "work"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"work", "work/ETC", "work/ETC/E9.TXT", "work/OK",
                                                   "work/OK/F.TXT", "work/arc.lzh"}));
}

TEST_F(HostileNames, WithoutPathsTheSameMembersLandAsBareNames) {
    const RunResult r = run_hako({"e", "-m", "arc", "TARGET\\"}, {.cwd = dir / "work"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> expected = {"work", "work/arc.lzh", "work/target"};
    // Single digits keep this list in the byte order that entries() returns, with F.TXT after the
    // last E.
    for (int i = 1; i <= 9; ++i) expected.push_back("work/target/E" + std::to_string(i) + ".TXT");
    expected.push_back("work/target/F.TXT");
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(read_file(dir / "work/target/E4.TXT"), "A/../../E4.TXT");
}

}  // namespace
}  // namespace hako::test
