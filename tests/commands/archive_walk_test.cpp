// archive_walk_test.cpp -- every command that reads an archive walks it through the same headers:
// stored members that claim more than they hold, archives crafted so that a walk taken from
// stale buffer bytes would find other members, and every archive of the fuzz corpora.
#include <filesystem>
#include <set>
#include <sstream>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

const std::string HEAD = "\nDescomprime  : 'ARC.LZH'\n";

// The header of a stored member of `packed` bytes that claims `original` bytes with `crc`.
Bytes stored_header(const std::string& name, std::uint32_t packed, std::uint32_t original,
                    std::uint16_t crc) {
    FixtureMember m;
    m.name = name;
    m.packed.resize(packed);
    m.original_size = original;
    m.date = MEMBER_DATE;
    m.time = MEMBER_TIME;
    m.crc = crc;
    return fixture_header(m);
}

std::uint16_t crc_of(const Bytes& image, std::size_t from, std::size_t to) {
    return fixture_crc16(std::span(image).subspan(from, to - from));
}

void put_at(Bytes& image, std::size_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(at));
}

// Read with a 65,536-byte buffer, A.BIN (10,000 bytes stored, 70,000 claimed) would be copied past
// the buffer's end; the walk then taken from the old buffer bytes would find EVIL.TXT inside
// A.BIN's data, while the listing finds Z.BIN at 10,029. Every CRC is right for the bytes its
// member claims, so the copy that runs over reports no error. A.BIN is damaged: it holds only
// 10,000 bytes.
Bytes two_faced_archive() {
    Bytes image(70'030);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>('a' + i % 26);
    image.back() = 0;
    const std::size_t z_at = 10'029, z_data = z_at + 29, evil_at = 5'536, evil_data = evil_at + 32;
    const std::size_t end = 70'029;
    put_at(image, z_at,
           stored_header("Z.BIN", end - z_data, end - z_data, crc_of(image, z_data, end)));
    put_at(image, evil_at,
           stored_header("EVIL.TXT", 65'536 - evil_data, 65'536 - evil_data,
                         crc_of(image, evil_data, 65'536)));
    put_at(image, 0, stored_header("A.BIN", 10'000, 70'000, crc_of(image, 29, 29 + 70'000)));
    return image;
}

struct Walk {
    std::size_t counted = 0;                  // L's count of members
    std::size_t listed_with_directories = 0;  // V's, directory entries too
    std::vector<std::string> listed;          // V's full names but of directory entries
    std::vector<std::string> tested;          // T's names, in order
    int list_status = -1;
    int test_status = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// V writes each member's full name on a line of its own above the member's line. A directory
// entry is listed but not tested: it is left out.
std::vector<std::string> listed_names(const std::string& out, bool with_directories = false) {
    const std::vector<std::string> lines = lines_of(out);
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].starts_with("--------------  --------  --------")) ++i;
    for (++i; i + 1 < lines.size(); i += 2) {
        if (lines[i].starts_with("--------------  --------  -------- ------")) break;
        if (with_directories || lines[i + 1].compare(65, 5, "-lhd-") != 0)
            names.push_back(lines[i]);
    }
    return names;
}

// L's count: the first number of its totals line, or none for the no-members line.
std::size_t listed_count(const std::string& out) {
    const std::string rule = "\n--------------  --------  -------- ------\n";
    const auto at = out.rfind(rule);
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + rule.size()));
}

// T names each member it reaches: with its verdict, or in the notice of a method it does not
// read or of a header without a CRC.
std::vector<std::string> tested_names(const std::string& out) {
    std::vector<std::string> names;
    for (const std::string& line : lines_of(out)) {
        if (line.empty() || line.starts_with("Descomprime ")) continue;
        if (line.starts_with("Fichero : '")) {
            const std::string rest = line.substr(11);
            auto quote = rest.find("' : sin CRC");
            if (quote == std::string::npos) quote = rest.find("' : metodo ");
            names.push_back(rest.substr(0, quote));
        } else if (line.ends_with(" Correcto")) {
            names.push_back(line.substr(0, line.size() - 9));
        } else if (line.ends_with(" CRC err")) {
            names.push_back(line.substr(0, line.size() - 8));
        } else {
            names.push_back("unexpected line: " + line);
        }
    }
    return names;
}

Walk walk(const fs::path& dir, bool all_processors) {
    RunOptions options{.cwd = dir, .signal_after_ms = 20'000};
    if (!all_processors) options.processors = {0};
    Walk w;
    const RunResult l = run_hako({"l", "arc"}, options);
    const RunResult v = run_hako({"v", "arc"}, options);
    const RunResult t = run_hako({"t", "arc"}, options);
    w.counted = listed_count(l.out);
    w.listed_with_directories = listed_names(v.out, true).size();
    w.listed = listed_names(v.out);
    w.tested = tested_names(t.out);
    w.list_status = v.status;
    w.test_status = t.status;
    return w;
}

TEST(ArchiveWalk, AStoredMemberThatClaimsMoreThanItsDataIsDamagedAndTheWalkGoesOn) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", two_faced_archive());
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "all processors" : "one processor");
        const Walk w = walk(dir.path(), all);
        EXPECT_EQ(w.listed, (std::vector<std::string>{"A.BIN", "Z.BIN"}));
        EXPECT_EQ(w.tested, w.listed);
        EXPECT_EQ(w.test_status, 1);

        fs::remove_all(dir / "OUT");
        RunOptions options{.cwd = dir.path()};
        if (!all) options.processors = {0};
        const RunResult e = run_hako({"e", "arc", "out/", "-m"}, options);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out, HEAD + "OUT\\A.BIN CRC err\nOUT\\Z.BIN Extraido\n");
        EXPECT_EQ(e.err, "\n");
        EXPECT_EQ(files_below(dir / "OUT"), (std::vector<std::string>{"Z.BIN"}));
        const Bytes image = two_faced_archive();
        EXPECT_TRUE(read_bytes(dir / "OUT" / "Z.BIN") ==
                    Bytes(image.begin() + 10'058, image.begin() + 70'029));

        // P has written what A.BIN holds before it finds the rest missing.
        const RunResult p = run_hako({"p", "arc"}, options);
        EXPECT_EQ(p.status, 1);
        EXPECT_TRUE(p.out == HEAD + "===== A.BIN =====\n" +
                                 std::string(image.begin() + 29, image.begin() + 10'029) +
                                 "\nCRC err\n===== Z.BIN =====\n" +
                                 std::string(image.begin() + 10'058, image.begin() + 70'029) +
                                 "\n");
    }
}

// A member of 65,507 packed and 65,508 claimed bytes at the start: its header and data fill the
// first read exactly, and the byte claimed past them is the next header's first.
TEST(ArchiveWalk, AStoredMemberEndingAtTheFirstReadsEndLeavesTheNextOneFound) {
    TempDir dir;
    Bytes data(65'507, 'x');
    FixtureMember over = coded_member("OVER.BIN", "-lh0-", data, data);
    over.original_size = 65'508;
    over.name = "A.BIN";
    const FixtureMember next =
        coded_member("NEXT.TXT", "-lh0-", bytes_of("next"), bytes_of("next"));
    write_bytes(dir / "arc.lzh", fixture_archive({over, next}));
    for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "all processors" : "one processor");
        RunOptions options{.cwd = dir.path()};
        if (!all) options.processors = {0};
        const RunResult t = run_hako({"t", "arc"}, options);
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.out, HEAD + "A.BIN CRC err\nNEXT.TXT Correcto\n");
        EXPECT_EQ(t.err, "\n");
        fs::remove_all(dir / "OUT");
        const RunResult x = run_hako({"x", "arc", "out/", "-m"}, options);
        EXPECT_EQ(x.status, 1);
        EXPECT_EQ(x.out, HEAD + "OUT\\A.BIN CRC err\nOUT\\NEXT.TXT Extraido\n");
        EXPECT_EQ(files_below(dir / "OUT"), (std::vector<std::string>{"NEXT.TXT"}));
    }
}

