// stub_test.cpp -- files made by `hako s` run on the emulated DOS: what the two stubs extract,
// print and refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "commands/make_sfx.h"
#include "sfx/dos_machine.h"
#include "sfx/sfx_files.h"
#include "sfx/stub_buffers.h"
#include "sfx/stub_images.h"
#include "support/fixture_archive.h"
#include "support/later_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t PSP = 0x0800;

FixtureMember member(const std::string& name, const Bytes& content, bool compress,
                     std::uint16_t date = 0x2C21, std::uint16_t time = 0x6123) {
    FixtureMember m;
    m.method = compress ? "-lh1-" : "-lh0-";
    m.name = name;
    m.packed = compress ? lh1_packed(content) : content;
    m.original_size = static_cast<std::uint32_t>(content.size());
    m.date = date;
    m.time = time;
    m.crc = fixture_crc16(content);
    return m;
}

// The part of a stored name after its last '\', as both stubs write it without the x switch.
std::string bare(const std::string& name) {
    return name.substr(name.find_last_of('\\') + 1);
}

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Text with repeats: plenty of matches, and over 32,455 symbols when long.
Bytes prose(std::size_t n, unsigned seed) {
    static const char* words[] = {"archivo ", "datos ",  "hako ",    "ventana ", "arbol ",
                                  "\r\n",     "codigo ", "simbolo ", "1990 ",    "DOS "};
    std::mt19937 gen(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[gen() % 10];
        b.insert(b.end(), w, w + std::strlen(w));
        if (gen() % 7 == 0) b.push_back(static_cast<std::uint8_t>(gen()));
    }
    b.resize(n);
    return b;
}

// The checksum of the header at `at`: its bytes behind the checksum byte, added modulo 256.
std::uint8_t header_sum(const Bytes& f, std::size_t at) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < f[at] && at + 2 + i < f.size(); ++i) sum += f[at + 2 + i];
    return sum;
}

class StubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("hako_sfx_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setup.folder = dir;
        setup.psp_segment = PSP;
    }
    void TearDown() override { fs::remove_all(dir); }

    void put(const std::string& name, const Bytes& bytes) {
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    Bytes get(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The self-extracting file that `hako s` makes from the members, in the work folder.
    SfxFile make(SfxForm form, const std::vector<FixtureMember>& members,
                 const std::string& text = "", const std::string& stem = "SFX") {
        return hako_sfx(work.path(), form, fixture_archive(members), text, stem);
    }

    // Copies the file into the DOS folder, as S named it or as `as`, and runs it there.
    DosResult run_file(const SfxFile& file, const std::string& as = "") {
        if (file.bytes.empty()) {
            DosResult none;
            none.fault = "hako s made no file";
            return none;
        }
        setup.program = as.empty() ? file.name : as;
        setup.buffers = stub_buffers(file, setup.psp_segment);
        put(setup.program, file.bytes);
        data_size = static_cast<std::uint32_t>(file.bytes.size() - file.data_at);
        form_run = file.form;
        return run_dos(setup);
    }
    DosResult run(SfxForm form, const std::vector<FixtureMember>& members,
                  const std::string& text = "", const std::string& stem = "SFX") {
        return run_file(make(form, members, text, stem));
    }

    // Where member i begins in a file whose data S copied from the members as they are (bare
    // names, methods the stubs know); checks that it did, so that a patch lands on that member.
    std::size_t member_at(const SfxFile& file, const std::vector<FixtureMember>& members,
                          std::size_t i) {
        const Bytes archive = fixture_archive(members);
        EXPECT_TRUE(file.bytes.size() == file.data_at + archive.size() &&
                    std::equal(archive.begin(), archive.end(), file.bytes.begin() + file.data_at))
            << file.name << " does not hold the archive as it was";
        std::size_t at = file.data_at;
        for (std::size_t j = 0; j < i; ++j)
            at += fixture_header(members[j]).size() + members[j].packed.size();
        return at;
    }

    // The work area stays within its limit, and stub A never writes over its archive data.
    void expect_bounds(const DosResult& r) {
        if (form_run == SfxForm::EXE_B) {
            const std::uint32_t work = (PSP + 0x83) * 16u;
            EXPECT_LT(r.highest_write, work + sfx::STUB_B_WORK_PARAGRAPHS * 16u);
        } else {
            const std::uint32_t paragraphs = (data_size + 1263 + 271) / 16;
            const std::uint32_t work = (PSP + paragraphs) * 16u;
            EXPECT_LT(r.highest_write, work + sfx::STUB_A_WORK_PARAGRAPHS * 16u);
            EXPECT_FALSE(r.wrote_between(PSP * 16u + 0x100 + 1263, work));
        }
        EXPECT_GE(r.lowest_write, PSP * 16u);
    }

    // Every member in its file with its date and time; `bare_names`: the stored directory part
    // is dropped (stub A, stub B without x).
    void expect_extracted(const DosResult& r, const std::vector<FixtureMember>& members,
                          const std::vector<Bytes>& contents, const std::string& prefix = "",
                          bool bare_names = false) {
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::string name = prefix + (bare_names ? bare(members[i].name) : members[i].name);
            std::replace(name.begin(), name.end(), '\\', '/');
            EXPECT_EQ(get(name), contents[i]) << name;
            const FileStamp s = r.stamps.count(name) ? r.stamps.at(name) : FileStamp{};
            EXPECT_EQ(s.date, members[i].date) << name;
            EXPECT_EQ(s.time, members[i].time) << name;
        }
        expect_bounds(r);
    }

    fs::path dir;  // the emulated DOS's drive C:
    TempDir work;  // where hako s runs
    DosSetup setup;
    std::uint32_t data_size = 0;
    SfxForm form_run = SfxForm::COM;
};

