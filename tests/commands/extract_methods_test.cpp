// extract_methods_test.cpp -- E, X, T and P over members of every method and both header forms,
// damaged members and the exact text of a run.
#include <algorithm>
#include <numeric>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

struct MethodCase {
    std::string label;
    std::string method;
    Bytes packed;
    Bytes original;
};

std::vector<MethodCase> method_cases() {
    Bytes ascending(18);
    std::iota(ascending.begin(), ascending.end(), 0);
    Bytes zeros_then_ones(18, 0);
    std::fill(zeros_then_ones.begin() + 13, zeros_then_ones.end(), 1);
    Bytes binary(20000);
    std::uint32_t state = 7;
    for (auto& b : binary) b = static_cast<std::uint8_t>((state = state * 69069u + 1u) >> 24);
    const Bytes stored = bytes_of(std::string("stored\0\xff\r\n bytes", 17));

    std::vector<MethodCase> cases = {
        {"lh0", "-lh0-", stored, stored},
        {"lh0_empty", "-lh0-", {}, {}},
        {"lz4", "-lz4-", stored, stored},
        {"lz5_repeat", "-lz5-", {0x01, 0x41, 0xEE, 0xF0}, bytes_of("AAAA")},
        {"lz5_spaces", "-lz5-", {0x00, 0x80, 0xFF}, Bytes(18, ' ')},
        {"lz5_ascending", "-lz5-", {0x00, 0x00, 0xDF}, ascending},
        {"lz5_copies", "-lz5-", {0x00, 0x00, 0x0F}, zeros_then_ones},
        {"lh1_literal", "-lh1-", {0xE6, 0x80}, bytes_of("A")},
        {"lh1_match", "-lh1-", {0xE6, 0xC9, 0x00, 0x00}, Bytes(10, 'A')},
    };
    for (const auto& [label, original] : {std::pair{std::string("lh1_text"), sample_text(300000)},
                                          std::pair{std::string("lh1_binary"), binary}}) {
        FixtureMember m = lh1_member("M.DAT", original);
        cases.push_back({label, "-lh1-", m.packed, original});
    }
    return cases;
}

class ExtractMethod : public testing::TestWithParam<std::tuple<MethodCase, bool>> {
  protected:
    void SetUp() override {
        const auto& [c, with_crc] = GetParam();
        FixtureMember m = coded_member("M.DAT", c.method, c.packed, c.original);
        m.with_crc = with_crc;
        write_bytes(dir / "arc.lzh", fixture_archive({m}));
    }
    const MethodCase& method_case() const { return std::get<0>(GetParam()); }
    bool with_crc() const { return std::get<1>(GetParam()); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(method_case().original.size()); }

    TempDir dir;
};

TEST_P(ExtractMethod, EAndXRestoreTheFileWithItsStamp) {
    for (const std::string command : {"e", "x"}) {
        SCOPED_TRACE(command);
        fs::remove(dir / "M.DAT");
        const RunResult r = run_hako({command, "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nM.DAT Extraido\n");
        EXPECT_EQ(r.err, "\n");
        EXPECT_EQ(read_bytes(dir / "M.DAT"), method_case().original);
        EXPECT_EQ(mtime_of(dir / "M.DAT"), MEMBER_MTIME);
        EXPECT_TRUE(owner_writable(dir / "M.DAT"));
    }
}

TEST_P(ExtractMethod, TChecksWithoutWritingAndSkipsAMemberWithoutCrc) {
    const RunResult r = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    if (with_crc()) {
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nM.DAT Correcto\n");
        EXPECT_EQ(r.err, "\n");
    } else {
        EXPECT_EQ(r.out,
                  "\nDescomprime  : 'ARC.LZH'\nFichero : 'M.DAT' : sin CRC, no se comprueba\n");
        EXPECT_EQ(r.err, "\n");
    }
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"arc.lzh"});
}

TEST_P(ExtractMethod, PWritesHeadingBytesAndLineEndToStandardOutput) {
    const RunResult r = run_hako({"p", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0);
    const Bytes& data = method_case().original;
    EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\n===== M.DAT =====\n" +
                         std::string(data.begin(), data.end()) + "\n");
    EXPECT_EQ(r.err, "\n");
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"arc.lzh"});
}

INSTANTIATE_TEST_SUITE_P(AllMethods, ExtractMethod,
                         testing::Combine(testing::ValuesIn(method_cases()), testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).label +
                                    (std::get<1>(info.param) ? "_crc" : "_no_crc");
                         });

