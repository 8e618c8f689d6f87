// make_sfx_test.cpp -- the S command's output, byte by byte.
#include <gtest/gtest.h>

#include "commands/make_sfx.h"
#include "sfx/stub_images.h"
#include "support/console_text.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

// The names in a folder, in order.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare whole
    // lists. Capitals sort before small letters: ARC.COM comes before arc.lzh.
    std::sort(names.begin(), names.end());
    return names;
}

// Reads a little-endian word, so the bytes 4D 5A give 0x5A4D. Nothing checks the range: at + 1
// must lie inside the vector.
std::uint16_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A stored member named "A" whose archive data (header, data, end mark) is `data_size` bytes.
std::vector<std::uint8_t> archive_of_data_size(std::size_t data_size) {
    // Header and end mark around a one-letter name take 26 bytes, and the rest is filler. A
    // data_size below 26 would wrap round to a huge length and make the string constructor throw.
    return fixture_archive({stored_member("A", std::string(data_size - 26, 'q'))});
}

TEST(SfxHeader, DeclaredSizesAndPages) {
    // The declared size is 1869 bytes: 3 full pages of 512 plus 333, so the last page holds 333
    // and the page count is 4. The second argument lands in the minimum memory word and the third
    // in the stack pointer.
    auto b = commands::sfx_exe_header(32 + 1837, 1644, 0x6EF0);
    std::vector<std::uint8_t> v(b.begin(), b.end());
    EXPECT_EQ(word(v, 0), 0x5A4D);
    EXPECT_EQ(word(v, 2), 333);
    EXPECT_EQ(word(v, 4), 4);
    EXPECT_EQ(word(v, 8), 2);
    EXPECT_EQ(word(v, 10), 1644);
    EXPECT_EQ(word(v, 12), 0xFFFF);
    // DOS loads the image 16 paragraphs after the program prefix. The stack and code segments of
    // 0xFFF0 are minus 16, which leads back to the prefix, so starting at 0x100 reaches the first
    // image byte, as in a COM program.
    EXPECT_EQ(word(v, 14), 0xFFF0);
    EXPECT_EQ(word(v, 16), 0x6EF0);
    EXPECT_EQ(word(v, 20), 0x100);
    EXPECT_EQ(word(v, 22), 0xFFF0);
    EXPECT_EQ(word(v, 24), 0x1E);
    // 32 + 70000 + 1263 = 71295 bytes, which is 139 full pages and 127 bytes, so 140 pages are
    // declared.
    auto a = commands::sfx_exe_header(32 + 70000 + 1263, 598, 0x100);
    EXPECT_EQ(a[2] | a[3] << 8, 127);
    EXPECT_EQ(a[4] | a[5] << 8, 140);
    EXPECT_EQ(a[10] | a[11] << 8, 598);
}

// Each test gets its own temporary folder, and s() runs the S command inside it. The input string
// answers any question; with the default empty input, a test must not leave an output file that S
// would ask about.
class MakeSfx : public ::testing::Test {
  protected:
    TempDir dir;
    RunResult s(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "s");
        return run_hako(args, {.cwd = dir.path(), .input = input});
    }
};

