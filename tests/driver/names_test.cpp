// names_test.cpp -- the Shift-JIS helpers, name patterns and member selection, as tables.
#include "driver/names.h"

#include <gtest/gtest.h>

#include "driver/settings.h"

namespace hako::driver {
namespace {

TEST(SjisUpper, LeavesSecondBytesAndUpperCasesTheRest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"readme.txt", "README.TXT"},
        {"\x82\x61x", "\x82\x61X"},  // 'a' as a second byte stays, the 'x' after it does not
        {"a\xE0", "A\xE0"},          // a lead byte at the end ends the walk
        {"\xB1z", "\xB1Z"},          // a single-byte kana
    };
    for (auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(sjis_upper(text), c.out) << c.in;
    }
}

TEST(SjisCompare, OrdersDoubleByteAfterSingleByte) {
    EXPECT_EQ(sjis_compare("ABC", "ABC"), 0);
    EXPECT_LT(sjis_compare("AB", "ABC"), 0);
    EXPECT_GT(sjis_compare("ABC", "AB"), 0);
    EXPECT_LT(sjis_compare("\xB1", "\x82\x61"), 0);  // 0xB1 is single-byte, 0x82 a lead byte
    EXPECT_GT(sjis_compare("\x82\x61", "\xB1"), 0);
    EXPECT_EQ(sjis_compare("\x82\x62", "\x82\x61"), 1);  // at a second byte: the difference
    EXPECT_LT(sjis_compare("A", "B"), 0);
}

TEST(SjisFind, NeverTakesASecondByte) {
    EXPECT_FALSE(sjis_find("\x95\x5C", '\\'));  // the only 0x5C is a second byte
    EXPECT_EQ(sjis_find("A\\B\\C", '\\'), 1u);
    EXPECT_EQ(sjis_find_last("A\\B\\C", '\\'), 3u);
    EXPECT_EQ(sjis_find_last("\x95\x5C\\X", '\\'), 2u);
    EXPECT_FALSE(sjis_find("AB\x81", 'Z'));
    EXPECT_FALSE(sjis_find("", '\\'));
    std::string name = "\x95\x5CX.TXT";
    EXPECT_EQ(cut_to_directory(name), 0u);
    EXPECT_EQ(name, "");
}

TEST(NamePattern, Examples) {
    struct Case {
        std::string path, pattern, directory, display;
    } cases[] = {
        {"*.*", "???????????", "", "????????.???"},
        {"*.TX", "????????TX ", "", "????????.TX"},
        {"A*B.TXT", "A???????TXT", "", "A???????.TXT"},
        {"README", "README     ", "", "README"},
        {"VERYLONGNAME.TEXT", "VERYLONGTEX", "", "VERYLONG.TEX"},
        {"A.B.X", "A       B.X", "", "A.B.X"},
        {"SUB\\DIR\\", "           ", "SUB\\DIR\\", ""},
        {"C:FILE.C", "FILE    C  ", "C:", "FILE.C"},
        {"A?.TX", "A?      TX ", "", "A?.TX"},
    };
    for (auto& c : cases) {
        std::string path = c.path;
        NamePattern p = make_name_pattern(path);
        EXPECT_EQ(std::string(p.view()), c.pattern) << c.path;
        EXPECT_EQ(path, c.directory) << c.path;
        EXPECT_EQ(pattern_to_name(p), c.display) << c.path;
    }
}

class MatchMember : public ::testing::Test {
  protected:
    void SetUp() override { settings = Settings{}; }
    void add(std::string arg) {
        FileArgument a;
        a.pattern = make_name_pattern(arg);
        a.directory = arg;
        settings.file_args.push_back(a);
    }
};

TEST_F(MatchMember, PatternsAndDirectories) {
    struct Case {
        std::string argument, member;
        bool full_path, selected;
    } cases[] = {
        {"A?.TX", "A.TX", false, true},
        {"A?.TX", "AB.TX", false, true},
        {"A?.TX", "ABC.TX", false, false},
        {"A.*", "A", false, true},
        {"A.*", "A.TXT", false, true},
        {"A", "A.TXT", false, false},
        {"A", "A", false, true},
        {"*.TXT", "SUB\\F.TXT", false, true},
        {"*.TXT", "SUB\\F.TXT", true, false},
        {"*.TXT", "F.TXT", true, true},
        {"SUB\\*.*", "SUB\\F.TXT", false, true},
        {"SUB\\*.*", "F.TXT", false, false},
        {"SUB\\*.*", "OTHER\\SUB\\F.TXT", false, false},
        // Stored letters in any case meet the upper-cased arguments, in the name and the
        // directory alike.
        {"*.TXT", "f.txt", false, true},
        {"README.TXT", "ReadMe.txt", false, true},
        {"SUB\\F.TXT", "sub\\f.txt", false, true},
        {"SUB\\F.TXT", "Sub\\F.Txt", true, true},
        {"F.TXT", "sub\\f.txt", true, false},
        {"A", "b", false, false},
        // A second byte is never folded: 0x82 0x61 and 0x82 0x41 are two characters.
        {"\x82\x61X.TXT", "\x82\x61x.txt", false, true},
        {"\x82\x41X.TXT", "\x82\x61x.txt", false, false},
        {"\x82\x61X.TXT", "\x82\x41x.txt", false, false},
        // Matched byte for byte already (the '?' takes a lead byte, so the stored 'a' is a
        // character of its own): still selected.
        {"?\x82\x61", "\x82\x82\x61", false, true},
    };
    for (auto& c : cases) {
        SetUp();
        settings.match_full_path = c.full_path;
        add(c.argument);
        EXPECT_EQ(match_member(c.member), c.selected) << c.argument << " / " << c.member;
        EXPECT_EQ(settings.file_args[0].match_count, c.selected ? 1 : 0);
    }
}

TEST_F(MatchMember, EveryMatchingArgumentIsCounted) {
    add("*.TXT");
    add("A.*");
    add("B.*");
    EXPECT_TRUE(match_member("A.TXT"));
    EXPECT_EQ(settings.file_args[0].match_count, 1);
    EXPECT_EQ(settings.file_args[1].match_count, 1);
    EXPECT_EQ(settings.file_args[2].match_count, 0);
}

TEST_F(MatchMember, CountsStopAtTheirTop) {
    add("*.*");
    settings.file_args[0].match_count = UINT16_MAX - 1;
    EXPECT_TRUE(match_member("A"));
    EXPECT_TRUE(match_member("B"));
    EXPECT_EQ(settings.file_args[0].match_count, UINT16_MAX);
}

}  // namespace
}  // namespace hako::driver
