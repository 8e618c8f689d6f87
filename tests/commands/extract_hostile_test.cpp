// extract_hostile_test.cpp -- prepared folders and lying archives: links, FIFOs and devices in the
// target, a member named like the archive, decompression bombs. Nothing outside the target
// changes (a neighbouring folder is compared entry by entry) and the user is told.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;

const std::string HEAD = "\nDescomprime  : 'ARC.LZH'\n";

std::string outside(const std::string& stored) {
    return "Fichero : '" + stored + "' : ruta fuera del directorio de destino, no se extrae\n";
}
std::string not_a_file(const std::string& path) {
    return "Fichero : '" + path + "' : no es un fichero ni un directorio, no se extrae\n";
}
std::string the_archive(const std::string& path) {
    return "Fichero : '" + path + "' : es el archivo que se esta leyendo, no se extrae\n";
}

// Every entry below a folder as it stands: kind and mode, time, and its bytes or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtime);
        if (S_ISREG(info.st_mode)) state += " " + read_file(entry.path());
        if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(entry.path()).string();
        entries[entry.path().lexically_relative(root).string()] = state;
    }
    return entries;
}

FixtureMember text_member(const std::string& name, const std::string& text) {
    return coded_member(name, "-lh0-", bytes_of(text), bytes_of(text));
}

// A work folder with the archive and a target; beside it a folder that nothing may change.
class HostileFolder : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(work / "target");
        fs::create_directories(elsewhere / "sub");
        write_file(elsewhere / "victim.txt", "victim");
        write_file(elsewhere / "ro.txt", "read-only victim");
        fs::permissions(elsewhere / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
        for (const char* name : {"victim.txt", "ro.txt", "sub"})
            set_mtime(elsewhere / name, 2010, 5, 5, 10, 0, 0);
        before = snapshot(elsewhere);
    }
    void link(const fs::path& at, const fs::path& to) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(to, at);
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return run_hako(args, {.cwd = work, .input = input, .signal_after_ms = 20'000});
    }

    TempDir dir;
    const fs::path work = dir / "work";
    const fs::path elsewhere = dir / "elsewhere";
    std::map<std::string, std::string> before;
};

struct LinkCase {
    std::string link;    // below work, to the folder elsewhere
    std::string stored;  // the member's name
    std::vector<std::string> base;
};

TEST_F(HostileFolder, ADirectoryLinkBelowTheTargetIsNeverPassed) {
    const std::vector<LinkCase> cases = {
        {"target/LINK", "LINK\\F1.TXT", {"TARGET\\"}},
        {"target/link", "LINK\\F2.TXT", {"TARGET\\"}},
        {"target/Sub/Link", "SUB\\LINK\\F3.TXT", {"TARGET\\"}},
        {"target/LINK", "LINK\\NEW\\F4.TXT", {"TARGET\\"}},
        {"target/LINK", "LINK\\SUB\\F5.TXT", {"TARGET\\"}},
        {"Link", "LINK\\F6.TXT", {}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.stored);
        link(work / c.link, elsewhere);
        write_bytes(work / "arc.lzh", fixture_archive({text_member(c.stored, "escaped"),
                                                       text_member("OK.TXT", "ok")}));
        std::vector<std::string> args = {"e", "-x", "-m", "arc"};
        args.insert(args.end(), c.base.begin(), c.base.end());
        const RunResult r = run(args);
        const std::string ok = c.base.empty() ? "OK.TXT" : "TARGET\\OK.TXT";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, HEAD + outside(c.stored) + ok + " Extraido\n");
        EXPECT_EQ(snapshot(elsewhere), before);
        EXPECT_TRUE(fs::is_symlink(work / c.link));
        fs::remove(work / c.link);
        fs::remove(work / "OK.TXT");
        fs::remove(work / "target/OK.TXT");
    }
}