struct Contents {
    std::vector<FixtureMember> members;
    std::vector<Bytes> contents;
    void add(const std::string& name, const Bytes& content, bool compress) {
        members.push_back(member(name, content, compress));
        contents.push_back(content);
    }
};

// A mix across the window size, the input buffer and the model's first rebuild.
Contents mixed(bool large) {
    Contents c;
    c.add("LEEME.TXT", text_bytes("Hola, mundo.\r\nSegunda linea.\r\n"), false);
    // S drops the directory for stub A, rewriting the header; stub B drops it without x.
    c.add("SUB\\DENTRO.TXT", prose(700, 6), true);
    c.add("VACIO.DAT", {}, false);
    c.add("VACIO1.DAT", {}, true);
    c.add("UNO.BIN", {0x41}, true);
    c.add("AZAR.BIN", random_bytes(3000, 1), false);
    c.add("VENTANA.TXT", prose(4097, 2), true);
    c.add("ESPACIOS.TXT", Bytes(300, ' '), true);
    if (large) {
        c.add("BUFFER.TXT", prose(16384 * 2 + 5, 3), true);
        c.add("LARGO.TXT", prose(52000, 4), true);
        c.add("AZAR2.BIN", random_bytes(17000, 5), true);
        // Enough for S to choose stub A's EXE form.
        c.add("AZAR3.BIN", random_bytes(30000, 7), false);
    }
    return c;
}

TEST_F(StubTest, EachFormExtractsEveryMemberByteForByte) {
    for (SfxForm form : {SfxForm::COM, SfxForm::EXE_A, SfxForm::EXE_B}) {
        SCOPED_TRACE(static_cast<int>(form));
        const Contents c = mixed(form != SfxForm::COM);
        const DosResult r = run(form, c.members);
        expect_extracted(r, c.members, c.contents, "", true);
        EXPECT_NE(r.output.find("LEEME.TXT "), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / "SUB"));
        for (const auto& m : c.members) fs::remove(dir / bare(m.name));
    }
}

TEST_F(StubTest, StubAAsExeReadsDataBeyond64K) {
    Contents c;
    c.add("A.BIN", random_bytes(40000, 11), false);
    c.add("B.TXT", prose(50000, 12), true);
    c.add("C.BIN", random_bytes(30000, 13), true);
    const DosResult r = run(SfxForm::EXE_A, c.members);
    EXPECT_GT(data_size, 65536u);
    expect_extracted(r, c.members, c.contents);
}

