// platform_places_test.cpp -- a member's place below a target folder: every entry counts as
// itself, no directory is entered through a link, and a file is never opened through one.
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

TEST_F(Places, ALinkIsReplacedAndWhatItPointsToIsLeftAlone) {
    fs::permissions(dir.host("outside/victim.txt"), fs::perms::owner_read);
    OpenStatus status;
    File file = File::create_in_place(base(), "v.txt", &status);
    ASSERT_EQ(status, OpenStatus::ok);
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    EXPECT_EQ(file.write(bytes), 3);
    EXPECT_TRUE(file.set_attributes(ATTR_READ_ONLY | ATTR_ARCHIVE));
    const std::optional<FileId> id = file.id();
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/V.TXT"), "new");
    EXPECT_EQ(find_place(base(), "V.TXT").kind, PlaceKind::file);
    EXPECT_EQ(find_place(base(), "V.TXT").id, id);
    EXPECT_EQ(find_place(base(), "V.TXT").attributes & ATTR_READ_ONLY, ATTR_READ_ONLY);
    EXPECT_EQ(dir.read("outside/victim.txt"), "victim");
    EXPECT_EQ(fs::status(dir.host("outside/victim.txt")).permissions(), fs::perms::owner_read);
}

TEST_F(Places, ARegularFileIsEmptiedInPlaceWithItsReadOnlyAttributeLifted) {
    fs::create_hard_link(dir.host("target/Sub/f.txt"), dir.host("target/second"));
    fs::permissions(dir.host("target/Sub/f.txt"), fs::perms::owner_read);
    const FileId before = find_place(base(), "SUB\\F.TXT").id;
    File file = File::create_in_place(base(), "SUB\\F.TXT");
    ASSERT_TRUE(file.is_open());
    EXPECT_EQ(file.id(), before);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/second"), "");
    EXPECT_EQ(find_place(base(), "SUB\\F.TXT").attributes & ATTR_READ_ONLY, 0);
}

TEST_F(Places, NothingIsOpenedThroughALinkOrOnAFifoOrADirectory) {
    struct Case {
        std::string below;
        OpenStatus status;
    };
    for (const Case& c :
         {Case{"LD\\VICTIM.TXT", OpenStatus::failed}, Case{"LD\\NEW.TXT", OpenStatus::failed},
          Case{"P", OpenStatus::failed}, Case{"SUB", OpenStatus::access_denied}}) {
        OpenStatus status = OpenStatus::ok;
        EXPECT_FALSE(File::create_in_place(base(), c.below, &status).is_open()) << c.below;
        EXPECT_EQ(status, c.status) << c.below;
    }
    EXPECT_FALSE(make_place_directory(base(), "LD\\NEW"));
    EXPECT_FALSE(remove_place(base(), "LD\\VICTIM.TXT"));
    EXPECT_FALSE(remove_place(base(), "SUB"));
    EXPECT_EQ(dir.read("outside/victim.txt"), "victim");
    EXPECT_FALSE(dir.exists("outside/NEW"));
    EXPECT_FALSE(dir.exists("outside/NEW.TXT"));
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
    EXPECT_FALSE(File::create_in_place(base(), "SUB\\NEW.TXT").is_open());
    EXPECT_FALSE(make_place_directory(base(), "SUB\\NEW"));
    EXPECT_FALSE(dir.exists("outside/NEW.TXT"));
    EXPECT_FALSE(dir.exists("outside/NEW"));

    // A new directory of the same name is the one written into, not the one moved away.
    fs::remove(dir.host("target/Sub"));
    fs::create_directory(dir.host("target/Sub"));
    EXPECT_EQ(find_place(base(), "SUB").kind, PlaceKind::directory);
    EXPECT_EQ(find_place(base(), "SUB\\F.TXT").kind, PlaceKind::missing);
    File file = File::create_in_place(base(), "SUB\\F.TXT");
    ASSERT_TRUE(file.is_open());
    EXPECT_TRUE(file.close());
    EXPECT_EQ(dir.read("target/Sub/F.TXT"), "");
    EXPECT_EQ(dir.read("target/Moved/f.txt"), "inside");
}

}  // namespace
}  // namespace hako::platform