TEST_F(HostileFolder, AFileLinkIsReplacedAfterTheQuestionAndNeverWrittenThrough) {
    FixtureMember read_only = text_member("R.TXT", "member r");
    read_only.attribute = 0x21;
    write_bytes(work / "arc.lzh", fixture_archive({text_member("F.TXT", "member f"),
                                                   text_member("G.TXT", "member g"), read_only}));
    const auto plant = [&] {
        for (const char* name : {"F.TXT", "G.TXT", "R.TXT"}) fs::remove(work / "target" / name);
        link(work / "target/F.TXT", elsewhere / "victim.txt");
        link(work / "target/G.TXT", elsewhere / "none.txt");  // dangling
        link(work / "target/R.TXT", elsewhere / "ro.txt");
    };
    const auto question = [](const std::string& name, const std::string& answer) {
        return "'TARGET\\" + name + "' : Ya existe. Sobrescribir (Y/N) ? " + answer + "\n";
    };

    // Each link is an entry of its own, with its own (new) time: kept as it is.
    plant();
    const RunResult kept = run({"e", "arc", "TARGET\\"});
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out, HEAD + "Trabajo : 'TARGET\\F.TXT' : Fichero existente       \n" +
                            "Trabajo : 'TARGET\\G.TXT' : Fichero existente       \n" +
                            "Trabajo : 'TARGET\\R.TXT' : Fichero existente       \n");
    EXPECT_TRUE(fs::is_symlink(work / "target/G.TXT"));

    // Asked like any existing file, the dangling one too; N keeps the link.
    const RunResult asked = run({"e", "-c", "arc", "TARGET\\"}, "nyy");
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, HEAD + "TARGET\\G.TXT Extraido\nTARGET\\R.TXT Extraido\n");
    EXPECT_EQ(asked.err,
              question("F.TXT", "N") + question("G.TXT", "Y") + question("R.TXT", "Y") + "\n");
    EXPECT_TRUE(fs::is_symlink(work / "target/F.TXT"));
    EXPECT_EQ(snapshot(elsewhere), before);

    plant();
    const RunResult replaced = run({"e", "-c", "-m", "arc", "TARGET\\"});
    EXPECT_EQ(replaced.status, 0);
    EXPECT_EQ(snapshot(elsewhere), before);
    for (const std::string name : {"F.TXT", "G.TXT", "R.TXT"}) {
        const fs::path file = work / "target" / name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << name;
        EXPECT_EQ(mtime_of(file), MEMBER_MTIME) << name;
    }
    EXPECT_EQ(read_file(work / "target/F.TXT"), "member f");
    // The member's attributes went to the new file, not to the victim.
    EXPECT_FALSE(owner_writable(work / "target/R.TXT"));
    EXPECT_TRUE(owner_writable(work / "target/F.TXT"));
}