TEST_F(MakeSfx, ComUpToItsLimitThenExe) {
    // Stub A takes 1263 bytes, so this archive brings the program to exactly 65152 bytes, the
    // largest still written as COM. The second half of the test adds one byte and must get an EXE.
    auto com = archive_of_data_size(65152 - 1263);
    write_bytes(dir / "arc.lzh", com);
    ASSERT_EQ(s({"arc"}).status, 0);
    auto file = read_bytes(dir / "ARC.COM");
    EXPECT_EQ(file.size(), 65152u);
    auto stub = sfx::stub_a_image();
    // The word at offset 2 depends on the archive size and differs from the stub image, so the
    // comparison starts behind it.
    EXPECT_TRUE(std::equal(stub.begin() + 4, stub.end(), file.begin() + 4));
    // Adding 271 equals adding 256 bytes and rounding up to 16-byte paragraphs. Here 63889 + 1263
    // + 271 = 65423 gives 4088; the archive one byte longer reaches 65424 and gives 4089.
    EXPECT_EQ(word(file, 2), (com.size() + 1263 + 271) / 16);
    EXPECT_TRUE(std::equal(com.begin(), com.end(), file.begin() + 1263));

    auto exe = archive_of_data_size(65153 - 1263);
    write_bytes(dir / "big.lzh", exe);
    ASSERT_EQ(s({"big"}).status, 0);
    EXPECT_FALSE(fs::exists(dir / "BIG.COM"));
    auto big = read_bytes(dir / "BIG.EXE");
    EXPECT_EQ(big.size(), 32u + 65153u);
    EXPECT_EQ(word(big, 2), (32 + 65153) % 512);
    EXPECT_EQ(word(big, 4), (32 + 65153 + 511) / 512);
    EXPECT_EQ(word(big, 10), 598);
    EXPECT_EQ(word(big, 16), 0x100);
    // In the EXE form the stub sits behind a 32-byte header, so the same paragraph word is found
    // at 34.
    EXPECT_EQ(word(big, 32 + 2), (exe.size() + 1263 + 271) / 16);
}

TEST_F(MakeSfx, ParagraphWordAndExeWithSeventyThousandBytes) {
    write_bytes(dir / "arc.lzh", archive_of_data_size(5000));
    ASSERT_EQ(s({"arc"}).status, 0);
    // 5000 + 1263 + 271 = 6534, and 6534 / 16 gives 408.
    EXPECT_EQ(word(read_bytes(dir / "ARC.COM"), 2), 408);

    write_bytes(dir / "big.lzh", archive_of_data_size(70000));
    ASSERT_EQ(s({"big"}).status, 0);
    auto big = read_bytes(dir / "BIG.EXE");
    EXPECT_EQ(word(big, 2), 127);
    EXPECT_EQ(word(big, 4), 140);
    EXPECT_EQ(word(big, 10), 598);
}

