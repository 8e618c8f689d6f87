// dosbox_test.cpp -- self-extracting files made by `hako s`, run under a real DOS: DOSBox,
// headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "commands/make_sfx.h"
#include "sfx/sfx_files.h"
#include "sfx/stub_images.h"
#include "sfx/stub_inputs.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const char* const DOSBOX = "/usr/bin/dosbox";

FixtureMember packed_member(const std::string& name, const Bytes& content) {
    FixtureMember m;
    m.method = "-lh1-";
    m.name = name;
    m.packed = lh1_packed(content);
    m.original_size = static_cast<std::uint32_t>(content.size());
    m.date = 0x2C21;
    m.time = 0x6000;
    m.crc = fixture_crc16(content);
    return m;
}

Bytes sample(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b;
    const char* words[] = {"uno ", "dos ", "tres ", "cuatro ", "\r\n"};
    while (b.size() < n) {
        const char* w = words[gen() % 5];
        b.insert(b.end(), w, w + std::strlen(w));
        if (gen() % 3 == 0) b.push_back(static_cast<std::uint8_t>(gen()));
    }
    b.resize(n);
    return b;
}

class DosboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(DOSBOX)) GTEST_SKIP() << "dosbox is not installed";
        dir = fs::temp_directory_path() /
              ("hako_dosbox_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "c");
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Makes the file with `hako s` in the work folder and copies it to drive C:.
    void put(SfxForm form, const std::string& stem, const std::vector<FixtureMember>& members) {
        const SfxFile file = hako_sfx(work.path(), form, fixture_archive(members), "", stem);
        write_bytes(dir / "c" / file.name, file.bytes);
    }
    Bytes get(const std::string& name) {
        std::ifstream in(dir / "c" / name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Runs `command` in DOSBox with its output in OUT.TXT; returns the errorlevel, or -1.
    // `before` holds batch lines run first.
    int run(const std::string& command, const std::string& before = "") {
        std::ofstream bat(dir / "c" / "RUN.BAT");
        bat << "@ECHO OFF\r\n"
            << before << command << " > OUT.TXT\r\n"
            << "IF ERRORLEVEL 3 GOTO E3\r\nIF ERRORLEVEL 2 GOTO E2\r\n"
            << "IF ERRORLEVEL 1 GOTO E1\r\nECHO 0 > RC.TXT\r\nGOTO END\r\n"
            << ":E1\r\nECHO 1 > RC.TXT\r\nGOTO END\r\n:E2\r\nECHO 2 > RC.TXT\r\nGOTO END\r\n"
            << ":E3\r\nECHO 3 > RC.TXT\r\n:END\r\n";
        bat.close();
        std::ofstream conf(dir / "dosbox.conf");
        conf << "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=16\n[cpu]\ncore=normal\n"
             << "cycles=max\n[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
             << "[autoexec]\nmount c \"" << (dir / "c").string() << "\"\nc:\ncall RUN.BAT\nexit\n";
        conf.close();
        const std::string cmd = "cd '" + dir.string() +
                                "' && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 " +
                                DOSBOX + " -conf dosbox.conf > dosbox.log 2>&1";
        if (std::system(cmd.c_str()) != 0) return -1;
        const Bytes rc = get("RC.TXT");
        return rc.empty() ? -1 : rc[0] - '0';
    }

    fs::path dir;
    TempDir work;  // where hako s runs
};

TEST_F(DosboxTest, AllThreeFormsExtractByteIdenticalFiles) {
    const Bytes big1 = sample(40000, 1), big2 = sample(30000, 2), small = sample(500, 3);
    std::vector<FixtureMember> flat = {packed_member("UNO.TXT", big1),
                                       stored_member("DOS.TXT", std::string(70000, 'd')),
                                       packed_member("TRES.TXT", big2)};
    put(SfxForm::EXE_A, "A", flat);
    ASSERT_GT(fs::file_size(dir / "c" / "A.EXE"), 65536u);
    ASSERT_EQ(run("A.EXE"), 0) << get("OUT.TXT").size();
    EXPECT_EQ(get("UNO.TXT"), big1);
    EXPECT_EQ(get("TRES.TXT"), big2);
    EXPECT_EQ(get("DOS.TXT"), Bytes(70000, 'd'));

    std::vector<FixtureMember> one = {packed_member("CUATRO.TXT", small)};
    put(SfxForm::COM, "C", one);
    ASSERT_EQ(run("C.COM"), 0);
    EXPECT_EQ(get("CUATRO.TXT"), small);

    std::vector<FixtureMember> tree = {packed_member("SUB\\CINCO.TXT", big1),
                                       packed_member("SEIS.TXT", small)};
    put(SfxForm::EXE_B, "B", tree);
    ASSERT_EQ(run("B.EXE -eDEST"), 0);
    EXPECT_EQ(get("DEST/CINCO.TXT"), big1);
    EXPECT_EQ(get("DEST/SEIS.TXT"), small);
    // Both switches: the stored directory made inside the 'e' one.
    ASSERT_EQ(run("B.EXE -x -eOUT"), 0);
    EXPECT_EQ(get("OUT/SUB/CINCO.TXT"), big1);
    EXPECT_EQ(get("OUT/SEIS.TXT"), small);
}

TEST_F(DosboxTest, StubBReadsTheEndOfTheLongestCommandLines) {
    // DOS leaves the program's start address on its first stack, and its calls while the stub
    // prints its banner use that stack too; the last word of a line of 120 to 126 characters
    // (with the blank behind the program's name) must survive both, up to its last character.
    const Bytes small = sample(500, 5);
    put(SfxForm::EXE_B, "B", {packed_member("SUB\\SIETE.TXT", small)});
    std::string before;
    std::string last;
    for (int length = 120; length <= 126; ++length) {
        const std::string folder = "OUT" + std::to_string(length);
        const std::string tail = std::string(length - 1 - 3 - folder.size(), ' ') + "-xe" + folder;
        ASSERT_EQ(tail.size() + 1, static_cast<std::size_t>(length));
        if (!last.empty())
            before += last + " > " + std::to_string(length - 1) + ".TXT\r\n" +
                      "IF ERRORLEVEL 1 MD FAILED" + std::to_string(length - 1) + "\r\n";
        last = "B.EXE " + tail;
    }
    const int status = run(last, before);
    const Bytes out = get("OUT.TXT");
    ASSERT_EQ(status, 0) << std::string(out.begin(), out.end());
    for (int length = 120; length <= 126; ++length) {
        EXPECT_EQ(get("OUT" + std::to_string(length) + "/SUB/SIETE.TXT"), small) << length;
        EXPECT_FALSE(fs::exists(dir / "c" / ("FAILED" + std::to_string(length)))) << length;
    }
}

TEST_F(DosboxTest, LargeRealFilesPassTheModelsRebuilds) {
    // Programs and texts that every Debian machine has, each long enough for the model to
    // rebuild: the start of bash fits the COM form, the rest need the EXE forms.
    const Bytes bash_start = real_files({"/usr/bin/bash"}, 120000);
    const Bytes bash = real_files({"/usr/bin/bash"}, std::size_t(1) << 20);
    const Bytes licenses = real_files(license_files(), 475000);
    if (bash.empty() || licenses.empty()) GTEST_SKIP() << "no /usr/bin/bash or licenses";

    put(SfxForm::COM, "C", {packed_member("BASH.BIN", bash_start)});
    ASSERT_EQ(run("C.COM"), 0);
    EXPECT_EQ(get("BASH.BIN"), bash_start);

    put(SfxForm::EXE_A, "A",
        {packed_member("LICENSES.TXT", licenses), packed_member("BASH2.BIN", bash_start)});
    ASSERT_EQ(run("A.EXE"), 0);
    EXPECT_EQ(get("LICENSES.TXT"), licenses);
    EXPECT_EQ(get("BASH2.BIN"), bash_start);

    put(SfxForm::EXE_B, "B",
        {packed_member("BASH.BIN", bash), packed_member("LICENSES.TXT", licenses)});
    ASSERT_EQ(run("B.EXE -eOUT"), 0);
    EXPECT_EQ(get("OUT/BASH.BIN"), bash);
    EXPECT_EQ(get("OUT/LICENSES.TXT"), licenses);
}

TEST_F(DosboxTest, StubAUpToTheMemoryLimitAndStubBBeyond) {
    // The largest stub A file that S makes unpacks; one byte more and S refuses, while the same
    // archive with -x gives stub B, which reads its members from its file.
    const std::size_t fits = commands::STUB_A_TOTAL_LIMIT - sfx::STUB_A_SIZE - 26;
    const std::string content(fits, 'm');
    put(SfxForm::EXE_A, "A", {stored_member("A", content)});
    ASSERT_EQ(fs::file_size(dir / "c" / "A.EXE"), 32u + commands::STUB_A_TOTAL_LIMIT);
    ASSERT_EQ(run("A.EXE"), 0);
    EXPECT_EQ(get("A"), Bytes(content.begin(), content.end()));
    fs::remove(dir / "c" / "A");

    const std::string more(fits + 1, 'n');
    write_bytes(work / "B.LZH", fixture_archive({stored_member("A", more)}));
    const RunResult refused = run_hako({"s", "B.LZH"}, {.cwd = work.path()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("use -x"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(work / "B.EXE"));
    put(SfxForm::EXE_B, "B", {stored_member("A", more)});
    ASSERT_EQ(run("B.EXE"), 0);
    EXPECT_EQ(get("A"), Bytes(more.begin(), more.end()));
}

TEST_F(DosboxTest, ACorruptedMemberGivesErrorlevelOneAndNoFile) {
    // S copies packed data without checking them: a member damaged in the archive is damaged in
    // the self-extracting file.
    FixtureMember m = packed_member("MAL.TXT", sample(8000, 4));
    m.packed[200] ^= 0x04;
    put(SfxForm::COM, "M", {m});
    EXPECT_EQ(run("M.COM"), 1);
    EXPECT_FALSE(fs::exists(dir / "c" / "MAL.TXT"));
    put(SfxForm::EXE_B, "N", {m});
    EXPECT_EQ(run("N.EXE"), 1);
    EXPECT_FALSE(fs::exists(dir / "c" / "MAL.TXT"));
}

}  // namespace
}  // namespace hako::test