TEST_F(StubTest, AFolderTreeThroughHakoAAndS) {
    // The way a user goes: hako a over a tree, then S without and with x. The dates, the
    // read-only attribute and the stored directory come from hako a's own headers.
    const fs::path tree = work / "arbol";
    fs::create_directories(tree / "sub");
    const Bytes words = prose(30000, 21), noise = random_bytes(3000, 22);
    const Bytes hello = text_bytes("hola\r\n");
    write_bytes(tree / "numeros.txt", words);
    write_bytes(tree / "sub" / "azar.bin", noise);
    write_bytes(tree / "sub" / "hola.txt", hello);
    set_mtime(tree / "numeros.txt", 2001, 2, 3, 4, 5, 6);
    set_mtime(tree / "sub" / "azar.bin", 2001, 2, 3, 4, 5, 6);
    set_mtime(tree / "sub" / "hola.txt", 1995, 6, 15, 10, 20, 30);
    fs::permissions(tree / "sub" / "hola.txt", fs::perms::owner_write, fs::perm_options::remove);
    const RunResult added = run_hako({"a", "../ARBOL", "-r"}, {.cwd = tree});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const Bytes archive = read_bytes(work / "ARBOL.LZH");

    DosResult ra = run_file(hako_sfx(work.path(), SfxForm::COM, archive, "", "ARBOL"));
    ASSERT_EQ(ra.fault, "") << ra.output;
    EXPECT_EQ(ra.status, 0) << ra.output;
    EXPECT_EQ(get("NUMEROS.TXT"), words);
    EXPECT_EQ(get("AZAR.BIN"), noise);
    EXPECT_EQ(get("HOLA.TXT"), hello);
    EXPECT_EQ(ra.stamps["HOLA.TXT"].date, dos_date(1995, 6, 15));
    EXPECT_EQ(ra.stamps["HOLA.TXT"].time, dos_time(10, 20, 30));
    EXPECT_EQ(ra.stamps["AZAR.BIN"].date, dos_date(2001, 2, 3));
    expect_bounds(ra);

    for (auto n : {"NUMEROS.TXT", "AZAR.BIN", "HOLA.TXT"}) fs::remove(dir / n);
    setup.command_tail = "-x -a";
    DosResult rb = run_file(hako_sfx(work.path(), SfxForm::EXE_B, archive, "", "ARBOL"));
    ASSERT_EQ(rb.fault, "") << rb.output;
    EXPECT_EQ(rb.status, 0) << rb.output;
    EXPECT_EQ(get("NUMEROS.TXT"), words);
    EXPECT_EQ(get("SUB/AZAR.BIN"), noise);
    EXPECT_EQ(get("SUB/HOLA.TXT"), hello);
    EXPECT_EQ(rb.stamps["SUB/HOLA.TXT"].time, dos_time(10, 20, 30));
    EXPECT_EQ(rb.stamps["SUB/HOLA.TXT"].attribute, 0x21);
    EXPECT_EQ(rb.stamps["NUMEROS.TXT"].attribute, 0x20);
    expect_bounds(rb);
}

TEST_F(StubTest, StubAFindsTheNextHeaderRightBehindACompressedMember) {
    // Small compressed members: the decoder has loaded bytes of the next header, which it must
    // give back.
    Contents c;
    for (int i = 0; i < 6; ++i)
        c.add("M" + std::to_string(i) + ".TXT", prose(static_cast<std::size_t>(1 + i * 37), i),
              true);
    expect_extracted(run(SfxForm::COM, c.members), c.members, c.contents);
}

TEST_F(StubTest, StubAChecksItsMemory) {
    Contents c;
    c.add("A.TXT", text_bytes("memoria"), false);
    const SfxFile file = make(SfxForm::COM, c.members);
    const std::uint16_t paragraphs =
        static_cast<std::uint16_t>((file.bytes.size() - file.data_at + 1263 + 271) / 16);
    setup.top_of_memory = static_cast<std::uint16_t>(PSP + paragraphs + 598);
    expect_extracted(run_file(file), c.members, c.contents);

    fs::remove(dir / "A.TXT");
    setup.top_of_memory -= 1;
    const DosResult r = run_file(file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("No RAM error\r\n"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir / "A.TXT"));
}

TEST_F(StubTest, TheLargestProgramThatSMakesRunsIn560KB) {
    // Stub, header, data and end mark make S's largest stub A file; with the prefix and the work
    // area it takes all of the 35,840 paragraphs that the maker allows for.
    const std::string content(commands::STUB_A_TOTAL_LIMIT - sfx::STUB_A_SIZE - 26, 'm');
    const FixtureMember m = stored_member("A", content);
    const SfxFile file = make(SfxForm::EXE_A, {m});
    ASSERT_EQ(file.bytes.size(), 32u + commands::STUB_A_TOTAL_LIMIT);
    setup.top_of_memory = static_cast<std::uint16_t>(PSP + 35840);
    const DosResult r = run_file(file);
    ASSERT_EQ(r.fault, "") << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(get("A"), text_bytes(content));
}

TEST_F(StubTest, StubBOutputDirectoryAndStoredPaths) {
    Contents c;
    c.add("SUB\\A.TXT", text_bytes("en un directorio"), true);
    c.add("B.TXT", text_bytes("arriba"), false);
    setup.command_tail = "-eOUT";
    DosResult r = run(SfxForm::EXE_B, c.members);
    ASSERT_EQ(r.fault, "");
    EXPECT_EQ(get("OUT/A.TXT"), c.contents[0]);
    EXPECT_EQ(get("OUT/B.TXT"), c.contents[1]);
    EXPECT_FALSE(fs::exists(dir / "OUT/SUB"));

    setup.command_tail = " /x -eDEST\\";
    setup.switch_char = '/';
    r = run(SfxForm::EXE_B, c.members);
    expect_extracted(r, c.members, c.contents, "DEST/");

    // A directory whose name's second byte is 0x5C, and a stored path through it.
    setup.command_tail = "-xe\x95\x5C";
    c.members[0] = member("\x8A\x5C\\A.TXT", c.contents[0], true);
    r = run(SfxForm::EXE_B, c.members);
    ASSERT_EQ(r.fault, "");
    EXPECT_EQ(get("\x95\x5C/\x8A\x5C/A.TXT"), c.contents[0]);
}