TEST_F(MakeSfx, StubAProgramsNoLargerThanDosLeavesRoomFor) {
    // 1,263 + 562,353 bytes: with the prefix and the work area behind them, exactly 560 KB.
    write_bytes(dir / "fits.lzh", archive_of_data_size(562353));
    // The sum behind the limit: 563616 bytes of program, 256 of prefix and 598 paragraphs (9568
    // bytes) of work area make 573440.
    ASSERT_EQ(s({"fits"}).status, 0);
    EXPECT_EQ(read_bytes(dir / "FITS.EXE").size(), 32u + 563616u);

    // One byte more starts a new paragraph, so the need grows by 16 to the 573456 named in the
    // message.
    write_bytes(dir / "big.lzh", archive_of_data_size(562354));
    RunResult r = s({"big"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "The program would need 573456 bytes of DOS memory, and DOS leaves a program 573440 "
              "at most: use -x for one that reads its members from its own file.\n"
              "\nNo hay nada que hacer : 'BIG.LZH'\n");
    // The refusal must come before any output: no success line, no program under either extension,
    // and no HAKO_.)2( file.
    EXPECT_EQ(r.out.find("Created"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "BIG.EXE"));
    EXPECT_FALSE(fs::exists(dir / "BIG.COM"));
    EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
    // Stub B reads its members from its file: no such limit.
    ASSERT_EQ(s({"big", "-x"}).status, 0);
    // 1870 bytes are the EXE header, stub B and the single zero of an empty text; the archive
    // follows unchanged.
    EXPECT_EQ(read_bytes(dir / "BIG.EXE").size(), 1870u + 562354u);
}

TEST_F(MakeSfx, StubBWithNameFieldAndText) {
    auto data = fixture_archive({stored_member("SUB\\A.TXT", "hello")});
    write_bytes(dir / "arc.lzh", data);
    RunResult r = s({"arc", "-x"});
    ASSERT_EQ(r.status, 0);
    auto file = read_bytes(dir / "ARC.EXE");
    // The declared size is 1869 bytes, short of the text and the archive, so DOS loads only the
    // stub and the members stay in the file to be read from there.
    EXPECT_EQ(word(file, 2), 333);
    EXPECT_EQ(word(file, 4), 4);
    EXPECT_EQ(word(file, 10), 1644);
    // The stack starts at the end of the work memory, clear of the command line.
    EXPECT_EQ(word(file, 16), 0x6EF0);
    // The field is 13 bytes long: the program's own name padded with blanks to 12, then a zero. A
    // shorter or unpadded name would leave the bytes behind it wrong.
    EXPECT_EQ(std::string(file.begin() + 32 + 0x34, file.begin() + 32 + 0x41),
              std::string("ARC.EXE     ") + '\0');
    EXPECT_EQ(file[1869], 0);  // an empty text is a single zero
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 1870));
    EXPECT_EQ(file.size(), 1870 + data.size());
    EXPECT_EQ(r.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\nExtracting 'SUB\\A.TXT' \n"
              "\nCreated : 'ARC.EXE'\n");

    // ARC.EXE exists from the first run, so S asks even with -m, and the "y" answers it. The text
    // replaces the lone zero at 1869 and ends with its own zero, 7 bytes in all.
    ASSERT_EQ(s({"arc", "-x", "-kGO now", "-m"}, "y").status, 0);
    file = read_bytes(dir / "ARC.EXE");
    EXPECT_EQ(std::string(file.begin() + 1869, file.begin() + 1876), std::string("GO now") + '\0');

    // A text longer than stub B's buffer is refused before anything is written.
    fs::remove(dir / "ARC.EXE");
    // The earlier program was removed first, so its absence afterwards shows that nothing was
    // written.
    r = s({"arc", "-x", "-k" + std::string(79, 't')});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(dir / "ARC.EXE"));
    EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
}

TEST_F(MakeSfx, BareNamesWithValidHeadersAndUnsupportedMembers) {
    FixtureMember lz5 = stored_member("OLD.TXT", "zz", 0x2821, 0x6000, "-lz5-");
    FixtureMember sub = stored_member("SUB\\A.TXT", "hello");
    FixtureMember long_name = stored_member("DIR\\VERYLONGNAME.TEXT", "x");
    FixtureMember drive_long = stored_member("C:LONGERNAME.TXT", "x");
    FixtureMember drive = stored_member("C:B.TXT", "b");
    write_bytes(dir / "arc.lzh", fixture_archive({sub, lz5, long_name, drive_long, drive}));
    RunResult r = s({"arc"});
    // Members skipped as not supported leave the status at 0, unlike those skipped as outside the
    // folder, which make it 1.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\n"
              "Extracting 'SUB\\A.TXT' \n"
              "Extracting 'OLD.TXT' (not supported) skipped.\n"
              "Extracting 'DIR\\VERYLONGNAME.TEXT' (not supported) skipped.\n"
              "Extracting 'C:LONGERNAME.TXT' (not supported) skipped.\n"
              "Extracting 'C:B.TXT' \n"
              "\nCreated : 'ARC.COM'\n");
    auto file = read_bytes(dir / "ARC.COM");
    // The expected archive is built afresh from copies with only the name changed. Comparing every
    // byte therefore also checks that the header length and checksum were redone for the shorter
    // names.
    FixtureMember bare = sub;
    bare.name = "A.TXT";
    FixtureMember bare_drive = drive;
    bare_drive.name = "B.TXT";
    auto expected = fixture_archive({bare, bare_drive});
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 1263, file.end()), expected);
}

