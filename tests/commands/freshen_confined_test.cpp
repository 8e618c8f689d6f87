// freshen_confined_test.cpp -- F reads a member's file only where extraction would write it:
// names that climb out of the base directory are copied unchanged, with a notice.
#include <gtest/gtest.h>

#include "commands/update_support.h"

namespace hako::test {
namespace {

const std::uint16_t OLD_DATE = dos_date(1980, 1, 1);

std::string copied(const std::string& stored) {
    return "Fichero : '" + stored + "' : ruta fuera del directorio base, se copia sin cambios\n";
}

TEST(FreshenCommand, NamesOutsideTheBaseAreCopiedUnchanged) {
    TempDir dir;
    // dir/SECRET.TXT, dir/work/base/ETC/HOSTNAME and dir/work/base/OK.TXT are all newer than
    // the members; only the last two lie where extraction in base/ would put the members.
    write_file(dir / "SECRET.TXT", "secret outside");
    fs::create_directories(dir / "work/base/ETC");
    write_file(dir / "work/base/ETC/HOSTNAME", "inside the base");
    write_file(dir / "work/base/OK.TXT", "fresh");
    const std::vector<FixtureMember> old = {
        stored_member("..\\..\\SECRET.TXT", "old secret", OLD_DATE, 0),
        stored_member("A/../../SECRET.TXT", "old secret", OLD_DATE, 0),
        stored_member("C:SECRET.TXT", "old secret", OLD_DATE, 0),
        stored_member("\\ETC\\HOSTNAME", "old hostname", OLD_DATE, 0),
        stored_member("OK.TXT", "old ok", OLD_DATE, 0),
    };
    for (const bool with_base : {true, false}) {
        SCOPED_TRACE(with_base);
        write_bytes(dir / "work/base/arc.lzh", fixture_archive(old));
        const RunResult r = with_base ? run_hako({"f", "base/arc", "BASE\\"}, {.cwd = dir / "work"})
                                      : run_hako({"f", "arc"}, {.cwd = dir / "work/base"});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string base = with_base ? "BASE\\" : "";
        EXPECT_EQ(r.out, "\nRefrescando el archivo : '" + base + "ARC.LZH'\n" +
                             copied("..\\..\\SECRET.TXT") + copied("A/../../SECRET.TXT") +
                             copied("C:SECRET.TXT") + base +
                             "ETC\\HOSTNAME Espacio liberado(100%)\n" + base +
                             "OK.TXT Espacio liberado(100%)\n");
        const ParsedArchive arc = parse_archive(dir / "work/base/arc.lzh");
        ASSERT_EQ(arc.members.size(), 5u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(arc.members[i].header, fixture_header(old[i])) << i;
            EXPECT_EQ(arc.members[i].data, old[i].packed) << i;
        }
        // A leading '\' is inside the base, as extraction has it; the stored name stays as it was.
        EXPECT_EQ(arc.members[3].name, "\\ETC\\HOSTNAME");
        EXPECT_EQ(std::string(arc.members[3].data.begin(), arc.members[3].data.end()),
                  "inside the base");
        EXPECT_EQ(std::string(arc.members[4].data.begin(), arc.members[4].data.end()), "fresh");
        EXPECT_EQ(read_file(dir / "SECRET.TXT"), "secret outside");
    }
}

}  // namespace
}  // namespace hako::test