TEST_F(StubTest, StubBWithAStoredRootPathKeepsOnlyTheDrive) {
    // S leaves such a member out; a file from elsewhere may hold one, so the name of a member S
    // took is given its leading '\\' in the file (the checksum made to fit again).
    Contents c;
    c.add("_RAIZ\\A.TXT", text_bytes("desde la raiz"), false);
    SfxFile file = make(SfxForm::EXE_B, c.members);
    const std::size_t at = member_at(file, c.members, 0);
    file.bytes[at + 22] = '\\';
    file.bytes[at + 1] = header_sum(file.bytes, at);
    setup.command_tail = "-x -eC:OUT";
    const DosResult r = run_file(file);
    ASSERT_EQ(r.fault, "");
    EXPECT_EQ(get("RAIZ/A.TXT"), c.contents[0]);
    EXPECT_NE(r.output.find("C:\\RAIZ\\A.TXT "), std::string::npos) << r.output;
}

TEST_F(StubTest, StubBFindsItsOwnFile) {
    Contents c;
    c.add("A.TXT", text_bytes("encontrado"), false);
    struct Case {
        const char* what;
        std::uint8_t dos;
        std::uint16_t count;
        std::string pre3;
        int status;
    } cases[] = {
        {"DOS 3, renamed: the environment's path", 3, 1, "", 0},
        {"DOS 3, count not 1: the name field", 3, 2, "", 0},
        {"DOS 2: the name near the top of memory", 2, 1, "C:\\NUEVO.EXE", 0},
        {"DOS 2, that name missing: the name field", 2, 1, "C:\\NADA.EXE", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        setup.dos_major = k.dos;
        setup.env_count = k.count;
        setup.pre3_name = k.pre3;
        setup.program = k.count == 1 && k.pre3.empty() ? "OTRO.EXE" : "NUEVO.EXE";
        // S fills the name field from the archive's stem; it names a file that exists only in
        // the fall-back cases.
        const std::string stem = (k.count != 1 || k.pre3 == "C:\\NADA.EXE") ? "NUEVO" : "X";
        const DosResult r = run_file(make(SfxForm::EXE_B, c.members, "", stem), setup.program);
        expect_extracted(r, c.members, c.contents);
        fs::remove(dir / "A.TXT");
    }
    // Nothing found: the cannot-open text with the name field, status 1.
    setup.dos_major = 3;
    setup.env_count = 2;
    const DosResult r = run_file(make(SfxForm::EXE_B, c.members, "", "FALTA"), setup.program);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("No abro : FALTA.EXE\r\n"), std::string::npos) << r.output;
}

TEST_F(StubTest, ExistingFilesAreAskedAbout) {
    for (SfxForm form : {SfxForm::COM, SfxForm::EXE_B}) {
        SCOPED_TRACE(static_cast<int>(form));
        Contents c;
        c.add("A.TXT", text_bytes("nuevo A"), true);
        c.add("B.TXT", text_bytes("nuevo B"), false);
        c.add("C.TXT", text_bytes("nuevo C"), false);
        put("A.TXT", text_bytes("viejo A"));
        put("B.TXT", text_bytes("viejo B"));
        setup.keys = "xnY";  // a key that is neither is ignored
        const DosResult r = run(form, c.members);
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(get("A.TXT"), text_bytes("viejo A"));
        EXPECT_EQ(get("B.TXT"), text_bytes("nuevo B"));
        EXPECT_EQ(get("C.TXT"), text_bytes("nuevo C"));
        EXPECT_NE(r.output.find("A.TXT ya existe. Y/N? N \r\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("B.TXT ya existe. Y/N? Y .\r\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.keys_read, 3u);
        for (auto n : {"A.TXT", "B.TXT", "C.TXT"}) fs::remove(dir / n);
    }
}

TEST_F(StubTest, AConsoleMemberIsShownAndNAnswerStops) {
    for (SfxForm form : {SfxForm::COM, SfxForm::EXE_B}) {
        SCOPED_TRACE(static_cast<int>(form));
        Contents c;
        c.add("!", text_bytes("Lea esto primero.\r\n"), true);
        c.add("A.TXT", text_bytes("nunca"), false);
        setup.keys = "n";
        DosResult r = run(form, c.members);
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.output.find("Lea esto primero.\r\n Y/N? N "), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(dir / "A.TXT"));
        EXPECT_FALSE(fs::exists(dir / "!"));

        setup.keys = "y";
        r = run(form, c.members);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(get("A.TXT"), text_bytes("nunca"));
        fs::remove(dir / "A.TXT");
    }
}