TEST_F(MakeSfx, NamesThatWouldLeaveTheFolderAreLeftOut) {
    // The stubs write a name where it says; a member that extraction would not write inside
    // its target does not go into the program. Stub B would also write a name from the root
    // there. Without -x only the bare name is kept, which stays inside.
    const std::vector<FixtureMember> members = {
        stored_member("..\\..\\EVIL.BAT", "e"), stored_member("\\AUTOEXEC.BAT", "a"),
        stored_member("../UP.TXT", "u"),        stored_member("C:\\DOS\\Y.SYS", "y"),
        stored_member("SUB\\..", "d"),          stored_member("OK\\A.TXT", "ok")};
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    RunResult r = s({"arc", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\n"
              "Extracting '..\\..\\EVIL.BAT' (outside the folder) skipped.\n"
              "Extracting '\\AUTOEXEC.BAT' (outside the folder) skipped.\n"
              "Extracting '../UP.TXT' (outside the folder) skipped.\n"
              "Extracting 'C:\\DOS\\Y.SYS' (outside the folder) skipped.\n"
              "Extracting 'SUB\\..' (outside the folder) skipped.\n"
              "Extracting 'OK\\A.TXT' \n"
              "\nCreated : 'ARC.EXE'\n");
    auto file = read_bytes(dir / "ARC.EXE");
    // Only the last member survives with -x, and its folder is kept in the stored name.
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 1870, file.end()),
              fixture_archive({members[5]}));

    // Without -x only the last part of each name counts, so ..\..\EVIL.BAT is kept as EVIL.BAT.
    // SUB\.. is still left out because its last part is itself "..". The ARC.EXE of the first run
    // has another name, so no question is asked.
    r = s({"arc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Extracting 'SUB\\..' (outside the folder) skipped.\n"), std::string::npos)
        << r.out;
    std::vector<FixtureMember> bare = {members[0], members[1], members[2], members[3], members[5]};
    // The indexes count within bare, where SUB\.. is already missing: 4 is the member that members
    // holds at 5.
    for (auto [m, name] :
         {std::pair{0, "EVIL.BAT"}, {1, "AUTOEXEC.BAT"}, {2, "UP.TXT"}, {3, "Y.SYS"}, {4, "A.TXT"}})
        bare[static_cast<std::size_t>(m)].name = name;
    file = read_bytes(dir / "ARC.COM");
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 1263, file.end()), fixture_archive(bare));
}

