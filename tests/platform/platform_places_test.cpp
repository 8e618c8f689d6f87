// platform_places_test.cpp -- a member's place below a target folder: every entry counts as
// itself, no directory is entered through a link, a file is never opened through one, and a new
// file takes its place by a rename that replaces the entry itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scratch.h"

namespace hako::platform {
namespace {

namespace fs = std::filesystem;
using test::Scratch;

// target/ with a folder, a file, links and a FIFO; outside/ beside it.
class Places : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.host("target/Sub"));
        fs::create_directories(dir.host("outside"));
        dir.write("target/Sub/f.txt", "inside");
        dir.write("outside/victim.txt", "victim");
        fs::create_symlink("f.txt", dir.host("target/Sub/L"));
        fs::create_directory_symlink(dir.host("outside"), dir.host("target/LD"));
        fs::create_symlink(dir.host("outside/victim.txt"), dir.host("target/V.TXT"));
        mkfifo(dir.host("target/P").c_str(), 0644);
    }
    std::string base() const { return dir.dos("TARGET\\"); }

    Scratch dir;
};

TEST_F(Places, EachEntryCountsAsItselfAndNoLinkIsEntered) {
    struct Case {
        std::string below;
        PlaceKind kind;
    };
    const std::vector<Case> cases = {
        {"SUB", PlaceKind::directory},
        {"sub\\F.TXT", PlaceKind::file},
        {"SUB\\L", PlaceKind::link},
        {"LD", PlaceKind::link},
        {"ld\\VICTIM.TXT", PlaceKind::link},
        {"LD\\NEW\\X", PlaceKind::link},
        {"P", PlaceKind::other},
        {"P\\X", PlaceKind::other},
        {"NOPE", PlaceKind::missing},
        {"NOPE\\X", PlaceKind::missing},
        {"SUB\\F.TXT\\X", PlaceKind::file},
        {"..\\OUTSIDE", PlaceKind::other},
        {"SUB\\..\\LD", PlaceKind::other},
        {"SUB\\\\F.TXT", PlaceKind::other},
        {"", PlaceKind::other},
    };
    for (const Case& c : cases) EXPECT_EQ(find_place(base(), c.below).kind, c.kind) << c.below;
    // A link's own attributes: never read-only, whatever it points to.
    EXPECT_EQ(find_place(base(), "V.TXT").attributes & ATTR_READ_ONLY, 0);
}

// The permission bits of a host file, not through a link.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
}

TEST_F(Places, ALinkIsReplacedAndWhatItPointsToIsLeftAlone) {
    fs::permissions(dir.host("outside/victim.txt"), fs::perms::owner_read);
    OpenStatus status;
    File file = File::create_beside_place(base(), "v.txt", "HAKO_NEW.TMP", &status);
    ASSERT_EQ(status, OpenStatus::ok);
    // The owner's alone until it has its name.
    EXPECT_EQ(mode_of(dir.host("target/HAKO_NEW.TMP")) & 077, 0u);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    EXPECT_EQ(file.write(bytes), 3);
    EXPECT_TRUE(file.set_attributes(ATTR_READ_ONLY | ATTR_ARCHIVE));
    EXPECT_TRUE(file.is_at_place(base(), "HAKO_NEW.TMP"));
    EXPECT_FALSE(file.is_unnamed());
    EXPECT_TRUE(file.take_place(base(), "HAKO_NEW.TMP", "v.txt", &status));
    const std::optional<FileId> id = file.id();
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/V.TXT"), "new");
    EXPECT_FALSE(dir.exists("target/HAKO_NEW.TMP"));
    EXPECT_EQ(find_place(base(), "V.TXT").kind, PlaceKind::file);
    EXPECT_EQ(find_place(base(), "V.TXT").id, id);
    EXPECT_EQ(find_place(base(), "V.TXT").attributes & ATTR_READ_ONLY, ATTR_READ_ONLY);
    EXPECT_EQ(dir.read("outside/victim.txt"), "victim");
    EXPECT_EQ(fs::status(dir.host("outside/victim.txt")).permissions(), fs::perms::owner_read);
}

TEST_F(Places, AFileWithOtherNamesIsReplacedAndKeepsItsBytesThere) {
    fs::create_hard_link(dir.host("target/Sub/f.txt"), dir.host("target/second"));
    fs::permissions(dir.host("target/Sub/f.txt"), fs::perms::owner_read | fs::perms::group_read);
    const FileId before = find_place(base(), "SUB\\F.TXT").id;
    File file = File::create_beside_place(base(), "SUB\\F.TXT", "HAKO_NEW.TMP");
    ASSERT_TRUE(file.is_open());
    EXPECT_NE(file.id(), before);
    // The permissions of the file it replaces, with the attributes' write bit.
    EXPECT_TRUE(file.set_attributes(ATTR_ARCHIVE));
    EXPECT_EQ(mode_of(dir.host("target/Sub/HAKO_NEW.TMP")), 0640u);
    EXPECT_TRUE(file.take_place(base(), "SUB\\HAKO_NEW.TMP", "SUB\\F.TXT"));
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/Sub/f.txt"), "");
    EXPECT_EQ(dir.read("target/second"), "inside");
    EXPECT_EQ(mode_of(dir.host("target/second")), 0440u);
    EXPECT_FALSE(dir.exists("target/Sub/F.TXT"));
}