TEST_F(StubTest, FailuresStopWithStatusOne) {
    const FixtureMember good = member("BIEN.TXT", text_bytes("primero"), false);
    const FixtureMember mal = member("MAL.TXT", prose(5000, 1), true);
    const FixtureMember raro = member("RARO.TXT", text_bytes("x"), false);
    FixtureMember bad_method = raro;
    bad_method.method = "-lz5-";
    FixtureMember no_crc = member("SINCRC.TXT", text_bytes("sin comprobar"), false);
    no_crc.with_crc = false;
    no_crc.crc = 0;

    // S leaves a -lz5- member out, so a file with one inside is made from a stored member whose
    // header is then rewritten in place (same length).
    const SfxFile skipped = make(SfxForm::COM, {good, bad_method});
    EXPECT_NE(skipped.out.find("Extracting 'RARO.TXT' (not supported) skipped.\n"),
              std::string::npos)
        << skipped.out;
    member_at(skipped, {good}, 0);

    // S copies what it takes as it is; the damage is done to the file it wrote.
    using Patch = std::function<void(Bytes&, std::size_t)>;
    struct Case {
        const char* what;
        std::vector<FixtureMember> members;
        Patch patch;  // given the file and where its second member begins
        const char* text;
    } cases[] = {
        {"CRC mismatch",
         {good, mal},
         [&](Bytes& f, std::size_t at) { f[at + fixture_header(mal).size() + 100] ^= 0x10; },
         "CRC error\r\n"},
        {"unknown method",
         {good, raro},
         [&](Bytes& f, std::size_t at) {
             const Bytes h = fixture_header(bad_method);
             std::copy(h.begin(), h.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
         },
         "Cabec. error\r\n"},
        {"checksum",
         {good, member("SUMA.TXT", text_bytes("y"), false)},
         [](Bytes& f, std::size_t at) { f[at + 1] ^= 1; },
         "Cabec. error\r\n"},
        // A name length beyond the header's size, with a checksum that fits: the name's end
        // would lie outside the header buffer.
        {"name longer than the header",
         {good, member("NOMBRE.TXT", text_bytes("z"), false)},
         [](Bytes& f, std::size_t at) {
             f[at + 21] = 0xF0;
             f[at + 1] = header_sum(f, at);
         },
         "Cabec. error\r\n"},
    };
    for (SfxForm form : {SfxForm::COM, SfxForm::EXE_B}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (form == SfxForm::COM ? " A" : " B"));
            SfxFile file = make(form, k.members);
            k.patch(file.bytes, member_at(file, k.members, 1));
            const DosResult r = run_file(file);
            ASSERT_EQ(r.fault, "") << r.output;
            EXPECT_EQ(r.status, 1);
            const std::string expect = k.text;
            ASSERT_GE(r.output.size(), expect.size()) << r.output;
            EXPECT_EQ(r.output.substr(r.output.size() - expect.size()), expect) << r.output;
            EXPECT_EQ(get("BIEN.TXT"), text_bytes("primero"));
            EXPECT_FALSE(fs::exists(dir / "MAL.TXT"));
            expect_bounds(r);
            fs::remove(dir / "BIEN.TXT");
        }
        // No CRC field: extracted without a check.
        const DosResult r = run(form, {no_crc});
        EXPECT_EQ(r.status, 0) << r.fault << r.output;
        EXPECT_EQ(get("SINCRC.TXT"), text_bytes("sin comprobar"));
        fs::remove(dir / "SINCRC.TXT");
    }
}

// S takes a member whose header fills the stub's buffer and leaves out one a byte longer, as a
// later writer's level-0 header with an extension area or a long name can be: stub A takes a
// size byte of 34, stub B one of 147.
TEST_F(StubTest, SLeavesOutHeadersLongerThanTheStubsBuffer) {
    const struct {
        SfxForm form;
        std::size_t largest;
    } cases[] = {{SfxForm::COM, 34}, {SfxForm::EXE_B, 147}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.largest);
        LaterMember fits = later_member(0, "CABE.TXT", "cabe");
        fits.level0_area = LaterBytes(k.largest - 22 - 8, 0);
        LaterMember over = later_member(0, "LARGO.TXT", "largo");
        over.level0_area = LaterBytes(k.largest + 1 - 22 - 9, 0);
        const SfxFile file = hako_sfx(work.path(), k.form, later_archive({fits, over}));
        EXPECT_NE(file.out.find("Extracting 'CABE.TXT' \n"), std::string::npos) << file.out;
        EXPECT_NE(file.out.find("Extracting 'LARGO.TXT' (not supported) skipped.\n"),
                  std::string::npos)
            << file.out;
        const DosResult r = run_file(file);
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(get("CABE.TXT"), text_bytes("cabe"));
        EXPECT_FALSE(fs::exists(dir / "LARGO.TXT"));
        expect_bounds(r);
        fs::remove(dir / "CABE.TXT");
    }
}

