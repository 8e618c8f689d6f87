// platform_disk_test.cpp -- paths, directory search, attributes, stamps, access and renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch.h"

namespace hako::platform {
namespace {

using test::Scratch;

// Keeps the order that find_files answered in, so each comparison with a list of names checks the
// order as well as the names.
std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    return names;
}

std::vector<std::string> search(const Scratch& dir, const std::string& pattern, std::uint8_t mask) {
    return names_of(find_files(dir.dos(pattern), mask));
}

std::string read_all(File& file) {
    std::string text;
    std::uint8_t buffer[64];
    // A count of 0 (end of file) and a negative one (failure) both end the loop, so the text is
    // what was read until then.
    for (long n; (n = file.read(buffer)) > 0;) text.append(buffer, buffer + n);
    return text;
}

// tm counts years from 1900 and months from 0, so January 2000 goes in as 100 and 0. timegm reads
// the fields as UTC whatever the time zone of the machine, which mktime would not.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

TEST(Paths, ComponentsAreFoundWithoutRegardToCaseAndNewNamesAreUsedAsGiven) {
    Scratch dir;
    std::filesystem::create_directory(dir.host("out"));
    dir.write("out/readme.txt", "hello");

    File file = File::open(dir.dos("OUT\\README.TXT"), OpenMode::read);
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(read_all(file), "hello");
    EXPECT_EQ(get_attributes(dir.dos("Out/ReadMe.TXT")), ATTR_ARCHIVE);
    // The host path carries the spelling found on disk for both components, not the one asked for.
    EXPECT_EQ(host_path(dir.dos("OUT\\README.TXT")), dir.host("out/readme.txt").string());

    // A new name under an existing directory keeps the host's spelling of the directory.
    ASSERT_TRUE(File::open(dir.dos("OUT\\NEW.TXT"), OpenMode::create_write).is_open());
    EXPECT_TRUE(dir.exists("out/NEW.TXT"));
    // A missing directory is made as given, and what follows goes under it.
    ASSERT_TRUE(make_directory(dir.dos("NEWDIR")));
    ASSERT_TRUE(File::open(dir.dos("NEWDIR\\A.TXT"), OpenMode::create_write).is_open());
    EXPECT_TRUE(dir.exists("NEWDIR/A.TXT"));
    // Creating a file does not create the folder above it.
    EXPECT_FALSE(File::open(dir.dos("NONE\\A.TXT"), OpenMode::create_write).is_open());

    // The cache follows what this process made and removed.
    EXPECT_EQ(search(dir, "OUT\\*.*", 0), (std::vector<std::string>{"NEW.TXT", "README.TXT"}));
    ASSERT_TRUE(remove_file(dir.dos("OUT\\NEW.TXT")));
    EXPECT_EQ(search(dir, "OUT\\*.*", 0), (std::vector<std::string>{"README.TXT"}));
    // The mask adds directories to the plain files, of which this folder has none. "NEWDIR" comes
    // before "out" because 'N' (0x4E) is a lower byte than 'o' (0x6F).
    EXPECT_EQ(search(dir, "*.*", ATTR_DIRECTORY), (std::vector<std::string>{"NEWDIR", "OUT"}));
}

TEST(Paths, DrivePrefixesAndShiftJisSecondBytes) {
    Scratch dir;
    // A hex escape runs on as long as hex digits follow. The 'z' ends this one; a letter from a to
    // f in its place would be taken into the escape.
    dir.write("a\x82\x61z.txt", "");
    EXPECT_EQ(get_attributes("C:"), ATTR_DIRECTORY);
    EXPECT_EQ(get_attributes("C:\\"), ATTR_DIRECTORY);
    // This looks outside the scratch folder: the machine that runs the test needs a "tmp" at the
    // root that C: stands for.
    EXPECT_EQ(names_of(find_files("C:\\TMP", ATTR_DIRECTORY)), std::vector<std::string>{"TMP"});

    // 0x95 0x5C is one character: its second byte is no separator.
    const std::string name = "\x95\x5C.TXT";
    // Cut at the 0x5C, the backslash byte, this name would become a folder 0x95 with a file ".TXT"
    // in it, and the open would fail for want of that folder.
    ASSERT_TRUE(File::open(dir.dos(name), OpenMode::create_write).is_open());
    EXPECT_TRUE(dir.exists(name));
    // Only single-byte letters are upper-cased; 0x82 0x61 keeps its lower-case second byte.
    EXPECT_EQ(search(dir, "A*.*", 0), std::vector<std::string>{"A\x82\x61Z.TXT"});
}

TEST(Search, NamesDifferingOnlyInCaseAnswerTheFirstInByteOrderOnce) {
    Scratch dir;
    // 'R' (0x52) sorts before 'r' (0x72), so this file is the one the name stands for. The
    // contents differ in length, 5 bytes against 7, so that the size alone tells which one was
    // answered.
    dir.write("Readme.txt", "first");
    dir.write("readme.txt", "second!");

    testing::internal::CaptureStderr();
    const std::vector<DirEntry> all = find_files(dir.dos("*.*"), 0);
    // A name without wildcards has to settle on the same file as the wildcard search before it.
    // Both run under one capture, so a second warning would be seen.
    const std::vector<DirEntry> one = find_files(dir.dos("README.TXT"), 0);
    const std::string warnings = testing::internal::GetCapturedStderr();

    ASSERT_EQ(names_of(all), std::vector<std::string>{"README.TXT"});
    EXPECT_EQ(all[0].size, 5u);
    ASSERT_EQ(names_of(one), std::vector<std::string>{"README.TXT"});
    EXPECT_EQ(one[0].size, 5u);
    // One warning naming both, and only once however often the folder is searched.
    EXPECT_NE(warnings.find("readme.txt"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Readme.txt"), std::string::npos) << warnings;
    // The first newline being the last character means a single line. With no output at all both
    // sides would be npos and agree, so the two searches for the names above are needed to rule
    // that out.
    EXPECT_EQ(warnings.find('\n'), warnings.size() - 1) << warnings;

    File file = File::open(dir.dos("README.TXT"), OpenMode::read);
    EXPECT_EQ(read_all(file), "first");
    // With the first one gone, the name stands for the other.
    ASSERT_TRUE(remove_file(dir.dos("README.TXT")));
    EXPECT_TRUE(dir.exists("readme.txt"));
    File other = File::open(dir.dos("README.TXT"), OpenMode::read);
    EXPECT_EQ(read_all(other), "second!");
}

// A folder of thousands of names, read once and changed by many makes and removals: every name
// keeps standing for its own host entry, whatever the case it is asked in.
TEST(Paths, AFolderOfManyNamesKeepsItsNamesThroughMakesAndRemovals) {
    Scratch dir;
    std::filesystem::create_directory(dir.host("many"));
    constexpr int COUNT = 3000;
    // The host gets the 1500 even numbers, before the platform code first looks into the folder.
    for (int i = 0; i < COUNT; i += 2) dir.write("many/f" + std::to_string(i) + ".Txt", "");
    dir.write("many/Twin", "first");
    dir.write("many/twin", "second");

    // The odd names are made by this process, in a case of their own, and half of all go again.
    for (int i = 1; i < COUNT; i += 2)
        ASSERT_TRUE(
            File::open(dir.dos("MANY\\f" + std::to_string(i) + ".tXT"), OpenMode::create_write)
                .is_open());
    // Takes away the multiples of 4, which are 750 of the 1500 names written on the host. The
    // other even numbers and all the odd ones stay.
    for (int i = 0; i < COUNT; i += 4)
        ASSERT_TRUE(remove_file(dir.dos("MANY\\F" + std::to_string(i) + ".TXT")));
    for (int i = 0; i < COUNT; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Three histories, two spellings: f4 was removed and is made again as "F4.TXT" but must
        // come back as "f4.Txt", f6 was never touched and is still "f6.Txt", and f5 keeps the
        // "f5.tXT" this process gave it.
        const std::string host = i % 4 == 0   ? name + ".Txt"  // made again: the former spelling
                                 : i % 2 == 0 ? name + ".Txt"
                                              : name + ".tXT";
        if (i % 4 == 0) {
            // Looked at before the name is made again, so that finding it afterwards proves the
            // new file took the former spelling.
            EXPECT_FALSE(dir.exists("many/" + host)) << host;
            ASSERT_TRUE(
                File::open(dir.dos("MANY\\F" + std::to_string(i) + ".TXT"), OpenMode::create_write)
                    .is_open());
        }
        EXPECT_TRUE(dir.exists("many/" + host)) << host;
        // Asks in yet another mix of cases, upper for the folder and lower for the file, and must
        // get the host's spelling of both.
        EXPECT_EQ(host_path(dir.dos("MANY\\" + name + ".txt")), dir.host("many/" + host).string());
    }
    // The two twins differ only in case, which can bring a warning. It is caught and dropped here,
    // as another test checks its text.
    testing::internal::CaptureStderr();
    // All 3000 numbers exist again by now, and the two twins answer as one name, which makes 3001.
    EXPECT_EQ(search(dir, "MANY\\*.*", 0).size(), static_cast<std::size_t>(COUNT + 1));
    EXPECT_EQ(search(dir, "MANY\\F2999.*", 0), std::vector<std::string>{"F2999.TXT"});
    testing::internal::GetCapturedStderr();
    File twin = File::open(dir.dos("MANY\\TWIN"), OpenMode::read);
    EXPECT_EQ(read_all(twin), "first");
}

TEST(Search, DosWildcardsOnTheEightPlusThreePositions) {
    Scratch dir;
    for (const char* name :
         {"a.b.x", "a.tx", "ab.tx", "abc.tx", "longfilename.text", "readme", "readme.txt"})
        dir.write(name, "");
    // Names and wildcard patterns are both cut to 8 and 3 characters before they are compared.
    // "LONGFILEN?" thus becomes "LONGFILE" with no extension and misses a name whose extension is
    // "TEX", while "*.TEXT" becomes "*.TEX" and finds it. A '?' also matches a position past the
    // end, so "A?.TX" takes "A.TX". "A.B*" finds "A.B.X" because the extension begins at the first
    // dot. Without wildcards nothing is cut, so "LONGFILE.TEX" finds nothing.
    const struct {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*.*", {"A.B.X", "A.TX", "AB.TX", "ABC.TX", "LONGFILENAME.TEXT", "README", "README.TXT"}},
        {"????????.???",
         {"A.B.X", "A.TX", "AB.TX", "ABC.TX", "LONGFILENAME.TEXT", "README", "README.TXT"}},
        {"*.", {"README"}},
        {"A?.TX", {"A.TX", "AB.TX"}},
        {"*.TX", {"A.TX", "AB.TX", "ABC.TX"}},
        {"a*.tx", {"A.TX", "AB.TX", "ABC.TX"}},
        {"A.B*", {"A.B.X"}},
        // A long name is matched by its first 8 and 3 characters and answered whole.
        {"LONGFILE.TE?", {"LONGFILENAME.TEXT"}},
        {"LONGFILENAME.T*", {"LONGFILENAME.TEXT"}},
        {"LONGFILEN?", {}},
        {"*.TEXT", {"LONGFILENAME.TEXT"}},
        // Without wildcards: that one entry, or nothing.
        {"README", {"README"}},
        {"LONGFILE.TEX", {}},
        {"NOTHERE.TXT", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(dir, c.pattern, 0), c.expected) << c.pattern;
}

TEST(Search, AttributeMasksAndKindsOfEntries) {
    Scratch dir;
    dir.write("a.txt", "abc");
    dir.write("ro.txt", "");
    // Without the owner's write bit the file answers as read-only.
    chmod(dir.host("ro.txt").c_str(), 0444);
    // A leading dot makes an entry hidden; the host has no other mark for it here.
    dir.write(".hidden", "");
    std::filesystem::create_directory(dir.host("sub"));
    std::filesystem::create_directory(dir.host(".hdir"));
    ASSERT_EQ(mkfifo(dir.host("pipe").c_str(), 0644), 0);
    // Relative link targets are resolved from the folder that holds the link, so these three point
    // to a folder, to a file and to nothing inside the scratch folder.
    std::filesystem::create_directory_symlink("sub", dir.host("lnk"));
    std::filesystem::create_symlink("a.txt", dir.host("lf"));
    std::filesystem::create_symlink("nowhere", dir.host("dang"));

    using V = std::vector<std::string>;
    // Read-only files need no bit in the mask, so "RO.TXT" is here. Hidden entries and folders are
    // left out, and the pipe and the dangling link stay out under every mask below.
    EXPECT_EQ(search(dir, "*.*", 0), (V{"A.TXT", "LF", "RO.TXT"}));
    // Read-only, hidden and system (1, 2 and 4) add ".HIDDEN" but not ".HDIR", which is a folder
    // as well and needs both bits.
    EXPECT_EQ(search(dir, "*.*", 0x07), (V{".HIDDEN", "A.TXT", "LF", "RO.TXT"}));
    // The directory bit alone adds "SUB" and the link to it, but again not ".HDIR", which is also
    // hidden.
    EXPECT_EQ(search(dir, "*.*", 0x10), (V{"A.TXT", "LF", "LNK", "RO.TXT", "SUB"}));
    EXPECT_EQ(search(dir, "*.*", 0x1F),
              (V{".HDIR", ".HIDDEN", "A.TXT", "LF", "LNK", "RO.TXT", "SUB"}));

    for (const DirEntry& entry : find_files(dir.dos("*.*"), 0x1F)) {
        // Files carry the archive bit 0x20 and folders do not: 0x22 is a hidden file, 0x21 a
        // read-only one, 0x12 a hidden folder. A link answers as what it points to, and only a
        // link to a folder is marked as linked.
        const struct {
            const char* name;
            std::uint8_t attributes;
            bool linked;
        } expected[] = {{".HDIR", 0x12, false}, {".HIDDEN", 0x22, false}, {"A.TXT", 0x20, false},
                        {"LF", 0x20, false},    {"LNK", 0x10, true},      {"RO.TXT", 0x21, false},
                        {"SUB", 0x10, false}};
        for (const auto& e : expected) {
            // An entry without a row would pass unchecked here; the search with the same mask
            // above is what fixes the set of names.
            if (entry.name != e.name) continue;
            EXPECT_EQ(entry.attributes, e.attributes) << e.name;
            EXPECT_EQ(entry.linked_directory, e.linked) << e.name;
        }
        if (entry.name == "A.TXT" || entry.name == "LF") {
            // Through the link this is the size of "abc", 3, and not the 5 characters of the
            // target's name.
            EXPECT_EQ(entry.size, 3u);
        }
    }

    // Existence tests: a directory only with the directory bit, "." and ".." only that way.
    EXPECT_EQ(search(dir, "SUB", 0), V{});
    EXPECT_EQ(search(dir, "SUB", 0x10), V{"SUB"});
    EXPECT_EQ(search(dir, "SUB\\..", 0x10), V{".."});
    // A pipe exists on the host, yet it is neither found nor given attributes, just as if the name
    // were missing.
    EXPECT_EQ(search(dir, "PIPE", 0x1F), V{});
    EXPECT_EQ(get_attributes(dir.dos("PIPE")), ATTR_MISSING);
    EXPECT_EQ(get_attributes(dir.dos("NOPE")), ATTR_MISSING);
    EXPECT_EQ(get_attributes(dir.dos(".HDIR")), 0x12);

    // A file opened by its name answers as the name does, from what its opening saw.
    for (const auto& [name, attributes] :
         {std::pair{".HIDDEN", 0x22}, {"A.TXT", 0x20}, {"LF", 0x20}, {"RO.TXT", 0x21}}) {
        // The name is handed to attributes() again because the hidden bit hangs on its leading
        // dot, not on the opened file.
        File file = File::open(dir.dos(name), OpenMode::read_regular);
        ASSERT_TRUE(file.is_open()) << name;
        EXPECT_EQ(file.attributes(dir.dos(name)), attributes) << name;
    }
}

TEST(Attributes, ReadOnlyIsTheOwnerWriteBit) {
    Scratch dir;
    dir.write("f.txt", "");
    const auto mode = [&] { return std::filesystem::status(dir.host("f.txt")).permissions(); };
    const auto before = mode();

    // Hidden and system have no place in the host's permissions. They are dropped without an
    // error, and reading the attributes back gives read-only and archive alone.
    EXPECT_TRUE(set_attributes(dir.dos("F.TXT"), ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM));
    // Only the owner's write bit changes. Those of the group and of others stay as they were, so
    // that clearing read-only can restore the mode.
    EXPECT_EQ(mode(), before & ~std::filesystem::perms::owner_write);
    EXPECT_EQ(get_attributes(dir.dos("F.TXT")), ATTR_READ_ONLY | ATTR_ARCHIVE);
    EXPECT_TRUE(set_attributes(dir.dos("F.TXT"), ATTR_ARCHIVE));
    EXPECT_EQ(mode(), before | std::filesystem::perms::owner_write);
    EXPECT_FALSE(set_attributes(dir.dos("NOPE"), ATTR_ARCHIVE));
}

TEST(Stamps, ModificationTimeAsDosStampRoundedAndClamped) {
    // The expected values below are in UTC, and a DOS stamp holds local time, so the zone must be
    // set before any stamp is read.
    test::use_utc();
    Scratch dir;
    // A date is (year - 1980) << 9 | month << 5 | day, a time hour << 11 | minute << 5 | second /
    // 2. Seconds 4 and 5 both give 2, so odd seconds round down. Times before 1980 become 0x0021,
    // 1 January 1980 at midnight; times after 2107 become 0xFF9F and 0xBF7D, 31 December 2107 at
    // 23:59:58.
    const struct {
        std::time_t mtime;
        std::uint16_t date, time;
    } cases[] = {
        {utc(2000, 1, 2, 3, 4, 5), 20 << 9 | 1 << 5 | 2, 3 << 11 | 4 << 5 | 2},
        {utc(2000, 1, 2, 3, 4, 4), 20 << 9 | 1 << 5 | 2, 3 << 11 | 4 << 5 | 2},
        {utc(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
        {utc(1979, 12, 31, 23, 59, 59), 0x0021, 0x0000},
        {utc(1970, 1, 1, 0, 0, 0), 0x0021, 0x0000},
        {utc(2107, 12, 31, 23, 59, 59), 0xFF9F, 0xBF7D},
        {utc(2108, 1, 1, 0, 0, 0), 0xFF9F, 0xBF7D},
        {utc(2200, 6, 1, 12, 0, 0), 0xFF9F, 0xBF7D},
    };
    dir.write("f", "");
    for (const auto& c : cases) {
        const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        // The time changes on the host between searches of the same name, so each search has to
        // read it afresh and not from a remembered listing.
        ASSERT_EQ(utimensat(AT_FDCWD, dir.host("f").c_str(), times, 0), 0);
        const std::vector<DirEntry> found = find_files(dir.dos("F"), 0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].stamp.date, c.date) << c.mtime;
        EXPECT_EQ(found[0].stamp.time, c.time) << c.mtime;
        File file = File::open(dir.dos("F"), OpenMode::read);
        const std::optional<DosStamp> stamp = file.get_stamp();
        ASSERT_TRUE(stamp);
        // The open file and the search must turn the same host time into the same stamp.
        EXPECT_EQ(stamp->value(), found[0].stamp.value());
    }

    File file = File::open(dir.dos("F"), OpenMode::read_write);
    // The stamp takes the time first and the date second, the reverse of the table above.
    ASSERT_TRUE(file.set_stamp(DosStamp{3 << 11 | 4 << 5 | 2, 20 << 9 | 1 << 5 | 2}));
    file.close();
    struct stat info {};
    ASSERT_EQ(stat(dir.host("f").c_str(), &info), 0);
    // The stored 2 stands for 4 seconds, so a stamp set and read back lands on an even second.
    EXPECT_EQ(info.st_mtime, utc(2000, 1, 2, 3, 4, 4));
}

TEST(Access, ReadOnlyFilesAreRefusedForWritingAndDeletingEvenForRoot) {
    Scratch dir;
    dir.write("ro.txt", "keep");
    chmod(dir.host("ro.txt").c_str(), 0444);
    std::filesystem::create_directory(dir.host("sub"));

    // The two creating modes would empty an existing file, so the refusal has to come before the
    // host's open cuts it; the contents are checked after the loop. Root passes the host's
    // permission checks, so the platform code must look at the write bit itself.
    for (OpenMode mode :
         {OpenMode::read_write, OpenMode::create_write, OpenMode::create_read_write}) {
        OpenStatus status = OpenStatus::ok;
        EXPECT_FALSE(File::open(dir.dos("RO.TXT"), mode, &status).is_open());
        EXPECT_EQ(status, OpenStatus::access_denied);
    }
    EXPECT_EQ(dir.read("ro.txt"), "keep");
    // On a POSIX host deleting depends on the folder's permissions and not on the file's, so this
    // refusal too is the platform code's own.
    EXPECT_FALSE(remove_file(dir.dos("RO.TXT")));
    EXPECT_TRUE(dir.exists("ro.txt"));

    // Starts from a failure so that the ok below must have been written by the open.
    OpenStatus status = OpenStatus::failed;
    File readable = File::open(dir.dos("RO.TXT"), OpenMode::read, &status);
    EXPECT_EQ(status, OpenStatus::ok);
    EXPECT_EQ(read_all(readable), "keep");

    File::open(dir.dos("MISSING"), OpenMode::read, &status);
    EXPECT_EQ(status, OpenStatus::not_found);
    // A directory is no file to open.
    File::open(dir.dos("SUB"), OpenMode::read, &status);
    EXPECT_EQ(status, OpenStatus::access_denied);
}

TEST(Rename, NeverReplacesAnExistingName) {
    Scratch dir;
    dir.write("a", "A");
    dir.write("b", "B");
    std::filesystem::create_directory(dir.host("d1"));
    dir.write("d1/f", "");
    // The host's plain rename would replace "b" without a word. Both files are read back to show
    // that neither was touched.
    EXPECT_FALSE(rename_file(dir.dos("A"), dir.dos("B")));
    EXPECT_EQ(dir.read("a"), "A");
    EXPECT_EQ(dir.read("b"), "B");

    ASSERT_TRUE(rename_file(dir.dos("A"), dir.dos("C")));
    EXPECT_EQ(dir.read("C"), "A");
    EXPECT_FALSE(dir.exists("a"));
    // In byte order of the host names: "C" (made as given) before "b".
    EXPECT_EQ(search(dir, "*.*", 0), (std::vector<std::string>{"C", "B"}));
    // The source is gone since the rename to "C", so there is nothing to move.
    EXPECT_FALSE(rename_file(dir.dos("A"), dir.dos("D")));

    // A name moved away and made again keeps the host's spelling (the rewrite of an archive
    // renames it to a backup and then makes it anew).
    ASSERT_TRUE(rename_file(dir.dos("B"), dir.dos("E")));
    ASSERT_TRUE(File::open(dir.dos("B"), OpenMode::create_write).is_open());
    EXPECT_TRUE(dir.exists("b"));
    ASSERT_TRUE(remove_file(dir.dos("B")));
    // Moving a file onto a name that was removed also takes the host's former spelling, "b" and
    // not "B".
    ASSERT_TRUE(rename_file(dir.dos("E"), dir.dos("B")));
    EXPECT_EQ(dir.read("b"), "B");

    // A directory that moves takes its listing with it.
    EXPECT_EQ(search(dir, "D1\\*.*", 0), std::vector<std::string>{"F"});
    ASSERT_TRUE(rename_file(dir.dos("D1"), dir.dos("D2")));
    EXPECT_EQ(search(dir, "D1\\*.*", 0), std::vector<std::string>{});
    EXPECT_EQ(search(dir, "D2\\*.*", 0), std::vector<std::string>{"F"});
}

TEST(Rename, TheReplacingRenameSwapsInOneStepAndTheDirectorySyncs) {
    Scratch dir;
    dir.write("arc.lzh", "old archive");
    dir.write("new", "new archive");
    ASSERT_TRUE(replace_file(dir.dos("NEW"), dir.dos("ARC.LZH")));
    // The host's spelling of the replaced name stays.
    EXPECT_EQ(dir.read("arc.lzh"), "new archive");
    EXPECT_FALSE(dir.exists("new"));
    EXPECT_FALSE(dir.exists("ARC.LZH"));
    EXPECT_EQ(search(dir, "*.*", 0), std::vector<std::string>{"ARC.LZH"});
    // The source went with the first replacement. A failed one must leave the target as it was.
    EXPECT_FALSE(replace_file(dir.dos("NEW"), dir.dos("ARC.LZH")));
    EXPECT_EQ(dir.read("arc.lzh"), "new archive");

    // The path names a file, but what is synced is the folder that holds it. The file itself need
    // not exist, as the next line shows; the folder must.
    EXPECT_TRUE(sync_directory(dir.dos("ARC.LZH")));
    EXPECT_TRUE(sync_directory(dir.dos("NOT-YET.TXT")));
    EXPECT_FALSE(sync_directory(dir.dos("NONE\\A.TXT")));
}

TEST(Files, AnExclusiveCreateNeverTakesAnExistingNameNorFollowsALink) {
    Scratch dir;
    // Made before the folder is first looked at: the listing is read once per run.
    dir.write("victim", "keep me");
    dir.write("ro", "read-only");
    chmod(dir.host("ro").c_str(), 0444);
    std::filesystem::create_symlink(dir.host("victim"), dir.host("link"));
    std::filesystem::create_symlink(dir.host("nowhere"), dir.host("dangling"));
    // The mask belongs to the whole process. It is fixed here so that the modes below can be told
    // exactly, and put back at the end of the test.
    const mode_t old_mask = umask(022);
    OpenStatus status = OpenStatus::ok;
    File made = File::open(dir.dos("HAKO_.)2("), OpenMode::create_new, &status);
    ASSERT_TRUE(made.is_open());
    EXPECT_EQ(status, OpenStatus::ok);
    struct stat info {};
    ASSERT_EQ(stat(dir.host("HAKO_.)2(").c_str(), &info), 0);
    // A mask of 022 takes nothing from the owner's bits and would leave 0644 of an ordinary 0666,
    // so the 0600 must come from the create itself. Nobody else can read the file until its final
    // permissions are set.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(made.is_named(dir.dos("HAKO_.)2(")));

    // Taken names: a file (read-only or not), a link to a file, a dangling link.
    for (const char* name : {"HAKO_.)2(", "RO", "LINK", "DANGLING"}) {
        SCOPED_TRACE(name);
        File again = File::open(dir.dos(name), OpenMode::create_new, &status);
        EXPECT_FALSE(again.is_open());
        // A read-only file answers "exists" as well, not "access denied": for this mode the name
        // being taken is what counts.
        EXPECT_EQ(status, OpenStatus::exists);
    }
    EXPECT_EQ(dir.read("victim"), "keep me");
    // A create that followed the dangling link would have made this file.
    EXPECT_FALSE(dir.exists("nowhere"));
    EXPECT_FALSE(made.is_named(dir.dos("LINK")));
    File victim = File::open(dir.dos("VICTIM"), OpenMode::read);
    // With true the link is followed to the file it points to. Without it the link itself is
    // compared, and that is never the opened file.
    EXPECT_TRUE(victim.is_named(dir.dos("LINK"), true));
    EXPECT_FALSE(victim.is_named(dir.dos("LINK")));

    // Its final permissions: those of the file it stands for, or of a new file.
    chmod(dir.host("victim").c_str(), 04751);
    ASSERT_TRUE(made.set_permissions_like(dir.dos("VICTIM")));
    ASSERT_EQ(stat(dir.host("HAKO_.)2(").c_str(), &info), 0);
    // The mask 07777 shows the special bits too: of 04751 the set-user-ID bit is left behind and
    // 0751 is taken over.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    ASSERT_TRUE(made.set_permissions_like(dir.dos("NO-SUCH.LZH")));
    ASSERT_EQ(stat(dir.host("HAKO_.)2(").c_str(), &info), 0);
    // With no file to copy from, the mode is that of an ordinary new file: 0666 less the mask 022.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    umask(old_mask);
}

TEST(Files, OnlyNotFoundSaysNotFoundAndSourcesMustBeRegularFiles) {
    Scratch dir;
    dir.write("file", "");
    dir.write("data", "bytes");
    std::filesystem::create_symlink(dir.host("data"), dir.host("to-data"));
    // A link to itself can never be resolved. The host reports that as an error other than a
    // missing name, so the status must be failed.
    std::filesystem::create_symlink(dir.host("loop"), dir.host("loop"));
    ASSERT_EQ(mkfifo(dir.host("fifo").c_str(), 0600), 0);
    OpenStatus status = OpenStatus::ok;
    EXPECT_FALSE(File::open(dir.dos("NONE.LZH"), OpenMode::read_write, &status).is_open());
    EXPECT_EQ(status, OpenStatus::not_found);
    EXPECT_FALSE(File::open(dir.dos("NONE\\A.LZH"), OpenMode::read, &status).is_open());
    EXPECT_EQ(status, OpenStatus::not_found);
    EXPECT_FALSE(File::open(dir.dos("FILE\\A.LZH"), OpenMode::read, &status).is_open());
    // A plain file stands where a folder is needed. That is not the same as a missing folder,
    // which the check before answers with not_found.
    EXPECT_EQ(status, OpenStatus::failed);
    EXPECT_FALSE(File::open(dir.dos("LOOP"), OpenMode::read_write, &status).is_open());
    EXPECT_EQ(status, OpenStatus::failed);

    // A FIFO without a writer is refused at once instead of holding the open; a device too.
    EXPECT_FALSE(File::open(dir.dos("FIFO"), OpenMode::read_regular, &status).is_open());
    EXPECT_EQ(status, OpenStatus::not_regular);
    EXPECT_FALSE(File::open("/dev/zero", OpenMode::read_regular, &status).is_open());
    EXPECT_EQ(status, OpenStatus::not_regular);
    // The rule is about what is opened in the end, so a link to a regular file is accepted.
    File source = File::open(dir.dos("TO-DATA"), OpenMode::read_regular, &status);
    ASSERT_TRUE(source.is_open());
    EXPECT_EQ(read_all(source), "bytes");
}

TEST(Files, AnAdvisoryLockIsHeldUntilItsFileIsClosedOrItsProcessEnds) {
    Scratch dir;
    File first = File::open(dir.dos("LOCK"), OpenMode::create_new);
    ASSERT_TRUE(first.is_open());
    EXPECT_EQ(first.try_lock(), LockStatus::locked);
    File second = File::open(dir.dos("LOCK"), OpenMode::read_write);
    ASSERT_TRUE(second.is_open());
    // Both openings are in this one process, so the lock must belong to the opening. A lock held
    // by the process as a whole would be granted here.
    EXPECT_EQ(second.try_lock(), LockStatus::busy);
    first.close();
    EXPECT_EQ(second.try_lock(), LockStatus::locked);

    // A process that dies holding the lock gives it up.
    const pid_t child = fork();
    if (child == 0) {
        File held = File::open(dir.dos("LOCK2"), OpenMode::create_new);
        // SIGKILL lets no destructor or handler run, so only the host can free the lock. If the
        // lock was not taken, the child exits normally and the WIFSIGNALED check fails.
        if (held.try_lock() == LockStatus::locked) kill(getpid(), SIGKILL);
        // _exit skips the exit handlers and buffers the child copied from the test program, which
        // would otherwise run a second time.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    File left = File::open(dir.dos("LOCK2"), OpenMode::read_write);
    ASSERT_TRUE(left.is_open());
    EXPECT_EQ(left.try_lock(), LockStatus::locked);
}

TEST(Files, SeekingAndCuttingActOnRegularFilesAndAreLeftOutElsewhere) {
    Scratch dir;
    File file = File::open(dir.dos("F.BIN"), OpenMode::create_read_write);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.is_regular());
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(file.write(bytes), 6);
    ASSERT_TRUE(file.seek(2));
    std::uint8_t two[2];
    EXPECT_EQ(file.read(two), 2);
    EXPECT_EQ(two[0], 3);
    EXPECT_TRUE(file.seek_relative(-1));
    // The read went from 2 to 4 and the step back leads to 3. The cut there leaves 3 of the 6
    // bytes, which is where seek_end then lands.
    EXPECT_EQ(file.tell(), 3u);
    EXPECT_TRUE(file.truncate_here());
    EXPECT_TRUE(file.seek_end());
    EXPECT_EQ(file.tell(), 3u);
    EXPECT_EQ(file.read(two), 0);
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(file.close());
    // Closing a closed file does nothing and reports success.
    EXPECT_TRUE(file.close());
    EXPECT_EQ(std::filesystem::file_size(dir.host("F.BIN")), 3u);

    File null = File::open(NULL_DEVICE, OpenMode::create_write);
    ASSERT_TRUE(null.is_open());
    EXPECT_FALSE(null.is_regular());
    EXPECT_EQ(null.write(bytes), 6);
    // On a device the seeks and the cut report success without doing anything, even a step that
    // would lead before the start. The position is then the count of bytes written, 6.
    EXPECT_TRUE(null.seek(100));
    EXPECT_TRUE(null.seek_relative(-200));
    EXPECT_TRUE(null.truncate_here());
    EXPECT_EQ(null.tell(), 6u);
    const std::optional<FileId> device = null.id();
    ASSERT_TRUE(device);
    EXPECT_TRUE(null.close());

    // Each later opening is as good as the first, also when another was closed before it.
    File again = File::open(NULL_DEVICE, OpenMode::create_write);
    File third = File::open(NULL_DEVICE, OpenMode::create_write);
    ASSERT_TRUE(again.is_open() && third.is_open());
    // Closing one opening must not disturb the other, which is still used below.
    EXPECT_TRUE(again.close());
    EXPECT_FALSE(third.is_regular() || third.is_console());
    EXPECT_EQ(third.write(bytes), 6);
    // The count belongs to each opening: 6 here, not added to what the first one wrote.
    EXPECT_EQ(third.tell(), 6u);
    EXPECT_EQ(third.id(), device);
    EXPECT_TRUE(third.close());
}

}  // namespace
}  // namespace hako::platform