TEST_F(MakeSfx, DeviceNamesAreLeftOut) {
    // DOS takes these names for its devices, in any folder and with any extension: a stub
    // would write the member to the console, a printer or a serial line. Without -x only the
    // bare name counts, since the stubs write nothing else.
    const std::vector<FixtureMember> members = {stored_member("CON", "1"),
                                                stored_member("prn.txt", "2"),
                                                stored_member("SUB\\Aux.Dat", "3"),
                                                stored_member("NUL\\A.TXT", "4"),
                                                stored_member("D/com1.bat", "5"),
                                                stored_member("LPT9", "6"),
                                                stored_member("clock$.x", "7"),
                                                stored_member("CON  .TXT", "8"),
                                                stored_member("A\\LPT3\\B\\C.TXT", "9"),
                                                stored_member("COM0.TXT", "ok"),
                                                stored_member("CONSOLE.TXT", "ok"),
                                                stored_member("LPT10", "ok"),
                                                stored_member("XNUL.TXT", "ok"),
                                                stored_member("COM.TXT", "ok"),
                                                stored_member("SUB\\CONX\\K.TXT", "ok")};
    // The first nine members hit a device name in some part of their path, whatever the letter
    // case, the extension or blanks before the dot. The other six are near misses, such as COM0,
    // LPT10 and CONSOLE, and must stay; the comparison below relies on this split at index 9.
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    RunResult r = s({"arc", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\n"
              "Extracting 'CON' (outside the folder) skipped.\n"
              "Extracting 'prn.txt' (outside the folder) skipped.\n"
              "Extracting 'SUB\\Aux.Dat' (outside the folder) skipped.\n"
              "Extracting 'NUL\\A.TXT' (outside the folder) skipped.\n"
              "Extracting 'D/com1.bat' (outside the folder) skipped.\n"
              "Extracting 'LPT9' (outside the folder) skipped.\n"
              "Extracting 'clock$.x' (outside the folder) skipped.\n"
              "Extracting 'CON  .TXT' (outside the folder) skipped.\n"
              "Extracting 'A\\LPT3\\B\\C.TXT' (outside the folder) skipped.\n"
              "Extracting 'COM0.TXT' \n"
              "Extracting 'CONSOLE.TXT' \n"
              "Extracting 'LPT10' \n"
              "Extracting 'XNUL.TXT' \n"
              "Extracting 'COM.TXT' \n"
              "Extracting 'SUB\\CONX\\K.TXT' \n"
              "\nCreated : 'ARC.EXE'\n");
    auto file = read_bytes(dir / "ARC.EXE");
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 1870, file.end()),
              fixture_archive(std::vector<FixtureMember>(members.begin() + 9, members.end())));

    // NUL\A.TXT and A\LPT3\B\C.TXT now go in, since the device name was only in the folder part
    // that is cut off. Seven members are still left out, so the status stays 1.
    r = s({"arc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "\nMaking Sfx from archive : 'ARC.LZH'\n"
              "Extracting 'CON' (outside the folder) skipped.\n"
              "Extracting 'prn.txt' (outside the folder) skipped.\n"
              "Extracting 'SUB\\Aux.Dat' (outside the folder) skipped.\n"
              "Extracting 'NUL\\A.TXT' \n"
              "Extracting 'D/com1.bat' (outside the folder) skipped.\n"
              "Extracting 'LPT9' (outside the folder) skipped.\n"
              "Extracting 'clock$.x' (outside the folder) skipped.\n"
              "Extracting 'CON  .TXT' (outside the folder) skipped.\n"
              "Extracting 'A\\LPT3\\B\\C.TXT' \n"
              "Extracting 'COM0.TXT' \n"
              "Extracting 'CONSOLE.TXT' \n"
              "Extracting 'LPT10' \n"
              "Extracting 'XNUL.TXT' \n"
              "Extracting 'COM.TXT' \n"
              "Extracting 'SUB\\CONX\\K.TXT' \n"
              "\nCreated : 'ARC.COM'\n");
}

TEST_F(MakeSfx, NothingUsableWritesNothing) {
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("A", "1", 0x2821, 0, "-lz5-"),
                                                  stored_member("B", "2", 0x2821, 0, "-lz4-")}));
    // Both methods are unsupported, so no member is left to pack. S then writes no program at all
    // rather than one with an empty archive, and still ends with status 0.
    RunResult r = s({"arc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Created"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "ARC.COM"));
    EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
}

TEST_F(MakeSfx, ExistingOutputIsAskedAboutEvenWithAssumeYes) {
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("A", "1")}));
    write_file(dir / "ARC.COM", "old");
    // -m does not answer this question: the "n" from the input is what counts, and it is echoed as
    // a capital N in the error output. Declining is not an error, so the status is 0.
    RunResult r = s({"arc", "-m"}, "n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("'ARC.COM' : " + std::string("Ya existe. Sobrescribir (Y/N) ? ") + "N\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "ARC.COM"), "old");
    EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
    r = s({"arc"}, "y");
    EXPECT_EQ(r.status, 0);
    // Stub A, 26 bytes of header and end mark, and the single data byte.
    EXPECT_EQ(read_bytes(dir / "ARC.COM").size(), 1263u + 26u + 1u);
}