TEST_F(StubTest, AFullDiskDeletesThePartialFile) {
    for (SfxForm form : {SfxForm::COM, SfxForm::EXE_B}) {
        SCOPED_TRACE(static_cast<int>(form));
        Contents c;
        c.add("A.TXT", text_bytes("cabe"), false);
        c.add("GRANDE.TXT", prose(10000, 3), true);
        setup.disk_space = 6000;
        const DosResult r = run(form, c.members);
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Disco error\r\n"), std::string::npos) << r.output;
        EXPECT_EQ(get("A.TXT"), text_bytes("cabe"));
        EXPECT_FALSE(fs::exists(dir / "GRANDE.TXT"));
        fs::remove(dir / "A.TXT");
    }
}

TEST_F(StubTest, StubBSetsAttributesWithA) {
    FixtureMember m = member("LECTURA.TXT", text_bytes("solo lectura"), false);
    m.attribute = 0x21;
    DosResult r = run(SfxForm::EXE_B, {m});
    EXPECT_FALSE(r.stamps["LECTURA.TXT"].attribute.has_value());
    fs::remove(dir / "LECTURA.TXT");
    setup.command_tail = "-a";
    r = run(SfxForm::EXE_B, {m});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.stamps["LECTURA.TXT"].attribute, 0x21);
}

TEST_F(StubTest, AutoRunOnlyWhenThePlainWordEqualsTheText) {
    Contents c;
    c.add("EJECUTAR.BAT", text_bytes("@echo instalado\r\n"), false);
    c.add("A.TXT", text_bytes("datos"), false);
    struct Case {
        const char* tail;
        const char* text;
        bool runs;
    } cases[] = {
        {"-eOUT clave", "clave", true}, {"clave2", "clave", false}, {"", "clave", false},
        {"otra clave", "clave", true},  {"x", "", false},           {"clav", "clave", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.tail) + " / " + k.text);
        setup.command_tail = k.tail;
        const DosResult r = run(SfxForm::EXE_B, c.members, k.text);
        ASSERT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0);
        // The auto-run member goes to the current directory, whatever 'e' says.
        EXPECT_EQ(get("EJECUTAR.BAT"), c.contents[0]);
        ASSERT_EQ(r.auto_runs.size(), k.runs ? 1u : 0u);
        if (k.runs) {
            EXPECT_EQ(r.auto_runs[0].command, std::string("\x08") + "EJECUTAR");
            EXPECT_EQ(r.auto_runs[0].block_paragraphs, 0x4C);
        }
        fs::remove_all(dir / "OUT");
        fs::remove(dir / "A.TXT");
        fs::remove(dir / "EJECUTAR.BAT");
    }
}

TEST_F(StubTest, StubBReadsTheEndOfALongCommandLine) {
    // DOS saves the caller's registers on the caller's stack at every call, and the stub calls
    // DOS (its banner, the switch character) before it reads the line: a line of a hundred
    // characters or more must still mean what its short form means.
    Contents c;
    c.add("SUB\\A.TXT", prose(3000, 8), true);
    c.add("B.TXT", text_bytes("arriba"), false);
    c.add("EJECUTAR.BAT", text_bytes("@echo listo\r\n"), false);
    c.members[1].attribute = 0x21;
    const SfxFile file = make(SfxForm::EXE_B, c.members, "clave");
    const std::string blanks(100, ' ');
    struct Case {
        std::string short_tail, long_tail;
        const char* a_at;  // where SUB\A.TXT lands
        bool runs;
    } cases[] = {
        {"-x -eOUT", blanks + "    -x -eOUT", "OUT/SUB/A.TXT", false},
        {"clave -eOUT", "-eOUT" + blanks + "\t\t clave", "OUT/A.TXT", true},
        {"clave -a -x", "clave" + blanks + "\t -a -x", "SUB/A.TXT", true},
        // The longest tail DOS passes, 126 characters, its last word up to the CR.
        {"clave -a -xeC:DE", "clave" + std::string(110, '\t') + " -a -xeC:DE", "DE/SUB/A.TXT",
         true},
    };
    // What a run left: each file with its size, CRC and the attribute set on it; the console.
    struct Restored {
        std::string files, output;
        std::size_t auto_runs = 0;
    };
    auto restore = [&](const std::string& tail) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        setup.command_tail = tail;
        const DosResult r = run_file(file);
        EXPECT_EQ(r.fault, "") << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        Restored got{"", r.output, r.auto_runs.size()};
        std::map<std::string, std::string> listed;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string key = fs::relative(e.path(), dir).generic_string();
            if (!e.is_regular_file() || key == file.name) continue;
            const Bytes held = get(key);
            std::string& line = listed[key];
            line =
                std::to_string(held.size()) + " bytes, CRC " + std::to_string(fixture_crc16(held));
            if (r.stamps.count(key) && r.stamps.at(key).attribute)
                line += ", attribute " + std::to_string(*r.stamps.at(key).attribute);
        }
        for (const auto& [key, line] : listed) got.files += key + ": " + line + "\n";
        return got;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.short_tail + ", at length " + std::to_string(k.long_tail.size()));
        ASSERT_LE(k.long_tail.size(), 126u);
        ASSERT_GE(k.long_tail.size(), 110u);
        const Restored short_run = restore(k.short_tail);
        EXPECT_EQ(get(k.a_at), c.contents[0]) << k.a_at;
        EXPECT_EQ(short_run.auto_runs, k.runs ? 1u : 0u);
        const Restored long_run = restore(k.long_tail);
        EXPECT_EQ(long_run.files, short_run.files);
        EXPECT_EQ(long_run.output, short_run.output);
        EXPECT_EQ(long_run.auto_runs, short_run.auto_runs);
    }
}