TEST_F(Places, AFileForAFreePlaceHasNoNameUntilItTakesThePlace) {
    OpenStatus status;
    File file = File::create_beside_place(base(), "SUB\\NEW.TXT", "HAKO_NEW.TMP", &status);
    ASSERT_EQ(status, OpenStatus::ok);
    EXPECT_TRUE(file.is_unnamed());
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    EXPECT_EQ(file.write(bytes), 3);
    EXPECT_EQ(find_place(base(), "SUB\\NEW.TXT").kind, PlaceKind::missing);
    EXPECT_TRUE(file.take_place(base(), "SUB\\HAKO_NEW.TMP", "SUB\\NEW.TXT", &status));
    EXPECT_FALSE(file.is_unnamed());
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/Sub/NEW.TXT"), "new");

    // A place taken meanwhile is replaced, by way of the temporary name, which is left free.
    File second = File::create_beside_place(base(), "SUB\\OTHER.TXT", "HAKO_NEW.TMP");
    EXPECT_TRUE(second.is_unnamed());
    fs::create_symlink(dir.host("outside/victim.txt"), dir.host("target/Sub/OTHER.TXT"));
    EXPECT_TRUE(second.take_place(base(), "SUB\\HAKO_NEW.TMP", "SUB\\OTHER.TXT"));
    EXPECT_TRUE(second.close());
    EXPECT_EQ(find_place(base(), "SUB\\OTHER.TXT").kind, PlaceKind::file);
    EXPECT_EQ(dir.read("outside/victim.txt"), "victim");
    EXPECT_FALSE(dir.exists("target/Sub/HAKO_NEW.TMP"));

    // A file under the temporary name (there when the folder was first looked at) is for the
    // caller to look at: the name is asked for.
    fs::create_directory(dir.host("target/Left"));
    dir.write("target/Left/hako_new.tmp", "left");
    EXPECT_FALSE(
        File::create_beside_place(base(), "Left\\THIRD.TXT", "HAKO_NEW.TMP", &status).is_open());
    EXPECT_EQ(status, OpenStatus::exists);
}

TEST_F(Places, NothingIsOpenedThroughALinkOrOnAFifoOrADirectory) {
    struct Case {
        std::string below, temporary;
        OpenStatus status;
    };
    for (const Case& c :
         {Case{"LD\\VICTIM.TXT", "T", OpenStatus::failed},
          Case{"LD\\NEW.TXT", "T", OpenStatus::failed}, Case{"SUB", "T", OpenStatus::access_denied},
          Case{"SUB\\NEW.TXT", "L", OpenStatus::exists},
          Case{"NEW.TXT", "v.txt", OpenStatus::exists}, Case{"NEW.TXT", "P", OpenStatus::exists}}) {
        OpenStatus status = OpenStatus::ok;
        EXPECT_FALSE(File::create_beside_place(base(), c.below, c.temporary, &status).is_open())
            << c.below;
        EXPECT_EQ(status, c.status) << c.below;
    }
    for (const auto& [below, expected] :
         {std::pair{"SUB\\L", OpenStatus::failed}, std::pair{"LD\\VICTIM.TXT", OpenStatus::failed},
          std::pair{"P", OpenStatus::not_regular}, std::pair{"SUB", OpenStatus::not_regular},
          std::pair{"NOPE", OpenStatus::not_found}}) {
        OpenStatus status = OpenStatus::ok;
        EXPECT_FALSE(File::open_in_place(base(), below, &status).is_open()) << below;
        EXPECT_EQ(status, expected) << below;
    }
    OpenStatus status = OpenStatus::ok;
    File file = File::create_beside_place(base(), "NEW.TXT", "T");
    EXPECT_FALSE(file.take_place(base(), "T", "LD\\VICTIM.TXT", &status));
    EXPECT_FALSE(file.take_place(base(), "T", "SUB", &status));
    EXPECT_EQ(status, OpenStatus::access_denied);
    EXPECT_FALSE(make_place_directory(base(), "LD\\NEW"));
    EXPECT_FALSE(remove_place(base(), "LD\\VICTIM.TXT"));
    EXPECT_FALSE(remove_place(base(), "SUB"));
    EXPECT_EQ(dir.read("outside/victim.txt"), "victim");
    EXPECT_EQ(dir.read("target/Sub/f.txt"), "inside");
    EXPECT_FALSE(dir.exists("outside/NEW"));
    EXPECT_FALSE(dir.exists("outside/T"));
    EXPECT_FALSE(dir.exists("target/T"));
    // What may be made is made below the target, and a link removed is only the link.
    EXPECT_TRUE(make_place_directory(base(), "SUB\\NEW"));
    EXPECT_TRUE(fs::is_directory(dir.host("target/Sub/NEW")));
    EXPECT_TRUE(remove_place(base(), "LD"));
    EXPECT_FALSE(dir.exists("target/LD"));
    EXPECT_TRUE(dir.exists("outside/victim.txt"));
}