TEST_F(MakeSfx, AFailedWriteLeavesNoPartialFile) {
    write_bytes(dir / "arc.lzh", archive_of_data_size(5000));
    // The program needs 1263 + 5000 = 6263 bytes, so the limit of 5500 stops the write partway.
    // The source archive, at 5000 bytes, fits under it and must be unchanged afterwards.
    RunResult r = run_hako({"s", "arc"}, {.cwd = dir.path(), .file_size_limit = 5500});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("No se puede escribir el fichero") + " : 'ARC.COM'"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "ARC.COM"));
    EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), archive_of_data_size(5000));
}

TEST_F(MakeSfx, TheProgramTakesItsNameWholeAndALinkThereIsReplacedNeverFollowed) {
    write_bytes(dir / "arc.lzh", archive_of_data_size(5000));
    const std::size_t size = 1263 + 5000;
    const std::string question = "'ARC.COM' : Ya existe. Sobrescribir (Y/N) ? ";
    fs::create_directories(dir / "outside");
    // symlink_status looks at the name itself, so a link to a finished program does not count as
    // one. It must come first: file_size follows links and would throw on a dangling one.
    const auto is_program = [&] {
        return fs::is_regular_file(fs::symlink_status(dir / "ARC.COM")) &&
               fs::file_size(dir / "ARC.COM") == size;
    };

    // A write that fails leaves the old program as it was.
    write_file(dir / "ARC.COM", "old");
    // An uncommon set of permissions, so that a replacement carrying them must have taken them
    // from the old file and not from the defaults for new files.
    fs::permissions(dir / "ARC.COM",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Called directly because s() has no way to set the file size limit.
    RunResult r =
        run_hako({"s", "arc"}, {.cwd = dir.path(), .input = "y", .file_size_limit = 5500});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, question + "Y\n\nNo se puede escribir el fichero : 'ARC.COM'\n");
    EXPECT_EQ(read_file(dir / "ARC.COM"), "old");
    // The whole folder is listed, so a partial file under any name would show up here.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ARC.COM", "arc.lzh", "outside"}));
    // A whole one replaces it with its permissions.
    r = s({"arc"}, "y");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_program());
    EXPECT_EQ(fs::status(dir / "ARC.COM").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link to a file, a link to nothing, another name of a file: asked about, then replaced.
    write_file(dir / "outside/victim", "victim");
    // Removing a link takes away only the link, so the victim outside survives each round and can
    // be used for the next kind.
    const auto plant = [&](const std::string& kind) {
        fs::remove(dir / "ARC.COM");
        if (kind == "link") fs::create_symlink(dir / "outside/victim", dir / "ARC.COM");
        if (kind == "dangling") fs::create_symlink(dir / "outside/none", dir / "ARC.COM");
        if (kind == "hard") fs::create_hard_link(dir / "outside/victim", dir / "ARC.COM");
    };
    // Each kind catches a different way of writing in place: through the link into the victim,
    // through the dangling link into a new outside/none, or into the data shared with the hard
    // link.
    for (const std::string kind : {"link", "dangling", "hard"}) {
        SCOPED_TRACE(kind);
        plant(kind);
        r = s({"arc", "-m"}, "n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, question + "N\n\n");
        // After a refusal the name must still be what was planted: a link, or for the hard link a
        // regular file of only 6 bytes.
        EXPECT_FALSE(is_program());
        r = s({"arc", "-m"}, "y");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, question + "Y\n\n");
        EXPECT_TRUE(is_program());
        EXPECT_EQ(read_file(dir / "outside/victim"), "victim");
        // A file called none here would mean the dangling link had been followed.
        EXPECT_EQ(files_in(dir / "outside"), std::vector<std::string>{"victim"});
    }
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"ARC.COM", "arc.lzh", "outside"}));

    // A read-only program is not replaced, as on DOS.
    fs::permissions(dir / "ARC.COM", fs::perms::owner_read);
    // ARC.COM is the program left by the last round of the loop. The question is still asked
    // first, and the refusal comes only after the Y.
    r = s({"arc"}, "y");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, question + "Y\n\nAcceso denegado : 'ARC.COM'\n");
    EXPECT_TRUE(is_program());
}