TEST_F(StubTest, StubBReadsEveryCharacterOfTailsUpToTheLongest) {
    // Tails of 120 to 126 characters (the most DOS passes) whose last word runs up to the CR:
    // a character lost at the end changes the folder, or the plain word that starts the run.
    Contents c;
    c.add("SUB\\A.TXT", prose(300, 8), true);
    c.add("EJECUTAR.BAT", text_bytes("@echo listo\r\n"), false);
    const SfxFile file = make(SfxForm::EXE_B, c.members, "clave");
    for (std::size_t length = 120; length <= 126; ++length) {
        struct Case {
            std::string start, end;
            const char* a_at;
            std::size_t auto_runs;
        } cases[] = {
            {"-x", "clave", "SUB/A.TXT", 1},
            {"clave", "-xeOUTZ", "OUTZ/SUB/A.TXT", 1},
            {"-x", "clavee", "SUB/A.TXT", 0},
        };
        for (const Case& k : cases) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            setup.command_tail =
                k.start + std::string(length - k.start.size() - k.end.size(), ' ') + k.end;
            SCOPED_TRACE(setup.command_tail);
            ASSERT_EQ(setup.command_tail.size(), length);
            const DosResult r = run_file(file);
            EXPECT_EQ(r.fault, "") << r.output;
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(get(k.a_at), c.contents[0]) << k.a_at;
            EXPECT_EQ(r.auto_runs.size(), k.auto_runs);
        }
    }
}

TEST_F(StubTest, OverlongInputWritesNothingBeyondItsBuffers) {
    // Headers longer than the buffers, a 126-character plain word, an 'e' directory that fills
    // the output path with the member's name.
    FixtureMember long_a = member(std::string(14, 'N'), text_bytes("x"), false);
    long_a.with_crc = false;
    // S refuses a bare name longer than stub A's buffer holds...
    write_bytes(work / "LARGO.LZH", fixture_archive({long_a}));
    const RunResult refused = run_hako({"s", "LARGO.LZH"}, {.cwd = work.path()});
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(refused.out.find("Extracting 'NNNNNNNNNNNNNN' (not supported) skipped.\n"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(fs::exists(work / "LARGO.COM"));
    // ...so its header goes in place of a 12-character name's, which with its CRC is as long.
    const FixtureMember twelve = member(std::string(12, 'N'), text_bytes("x"), false);
    SfxFile file_a = make(SfxForm::COM, {twelve});
    const Bytes header_a = fixture_header(long_a);
    ASSERT_EQ(header_a.size(), fixture_header(twelve).size());
    std::copy(header_a.begin(), header_a.end(),
              file_a.bytes.begin() + static_cast<std::ptrdiff_t>(member_at(file_a, {twelve}, 0)));
    const DosResult ra = run_file(file_a);
    EXPECT_EQ(ra.fault, "");
    EXPECT_EQ(ra.status, 1);
    expect_bounds(ra);

    // S copies a header as it reads it; a header size the buffer cannot hold with the name's
    // zero is written over the one it copied.
    const FixtureMember long_b = member(std::string(76, 'N'), text_bytes("x"), false);
    SfxFile file_b = make(SfxForm::EXE_B, {long_b});
    file_b.bytes[member_at(file_b, {long_b}, 0)] = 148;
    const DosResult rb = run_file(file_b);
    EXPECT_EQ(rb.status, 1);
    expect_bounds(rb);

    // S refuses a text longer than stub B's buffer; such a text is put behind the stub of a
    // file made without one (its header declares only the stub, so the data may move).
    const std::vector<FixtureMember> one = {member("A.TXT", text_bytes("a"), false)};
    SfxFile file_w = make(SfxForm::EXE_B, one);
    fs::remove(work / "SFX.EXE");
    const RunResult too_long =
        run_hako({"s", "SFX.LZH", "-x", "-k" + std::string(200, 'P')}, {.cwd = work.path()});
    EXPECT_EQ(too_long.status, 2);
    EXPECT_FALSE(fs::exists(work / "SFX.EXE"));
    ASSERT_EQ(file_w.bytes.at(sfx::STUB_B_TEXT_OFFSET), 0);
    file_w.bytes.insert(file_w.bytes.begin() + sfx::STUB_B_TEXT_OFFSET, 200, 'P');
    setup.command_tail = std::string(126, 'P');
    const DosResult rw = run_file(file_w);
    EXPECT_EQ(rw.status, 0);
    EXPECT_EQ(get("A.TXT"), text_bytes("a"));
    EXPECT_TRUE(rw.auto_runs.empty());
    expect_bounds(rw);

    setup.command_tail = "-e" + std::string(120, 'D');
    const DosResult rd = run(SfxForm::EXE_B, {member("LARGO.TXT", text_bytes("a"), false)});
    EXPECT_EQ(rd.status, 1);
    EXPECT_NE(rd.output.find("Cabec. error"), std::string::npos);
    expect_bounds(rd);
}

}  // namespace
}  // namespace hako::test