// 20,000 members of 3 bytes in 640,000, each claiming every byte up to the end mark: copied for
// their claims, P's output would grow with the square of their count (6.4 GB). Each gives its 3
// bytes and a CRC error.
TEST(ArchiveWalk, ManyMembersClaimingTheRestOfTheArchiveGiveBoundedOutput) {
    TempDir dir;
    constexpr std::size_t COUNT = 20'000, SIZE = 32;
    Bytes image(COUNT * SIZE + 1, 0);
    for (std::size_t i = 0; i < COUNT; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%05zu", i);
        const std::size_t data = i * SIZE + 29;
        put_at(image, i * SIZE,
               stored_header(name, 3, static_cast<std::uint32_t>(image.size() - 1 - data), 0));
        put_at(image, data, bytes_of("abc"));
    }
    write_bytes(dir / "arc.lzh", image);
    const RunResult p = run_hako(
        {"p", "arc"}, {.cwd = dir.path(), .signal_after_ms = 20'000, .out_read_limit = 4'000'000});
    EXPECT_EQ(p.status, 1);
    std::string expected = HEAD;
    for (std::size_t i = 0; i < COUNT; ++i) {
        char member[64];
        std::snprintf(member, sizeof member, "===== %05zu =====\nabc\nCRC err\n", i);
        expected += member;
    }
    EXPECT_EQ(p.out.size(), expected.size());
    EXPECT_TRUE(p.out == expected);
}

// L, V (which lists the full names) and T find the same members in every archive of the
// fuzz corpora, taken whole and without the first byte (the layout byte of the tree target).
TEST(ArchiveWalk, ListAndTestAgreeOverEveryCorpusArchive) {
    TempDir dir;
    std::size_t walked = 0;
    for (const auto& corpus :
         fs::directory_iterator(fs::path(HAKO_SOURCE_DIR) / "tests/fuzz/corpus")) {
        for (const auto& entry : fs::directory_iterator(corpus.path())) {
            const Bytes bytes = read_bytes(entry.path());
            for (const std::size_t skip : {std::size_t{0}, std::size_t{1}}) {
                if (skip > bytes.size()) continue;
                SCOPED_TRACE(entry.path().string() + (skip ? " without its first byte" : ""));
                write_bytes(dir / "arc.lzh",
                            Bytes(bytes.begin() + static_cast<long>(skip), bytes.end()));
                for (const bool all : {true, false}) {
                    const Walk w = walk(dir.path(), all);
                    EXPECT_EQ(w.tested, w.listed) << (all ? "all processors" : "one processor");
                    EXPECT_EQ(w.counted, w.listed_with_directories);
                }
                ++walked;
            }
        }
    }
    EXPECT_GT(walked, 40u);
}

}  // namespace
}  // namespace hako::test