// Without a second argument the program lands in the working directory, and with "out/" in that
// folder, but never beside the archive. The archive's extension is replaced: foo.old becomes
// FOO.COM.
TEST_F(MakeSfx, OutputGoesToTheBaseDirectoryNotTheArchiveDirectory) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "out");
    write_bytes(dir / "data" / "foo.old", fixture_archive({stored_member("A", "1")}));
    ASSERT_EQ(s({"data/foo.old"}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "FOO.COM"));
    ASSERT_EQ(s({"data/foo.old", "out/"}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "out" / "FOO.COM"));
    EXPECT_FALSE(fs::exists(dir / "data" / "FOO.COM"));
}

// The programs that S writes hold an archive: the reading commands read it, the updating
// commands and S leave the program alone.
class SfxAsArchive : public MakeSfx {
  protected:
    // 0x2821 and 0x6000 are 2000-01-01 and 12:00:00 in DOS form. The second member's 70000 bytes
    // push stub A past the COM limit, so tests that want a COM program must drop it before calling
    // program().
    void SetUp() override {
        members = {stored_member("A.TXT", "hello", 0x2821, 0x6000),
                   stored_member("SUB\\B.TXT", std::string(70000, 'b'), 0x2821, 0x6000)};
    }
    // The program S makes from `members` (with -x for stub B, and a text behind it).
    std::string program(bool stub_b) {
        // The folder must hold no earlier program: S would ask about one of the same name, and a
        // leftover ARC.COM would be returned in place of a new ARC.EXE. Callers remove or rename
        // each program before making the next.
        write_bytes(dir / "arc.lzh", fixture_archive(members));
        const RunResult r = s(stub_b ? std::vector<std::string>{"arc", "-x", "-kclave"}
                                     : std::vector<std::string>{"arc"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With the plain archive gone, the later commands can only get the members from the
        // program itself.
        fs::remove(dir / "arc.lzh");
        return fs::exists(dir / "ARC.COM") ? "ARC.COM" : "ARC.EXE";
    }
    std::vector<FixtureMember> members;
};

TEST_F(SfxAsArchive, ListTestAndExtractReadTheMembersOfEveryForm) {
    // The small form must stay last, because the loop shortens members for good when it reaches
    // it.
    struct Form {
        const char* what;
        bool stub_b;
        bool small;  // only the first member, so that stub A's COM form holds it
    } forms[] = {{"stub A, EXE", false, false}, {"stub B", true, false}, {"COM", false, true}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        if (f.small) members.resize(1);
        const std::string name = program(f.stub_b);
        // Stub B keeps SUB\B.TXT whole, so L marks it with a plus sign. Stub A stores only B.TXT,
        // and the mark is blank.
        const std::string b_line =
            f.stub_b ? "+ B.TXT            70000     70000 100.0%  0-01-01 12:00:00 a--w -lh0- "
                       "9FF5\n"
                     : "  B.TXT            70000     70000 100.0%  0-01-01 12:00:00 a--w -lh0- "
                       "9FF5\n";
        RunResult r = run_hako({"l", name}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\nListado del archivo: '" + name +
                             "'\n\n"
                             "                     Datos generales del fichero                   "
                             "       \n"
                             "--------------  --------  -------- ------ -------- -------- ---- "
                             "----- ----\n"
                             "  A.TXT                5         5 100.0%  0-01-01 12:00:00 a--w "
                             "-lh0- 34D2\n" +
                             (f.small ? "" : b_line) +
                             "--------------  --------  -------- ------\n" +
                             (f.small ? "     1                 5         5 100.0%\n"
                                      : "     2             70005     70005 100.0%\n"));
        r = run_hako({"v", name}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("A.TXT"), std::string::npos) << r.out;
        r = run_hako({"t", name}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("A.TXT Correcto"), std::string::npos) << r.out;
        r = run_hako({"p", name, "A.TXT"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
        fs::create_directories(dir / "out");
        // E writes the bare name for both stubs, so B.TXT is expected directly in out even where
        // the stored name has a folder.
        r = run_hako({"e", name, "out/"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir / "out" / "A.TXT"), "hello");
        if (!f.small) {
            EXPECT_EQ(read_file(dir / "out" / "B.TXT"), std::string(70000, 'b'));
        }
        // Both the extracted files and the program go, so the next form cannot pass on leftovers
        // or run into an overwrite question.
        fs::remove_all(dir / "out");
        fs::remove(dir / name);
    }
}

TEST_F(SfxAsArchive, UpdatingCommandsAndSLeaveTheProgramAlone) {
    write_file(dir / "new.txt", "new");
    for (bool stub_b : {false, true}) {
        SCOPED_TRACE(stub_b ? "stub B" : "stub A");
        const std::string name = program(stub_b);
        const auto before = read_bytes(dir / name);
        // The same arguments serve all five commands. new.txt must survive as well, since M
        // deletes its source files once they are archived.
        for (const char* command : {"a", "u", "m", "f", "d"}) {
            SCOPED_TRACE(command);
            // The question about the extension is answered Y: the program is refused anyway.
            const RunResult r =
                run_hako({command, name, "new.txt", "a.txt"}, {.cwd = dir.path(), .input = "y"});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("No se puede usar el archivo : '" + name + "'\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(read_bytes(dir / name), before);
            EXPECT_TRUE(fs::exists(dir / "new.txt"));
        }
        // Under the usual archive extension no name gives the program away, so the refusal has to
        // come from its contents.
        fs::rename(dir / name, dir / "prog.lzh");
        const RunResult r = s({"prog"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "\nNo se puede usar el archivo : 'PROG.LZH'\n");
        EXPECT_FALSE(fs::exists(dir / "PROG.COM"));
        EXPECT_FALSE(fs::exists(dir / "PROG.EXE"));
        EXPECT_FALSE(fs::exists(dir / "HAKO_.)2("));
        fs::remove(dir / "prog.lzh");
    }
}

TEST_F(SfxAsArchive, StubBProgramsOfEarlierBuildsStartedTheStackAt0x100) {
    members.resize(1);
    const std::string name = program(true);
    const auto made = read_bytes(dir / name);
    // Bytes 16 and 17 are the stack pointer in the EXE header. Besides the 0x6EF0 written now,
    // 0x0100 must still be recognised, while a value only two higher than the current one must
    // not.
    for (auto [sp, read] : {std::pair{0x0100, true}, {0x6EF2, false}}) {
        SCOPED_TRACE(sp);
        auto bytes = made;
        bytes[16] = static_cast<std::uint8_t>(sp);
        bytes[17] = static_cast<std::uint8_t>(sp >> 8);
        write_bytes(dir / name, bytes);
        const RunResult r = run_hako({"t", name}, {.cwd = dir.path()});
        // One check covers both cases: the member is reported as correct exactly when read is
        // true.
        EXPECT_EQ(r.out.find("A.TXT Correcto") != std::string::npos, read) << r.out;
    }
}

TEST_F(SfxAsArchive, AStubWhoseFixedFieldsDifferIsNoProgramOfS) {
    members.resize(1);
    // With one small member this is the COM form, which has no EXE header, so 0x30 is an offset in
    // stub A itself. Flipping 0x20 changes only the case of the letter, and even that must stop
    // the file from being taken as a program of S.
    const std::string name = program(false);
    auto bytes = read_bytes(dir / name);
    bytes[0x30] ^= 0x20;  // a letter of the exists text
    write_bytes(dir / name, bytes);
    const RunResult r = run_hako({"t", name}, {.cwd = dir.path()});
    EXPECT_EQ(r.out.find("A.TXT"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace hako::test