// A run over several members: names without their directory, attributes, the exact text.
TEST(Extract, SeveralMembersWithAttributesAndExactText) {
    TempDir dir;
    FixtureMember readonly =
        coded_member("SUB\\RO.TXT", "-lh0-", bytes_of("locked"), bytes_of("locked"));
    readonly.attribute = 0x21;
    FixtureMember empty = coded_member("EMPTY", "-lh0-", {}, {});
    empty.date = dos_date(2010, 6, 15);
    empty.time = dos_time(8, 30, 20);
    const FixtureMember big = lh1_member("BIG.TXT", sample_text(70 * 4096 + 5));
    // Stored, over several pieces of the copy, right after a member that leaves it buffered.
    const Bytes raw = sample_text(25 * 4096 + 7, 2);
    const FixtureMember stored = coded_member("RAW.TXT", "-lh0-", raw, raw);
    write_bytes(dir / "arc.lzh", fixture_archive({readonly, empty, big, stored}));

    // On a terminal, as the progress line is shown only there.
    const RunResult r = run_hako({"e", "arc"}, {.cwd = dir.path(), .err_terminal = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\nDescomprime  : 'ARC.LZH'\nRO.TXT Extraido\nEMPTY Extraido\nBIG.TXT Extraido\n"
              "RAW.TXT Extraido\n");
    EXPECT_EQ(r.err, title_screen_text() + progress_text("Extrayendo", 6) +
                         progress_text("Extrayendo", 0) +
                         progress_text("Extrayendo", 70 * 4096 + 5) +
                         progress_text("Extrayendo", 25 * 4096 + 7) + "\n");
    EXPECT_EQ(read_bytes(dir / "RAW.TXT"), raw);
    EXPECT_EQ(read_file(dir / "RO.TXT"), "locked");
    EXPECT_FALSE(owner_writable(dir / "RO.TXT"));
    EXPECT_EQ(read_file(dir / "EMPTY"), "");
    EXPECT_EQ(mtime_of(dir / "EMPTY"), 1276590620);
    EXPECT_EQ(read_bytes(dir / "BIG.TXT"), sample_text(70 * 4096 + 5));
}

// Stamps are local time of the zone that TZ names, also around its changes: a time in the hour
// that the spring change skips is taken an hour on (03:30 summer time); one in the hour that the
// autumn change repeats is taken in the offset of the member before it (summer time after
// summer, winter time after winter), as the C library reads such a time.
TEST(Extract, StampsAreLocalTimeAcrossDaylightSavingChanges) {
    TempDir dir;
    struct Stamped {
        std::string name;
        std::uint16_t date;
        std::uint16_t time;
        std::time_t expected;
    };
    const std::vector<Stamped> cases = {
        {"SUMMER.1", dos_date(2024, 7, 1), dos_time(12, 0, 0), 1719828000},
        {"SUMMER.2", dos_date(2024, 7, 1), dos_time(12, 0, 0), 1719828000},
        {"BEFORE", dos_date(2024, 3, 31), dos_time(1, 59, 58), 1711846798},
        {"SKIPPED", dos_date(2024, 3, 31), dos_time(2, 30, 0), 1711848600},
        {"AFTER", dos_date(2024, 3, 31), dos_time(3, 0, 0), 1711846800},
        {"TWICE.1", dos_date(2024, 10, 27), dos_time(2, 30, 0), 1729989000},
        {"TWICE.2", dos_date(2024, 10, 27), dos_time(2, 30, 0), 1729989000},
        {"WINTER", dos_date(2024, 1, 15), dos_time(12, 0, 0), 1705316400},
        {"TWICE.3", dos_date(2024, 10, 27), dos_time(2, 30, 0), 1729992600},
    };
    std::vector<FixtureMember> members;
    for (const Stamped& c : cases) {
        FixtureMember m = coded_member(c.name, "-lh0-", bytes_of(c.name), bytes_of(c.name));
        m.date = c.date;
        m.time = c.time;
        members.push_back(m);
    }
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    // Central Europe's rules, written out so that no zone data need be installed.
    const RunResult r =
        run_hako({"e", "arc"}, {.cwd = dir.path(), .env = {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"}});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Stamped& c : cases) EXPECT_EQ(mtime_of(dir / c.name), c.expected) << c.name;
}

// Nothing processed, so the default argument matched nothing: the end report makes it error 11.
TEST(Extract, AnArchiveThatEndsAtOnceGivesOnlyItsLine) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", {0});
    for (const std::string command : {"e", "t", "p"}) {
        const RunResult r = run_hako({command, "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\n") << command;
        EXPECT_EQ(r.err, "\n\nNo hay nada que hacer\n") << command;
        EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"arc.lzh"});
    }
}

// An "-lh1-" member whose bytes do not match its CRC: CRC err, status 1, the file stays, the
// next member is extracted. (Data that runs out before the member's bytes do is removed:
// extract_hostile_test.)
TEST(Extract, CrcMismatchLeavesTheFileAndGoesOn) {
    TempDir dir;
    FixtureMember bad = lh1_member("BAD.TXT", sample_text(10000));
    bad.crc ^= 0x0400;
    const FixtureMember next =
        coded_member("NEXT.TXT", "-lh0-", bytes_of("next"), bytes_of("next"));
    write_bytes(dir / "arc.lzh", fixture_archive({bad, next}));

    const RunResult e = run_hako({"e", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "\nDescomprime  : 'ARC.LZH'\nBAD.TXT CRC err\nNEXT.TXT Extraido\n");
    EXPECT_EQ(fs::file_size(dir / "BAD.TXT"), 10000u);
    EXPECT_EQ(read_file(dir / "NEXT.TXT"), "next");

    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "\nDescomprime  : 'ARC.LZH'\nBAD.TXT CRC err\nNEXT.TXT Correcto\n");

    const RunResult p = run_hako({"p", "arc", "BAD.TXT"}, {.cwd = dir.path()});
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(p.out.ends_with("\nCRC err\n")) << p.out.substr(p.out.size() - 40);
}

// A stored member whose data stop short: error 13 naming the archive, no partial file.
TEST(Extract, TruncatedStoredMemberIsError13) {
    TempDir dir;
    const FixtureMember first =
        coded_member("FIRST.TXT", "-lh0-", bytes_of("one"), bytes_of("one"));
    const Bytes content = sample_text(9000);
    const FixtureMember cut = coded_member("CUT.TXT", "-lh0-", content, content);
    Bytes archive = fixture_archive({first, cut}, false);
    archive.erase(archive.end() - 5000, archive.end());
    write_bytes(dir / "arc.lzh", archive);

    const RunResult r = run_hako({"e", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\nDescomprime  : 'ARC.LZH'\nFIRST.TXT Extraido\nCUT.TXT ");
    EXPECT_TRUE(r.err.ends_with("\nNo se puede leer el fichero : 'ARC.LZH'\n")) << r.err;
    EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"FIRST.TXT", "arc.lzh"}));
}

// A method hako does not read is named and skipped (not counted), and the run says so by its
// status. E decides it before the member's place: no directory is made, no question asked and no
// file touched for it, whether the questions are answered yes or -m answers them.
TEST(Extract, UnknownMethodIsSkippedAndTheRestExtracted) {
    TempDir dir;
    const FixtureMember before = coded_member("A.TXT", "-lh0-", bytes_of("a"), bytes_of("a"));
    const FixtureMember odd =
        coded_member("SUB\\ODD.TXT", "-lh2-", bytes_of("zzzz"), bytes_of("odd"));
    const FixtureMember old = coded_member("OLD.TXT", "-lh3-", bytes_of("zzz"), bytes_of("new"));
    const FixtureMember after = coded_member("B.TXT", "-lz4-", bytes_of("b"), bytes_of("b"));
    write_bytes(dir / "arc.lzh", fixture_archive({before, odd, old, after}));
    // Older than its member, so that replacing it would be asked about.
    write_file(dir / "OLD.TXT", "old file");
    set_mtime(dir / "OLD.TXT", 1990, 1, 1, 0, 0, 0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"e", "-x", "-c", "arc"}, {"e", "-x", "-m", "arc"}}) {
        SCOPED_TRACE(args[2]);
        const RunResult e = run_hako(args, {.cwd = dir.path(), .input = "yyyy"});
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out,
                  "\nDescomprime  : 'ARC.LZH'\nA.TXT Extraido\n"
                  "Fichero : 'SUB\\ODD.TXT' : metodo -lh2- no soportado\n"
                  "Fichero : 'OLD.TXT' : metodo -lh3- no soportado\nB.TXT Extraido\n");
        EXPECT_EQ(e.err, "\n");
        EXPECT_FALSE(fs::exists(dir / "SUB"));
        EXPECT_EQ(files_below(dir.path()),
                  (std::vector<std::string>{"A.TXT", "B.TXT", "OLD.TXT", "arc.lzh"}));
        EXPECT_EQ(read_file(dir / "OLD.TXT"), "old file");
        EXPECT_EQ(mtime_of(dir / "OLD.TXT"), 631152000);  // 1990-01-01 00:00:00 UTC
        fs::remove(dir / "A.TXT");
        fs::remove(dir / "B.TXT");
        fs::remove_all(dir / "SUB");
    }

    const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out,
              "\nDescomprime  : 'ARC.LZH'\nA.TXT Correcto\n"
              "Fichero : 'SUB\\ODD.TXT' : metodo -lh2- no soportado\n"
              "Fichero : 'OLD.TXT' : metodo -lh3- no soportado\nB.TXT Correcto\n");
}

}  // namespace
}  // namespace hako::test
