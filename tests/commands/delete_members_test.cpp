// delete_members_test.cpp -- D: what it removes, what it keeps byte for byte, and its errors.
#include <gtest/gtest.h>

#include "commands/update_support.h"

namespace hako::test {
namespace {

// The dates matter to the -t test: the second member is the newest (2010), then A.TXT (2003), then
// C.TXT (2001). The second member's packed bytes, original size and CRC are set by hand over what
// stored_member filled in.
std::vector<FixtureMember> three_members() {
    FixtureMember packed = stored_member("SUB\\B.TXT", "packed", dos_date(2010, 5, 6), 0, "-lh1-");
    packed.packed = {0xE6, 0x80, 0x12};
    packed.original_size = 40;
    packed.crc = 0x4242;
    return {stored_member("A.TXT", "alpha", dos_date(2003, 1, 1), dos_time(1, 2, 4)), packed,
            stored_member("C.TXT", "gamma", dos_date(2001, 1, 1), 0)};
}

TEST(DeleteCommand, RemovesTheSelectedMembersAndKeepsTheRestByteForByte) {
    TempDir dir;
    const auto members = three_members();
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    // SUB\B.TXT is selected twice, by its bare name and by the wildcard. The expected lines follow
    // the order of the archive, not that of the arguments.
    RunResult r = run_hako({"d", "arc", "b.txt", "*.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // One line per member, however many arguments select it; no argument goes unreported.
    EXPECT_EQ(r.out,
              "\nActualizando el archivo : 'ARC.LZH'\nDeleting : 'A.TXT'\nDeleting : "
              "'SUB\\B.TXT'\nDeleting : 'C.TXT'\n");
    EXPECT_EQ(r.err, "\n");
    // With no member left the archive file itself goes, rather than staying behind empty.
    EXPECT_FALSE(fs::exists(dir / "arc.lzh"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});

    // The first run removed the archive, so the second needs a new one.
    write_bytes(dir / "arc.lzh", fixture_archive(members));
    RunResult one = run_hako({"d", "arc", "a.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(one.status, 0) << one.err;
    // Comparing whole files covers the headers and the member order as well as the packed data.
    EXPECT_EQ(read_bytes(dir / "arc.lzh"), fixture_archive({members[1], members[2]}));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(DeleteCommand, DeletingTheOnlyMemberLeavesNoArchive) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive({stored_member("ONLY.TXT", "x")}));
    RunResult r = run_hako({"d", "arc", "only.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty folder rules out a leftover temporary file as well as the archive.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DeleteCommand, ErrorsLeaveTheArchiveUntouched) {
    TempDir dir;
    // The archive does not exist yet and no names are given either: the missing archive is the
    // error reported.
    RunResult missing = run_hako({"d", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, error_text("No se puede usar el archivo", "ARC.LZH"));

    const auto before = fixture_archive(three_members());
    write_bytes(dir / "arc.lzh", before);
    // A fixed old time shows up a rewrite that happened to produce the same bytes.
    set_mtime(dir / "arc.lzh", 2004, 4, 4, 4, 4, 4);
    const auto when = mtime_of(dir / "arc.lzh");

    RunResult no_names = run_hako({"d", "arc"}, {.cwd = dir.path()});
    EXPECT_EQ(no_names.status, 2);
    EXPECT_EQ(no_names.out, "\n");
    EXPECT_EQ(no_names.err, error_text("No se han indicado ficheros para borrar"));

    RunResult unknown = run_hako({"d", "arc", "zzz.txt"}, {.cwd = dir.path()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, error_text("No hay nada que hacer"));

    EXPECT_EQ(read_bytes(dir / "arc.lzh"), before);
    EXPECT_EQ(mtime_of(dir / "arc.lzh"), when);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(DeleteCommand, AnUnmatchedArgumentBesideAMatchedOneIsAWarning) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(three_members()));
    RunResult r = run_hako({"d", "arc", "c.txt", "zzz.txt"}, {.cwd = dir.path()});
    // One match is enough for the deletion to go ahead with status 1; with no match at all the
    // status is 2 and nothing changes.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Aviso : ningun fichero coincide") + " : 'ZZZ.TXT'\n\n");
    EXPECT_EQ(member_names(dir / "arc.lzh"), (std::vector<std::string>{"A.TXT", "SUB\\B.TXT"}));
}

TEST(DeleteCommand, StampedArchiveTakesTheNewestRemainingMember) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(three_members()));
    RunResult r = run_hako({"d", "arc", "b.txt", "-t"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Deleting the 2010 member leaves 2003 and 2001, so the stamp is A.TXT's, date in the high 16
    // bits and time in the low.
    EXPECT_EQ(dos_stamp_of(dir / "arc.lzh"),
              std::uint32_t{dos_date(2003, 1, 1)} << 16 | dos_time(1, 2, 4));
}

TEST(DeleteCommand, FullPathMatchingSelectsByDirectory) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(three_members()));
    // If the directory were ignored, *.* would take A.TXT and C.TXT too. The lower-case name and
    // forward slash still match the stored SUB\B.TXT.
    RunResult r = run_hako({"d", "arc", "sub/*.*"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_names(dir / "arc.lzh"), (std::vector<std::string>{"A.TXT", "C.TXT"}));
}

}  // namespace
}  // namespace hako::test