namespace hako::test {
namespace {

TEST_F(StubTest, MutatedFilesWriteOnlyIntoTheirBuffers) {
    // Self-extracting files with damaged headers (their checksums mostly made to fit again, so
    // that the fields behind them are used), damaged data and cut ends, run with the watch on
    // every buffer of the stub: a write outside the buffer it belongs to stops the run.
    Contents a, b;
    a.add("LEEME.TXT", text_bytes("Hola.\r\n"), false);
    a.add("SUB\\DENTRO.TXT", prose(1200, 1), true);
    a.add("UNO.BIN", {0x41}, true);
    a.add("AZAR.BIN", random_bytes(300, 2), true);
    b.add("SUB\\A.TXT", prose(1000, 3), true);
    b.add("RAIZ\\B.TXT", text_bytes("raiz"), false);
    b.add("EJECUTAR.BAT", text_bytes("@echo hola\r\n"), false);
    b.add("C.TXT", random_bytes(300, 4), true);
    const SfxFile files[] = {make(SfxForm::COM, a.members),
                             make(SfxForm::EXE_B, b.members, "clave")};
    const std::string tails[] = {"", "-x", "-x -eOUT", "-a -x -eC:D\\",
                                 "clave -e" + std::string(100, 'D')};
    ASSERT_FALSE(files[0].bytes.empty() || files[1].bytes.empty());

    // The prefix ends on a 4 KB boundary: the stack then lies on another page than the code,
    // and the emulator's code cache is not searched at every push.
    setup.psp_segment = 0x07F0;
    std::mt19937 gen(2026);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
    const int runs = 300;
    for (int run = 0; run < runs; ++run) {
        SfxFile file = files[run % 2];
        Bytes& f = file.bytes;
        std::vector<std::size_t> headers;
        for (std::size_t at = file.data_at; at < f.size() && f[at] != 0;) {
            headers.push_back(at);
            at += 2u + f[at] + (f[at + 7] | f[at + 8] << 8 | f[at + 9] << 16 | f[at + 10] << 24);
        }
        std::string what;
        for (std::size_t m = 1 + pick(3); m > 0; --m) {
            const std::size_t at = headers[pick(headers.size())];
            switch (pick(4)) {
                case 0:
                case 1: {  // a header byte, often one that limits the name or the header
                    const std::size_t field = pick(3) == 0   ? 0
                                              : pick(3) == 0 ? 21
                                                             : pick(f[at] + 2u);
                    const std::uint8_t values[] = {0,
                                                   1,
                                                   0xFF,
                                                   0x7F,
                                                   0x80,
                                                   0x93,
                                                   static_cast<std::uint8_t>(f[at] - 20 + pick(4)),
                                                   static_cast<std::uint8_t>(gen())};
                    f[at + field] = values[pick(8)];
                    if (pick(5) != 0) f[at + 1] = header_sum(f, at);
                    what += " header byte " + std::to_string(field) + " of the member at " +
                            std::to_string(at) + ";";
                    break;
                }
                case 2:  // a data byte
                    f[file.data_at + pick(f.size() - file.data_at)] ^=
                        static_cast<std::uint8_t>(1 + pick(255));
                    what += " a data byte;";
                    break;
                default:  // the end cut off
                    f.resize(file.data_at + pick(f.size() - file.data_at));
                    what += " cut;";
                    headers = {file.data_at};
                    if (f.size() <= file.data_at) f.push_back(0);
                    break;
            }
        }
        fs::remove_all(dir);
        fs::create_directories(dir);
        setup.command_tail = file.form == SfxForm::EXE_B ? tails[pick(5)] : "";
        setup.keys = std::string(64, 'y');
        setup.disk_space = 6 * 1024;
        setup.instruction_limit = 3'000'000;
        const DosResult r = run_file(file);
        const bool expected = r.fault.empty() ||
                              r.fault == "the program asked for a key beyond those given" ||
                              r.fault == "instruction limit reached";
        ASSERT_TRUE(expected) << "run " << run << " (" << file.name << ", '" << setup.command_tail
                              << "'):" << what << "\n"
                              << r.fault;
    }
}

}  // namespace
}  // namespace hako::test