TEST_F(HostileFolder, NeitherFileNorDirectoryIsReportedAndSkippedWithoutBlocking) {
    ASSERT_EQ(mkfifo((work / "target/P.TXT").c_str(), 0644), 0);
    // A device node needs the right to make one; the FIFO tells the same where it is missing.
    const bool device = mknod((work / "target/D.TXT").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::vector<FixtureMember> members = {text_member("P.TXT", "p"), text_member("OK.TXT", "ok")};
    if (device) members.insert(members.begin(), text_member("D.TXT", "d"));
    write_bytes(work / "arc.lzh", fixture_archive(members));

    const RunResult r = run({"e", "-c", "-m", "arc", "TARGET\\"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, HEAD + (device ? not_a_file("TARGET\\D.TXT") : "") +
                         not_a_file("TARGET\\P.TXT") + "TARGET\\OK.TXT Extraido\n");
    EXPECT_EQ(fs::status(work / "target/P.TXT").type(), fs::file_type::fifo);
    if (device) {
        EXPECT_EQ(fs::status(work / "target/D.TXT").type(), fs::file_type::character);
    }
    EXPECT_EQ(snapshot(elsewhere), before);

    // A FIFO where a directory belongs is a file in the way, as ever, and nothing waits on it.
    write_bytes(work / "arc.lzh", fixture_archive({text_member("P.TXT\\X.TXT", "x")}));
    const RunResult deeper = run({"e", "-x", "-m", "arc", "TARGET\\"});
    EXPECT_EQ(deeper.status, 2);
    EXPECT_EQ(deeper.err, "\nNo se puede crear el directorio : 'TARGET\\P.TXT'\n");
}

TEST_F(HostileFolder, AMemberNamedLikeTheArchiveIsSkipped) {
    const Bytes archive =
        fixture_archive({text_member("ARC.LZH", "not an archive"),
                         text_member("arc.lzh", "nor this"), text_member("OK.TXT", "ok")});
    write_bytes(work / "arc.lzh", archive);
    const RunResult r = run({"e", "-c", "-m", "arc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, HEAD + the_archive("ARC.LZH") + the_archive("arc.lzh") + "OK.TXT Extraido\n");
    EXPECT_EQ(read_bytes(work / "arc.lzh"), archive);

    // The same file reached through a base directory and a kept path, spelled in other cases.
    fs::create_directory(work / "sub");
    fs::rename(work / "arc.lzh", work / "sub/Arc.Lzh");
    const Bytes inner = fixture_archive({text_member("Sub\\ARC.lzh", "not an archive")});
    write_bytes(work / "sub/Arc.Lzh", inner);
    const RunResult kept = run({"e", "-x", "-c", "-m", "sub/arc.lzh"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.out, "\nDescomprime  : 'SUB\\ARC.LZH'\n" + the_archive("Sub\\ARC.lzh"));
    EXPECT_EQ(read_bytes(work / "sub/Arc.Lzh"), inner);
    EXPECT_EQ(snapshot(elsewhere), before);
}

// A member named like one of hako's work files or the temporary names of the files it makes, in
// any case and any directory, would be removed as a leftover by the next command there: it is
// named and skipped, the others are extracted.
TEST_F(HostileFolder, AMemberNamedLikeAWorkFileIsSkipped) {
    const Bytes archive = fixture_archive(
        {text_member("HAKO_.)2(", "a"), text_member("SUB\\hako_.)1(", "b"),
         text_member("Sub\\Deep\\Hako_Vw.Tmp", "c"), text_member("HAKO_.)2(.TXT", "d"),
         text_member("Sub\\hako_ne2.tmp", "e"), text_member("HAKO_NEW.TMP", "f")});
    write_bytes(work / "arc.lzh", archive);
    const auto fixed = [](const std::string& path) {
        return "Fichero : '" + path + "' : nombre de un fichero de trabajo de hako, no se extrae\n";
    };
    const RunResult x = run({"x", "-x", "-m", "arc", "target/"});
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.out, HEAD + fixed("TARGET\\HAKO_.)2(") + fixed("TARGET\\SUB\\hako_.)1(") +
                         fixed("TARGET\\Sub\\Deep\\Hako_Vw.Tmp") +
                         "TARGET\\HAKO_.)2(.TXT Extraido\n" + fixed("TARGET\\Sub\\hako_ne2.tmp") +
                         fixed("TARGET\\HAKO_NEW.TMP"));
    EXPECT_EQ(files_below(work / "target"), (std::vector<std::string>{"HAKO_.)2(.TXT"}));
    const RunResult e = run({"e", "-m", "arc", "target/"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, HEAD + fixed("TARGET\\HAKO_.)2(") + fixed("TARGET\\hako_.)1(") +
                         fixed("TARGET\\Hako_Vw.Tmp") +
                         "Trabajo : 'TARGET\\HAKO_.)2(.TXT' : Fichero existente       \n" +
                         fixed("TARGET\\hako_ne2.tmp") + fixed("TARGET\\HAKO_NEW.TMP"));
    // Testing and printing write no file: every member is read as usual.
    const RunResult t = run({"t", "arc"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, HEAD + "HAKO_.)2( Correcto\nSUB\\hako_.)1( Correcto\n" +
                         "Sub\\Deep\\Hako_Vw.Tmp Correcto\nHAKO_.)2(.TXT Correcto\n" +
                         "Sub\\hako_ne2.tmp Correcto\nHAKO_NEW.TMP Correcto\n");
    EXPECT_EQ(snapshot(elsewhere), before);
}

// Members whose data claim far more than they hold: 4 and 3 bytes that say 100,000,000 (or
// 4 GiB - 1), and a last one whose packed size also reaches far past the end of the file. Each is
// stopped where its data run out, reported as a CRC error, and what was written of it is removed;
// without the stop, the file-size limit would end the run.
TEST(DecompressionBomb, IsStoppedWhereItsDataRunOutAndRemoved) {
    for (const std::uint32_t claim : {100'000'000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claim);
        TempDir dir;
        FixtureMember lh1 = coded_member("BOMB.TXT", "-lh1-", {0xE6, 0xC9, 0x00, 0x00}, {});
        FixtureMember lz5 = coded_member("LZ5.TXT", "-lz5-", {0x00, 0x80, 0xFF}, {});
        lh1.original_size = lz5.original_size = claim;
        Bytes archive = fixture_archive({lh1, lz5, text_member("NEXT.TXT", "next")}, false);
        // The last one lies in its packed size as well: the end of the file ends its data.
        FixtureMember liar = coded_member("LIAR.TXT", "-lh1-", {0xE6, 0xC9, 0x00, 0x00}, {});
        liar.original_size = claim;
        Bytes header = fixture_header(liar);
        header[7] = header[8] = header[9] = header[10] = 0xF0;
        header[1] = 0;
        for (std::size_t i = 2; i < header.size(); ++i) header[1] += header[i];
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), liar.packed.begin(), liar.packed.end());
        write_bytes(dir / "arc.lzh", archive);

        const RunResult e =
            run_hako({"e", "arc"}, {.cwd = dir.path(), .file_size_limit = 1'000'000});
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.out, HEAD + "BOMB.TXT CRC err\nLZ5.TXT CRC err\nNEXT.TXT Extraido\n" +
                             "LIAR.TXT CRC err\n");
        EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"NEXT.TXT", "arc.lzh"}));

        const RunResult t = run_hako({"t", "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(t.status, 1);
        EXPECT_EQ(t.out, HEAD + "BOMB.TXT CRC err\nLZ5.TXT CRC err\nNEXT.TXT Correcto\n" +
                             "LIAR.TXT CRC err\n");
    }
}

// A real member cut short, its header still claiming the whole packed size: decoding ends at the
// end of the file, which is asked for no more than the look-ahead needs. Every platform call
// counts towards the test break, so a read per byte asked for past the end would meet it long
// before the member's claimed bytes are done.
TEST(DecompressionBomb, ACutMemberEndsAtTheEndOfTheFile) {
    TempDir dir;
    const FixtureMember whole = lh1_member("CUT.TXT", sample_text(2'000'000));
    FixtureMember cut = whole;
    cut.packed.resize(40);
    Bytes archive = fixture_archive({cut}, false);
    const Bytes header = fixture_header(whole);
    std::copy(header.begin(), header.end(), archive.begin());
    write_bytes(dir / "arc.lzh", archive);
    const RunResult t =
        run_hako({"t", "arc"}, {.cwd = dir.path(), .env = {"HAKO_TEST_BREAK_AT=2000"}});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, HEAD + "CUT.TXT CRC err\n");
}

}  // namespace
}  // namespace hako::test