// A directory entered by one call may be reused by the next; whatever takes its name meanwhile
// must still be seen by the next look at that name, and a link there is never passed.
TEST_F(Places, WhatTakesADirectorysNameBetweenCallsIsSeen) {
    ASSERT_EQ(find_place(base(), "SUB\\F.TXT").kind, PlaceKind::file);
    fs::rename(dir.host("target/Sub"), dir.host("target/Moved"));
    fs::create_directory_symlink(dir.host("outside"), dir.host("target/Sub"));
    EXPECT_EQ(find_place(base(), "SUB").kind, PlaceKind::link);
    EXPECT_EQ(find_place(base(), "SUB\\VICTIM.TXT").kind, PlaceKind::link);
    EXPECT_FALSE(File::create_beside_place(base(), "SUB\\NEW.TXT", "T").is_open());
    EXPECT_FALSE(make_place_directory(base(), "SUB\\NEW"));
    EXPECT_FALSE(dir.exists("outside/T"));
    EXPECT_FALSE(dir.exists("outside/NEW"));

    // A new directory of the same name is the one written into, not the one moved away.
    fs::remove(dir.host("target/Sub"));
    fs::create_directory(dir.host("target/Sub"));
    EXPECT_EQ(find_place(base(), "SUB").kind, PlaceKind::directory);
    EXPECT_EQ(find_place(base(), "SUB\\F.TXT").kind, PlaceKind::missing);
    File file = File::create_beside_place(base(), "SUB\\F.TXT", "T");
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.take_place(base(), "SUB\\T", "SUB\\F.TXT"));
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/Sub/F.TXT"), "");
    EXPECT_EQ(dir.read("target/Moved/f.txt"), "inside");
}

// A directory entered through its descriptor needs no look for the next member: only one that
// an earlier call entered, and no look has let go, counts; a link planted before the first entry
// is never taken for one, and one planted after it is never passed.
TEST_F(Places, OnlyADirectoryEnteredAndStillHeldNeedsNoLook) {
    EXPECT_FALSE(is_entered_directory(base(), "SUB"));
    EXPECT_FALSE(is_entered_directory(base(), "LD"));
    ASSERT_EQ(find_place(base(), "LD\\VICTIM.TXT").kind, PlaceKind::link);
    EXPECT_FALSE(is_entered_directory(base(), "LD"));
    ASSERT_EQ(find_place(base(), "sub\\F.TXT").kind, PlaceKind::file);
    EXPECT_TRUE(is_entered_directory(base(), "SUB"));
    EXPECT_FALSE(is_entered_directory(base(), "SUB\\L"));
    EXPECT_FALSE(is_entered_directory(dir.dos("OUTSIDE\\"), "SUB"));

    fs::rename(dir.host("target/Sub"), dir.host("target/Moved"));
    fs::create_directory_symlink(dir.host("outside"), dir.host("target/Sub"));
    File file = File::create_beside_place(base(), "SUB\\NEW.TXT", "T");
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.take_place(base(), "SUB\\T", "SUB\\NEW.TXT"));
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(dir.exists("target/Moved/NEW.TXT"));
    EXPECT_FALSE(dir.exists("outside/NEW.TXT"));
    EXPECT_EQ(find_place(base(), "SUB").kind, PlaceKind::link);
    EXPECT_FALSE(is_entered_directory(base(), "SUB"));
}

// What find_place answered stands for the look at creation: the permissions of the file it saw.
TEST_F(Places, AKnownPlaceIsNotLookedAtAgain) {
    fs::permissions(dir.host("target/Sub/f.txt"), fs::perms(0640));
    const Place seen = find_place(base(), "SUB\\F.TXT");
    ASSERT_EQ(seen.kind, PlaceKind::file);
    EXPECT_EQ(seen.permissions, 0640u);
    fs::permissions(dir.host("target/Sub/f.txt"), fs::perms(0604));
    File file = File::create_beside_place(base(), "SUB\\F.TXT", "T", nullptr, &seen);
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.set_attributes(ATTR_ARCHIVE));
    EXPECT_TRUE(file.take_place(base(), "SUB\\T", "SUB\\F.TXT"));
    EXPECT_TRUE(file.close());
    EXPECT_EQ(fs::status(dir.host("target/Sub/f.txt")).permissions(), fs::perms(0640));

    const Place folder = find_place(base(), "SUB");
    OpenStatus status = OpenStatus::ok;
    EXPECT_FALSE(File::create_beside_place(base(), "SUB", "T", &status, &folder).is_open());
    EXPECT_EQ(status, OpenStatus::access_denied);
}

}  // namespace
}  // namespace hako::platform
