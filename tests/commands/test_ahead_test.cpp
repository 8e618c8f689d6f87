// test_ahead_test.cpp -- testing an archive on every processor gives what one processor gives:
// standard output, the error stream with its progress marks, and the status, also for damaged
// members, an archive that ends inside a member, reads that fail under the main thread, and a
// break at a given call.
#include <gtest/gtest.h>

#include <thread>

#include "commands/ahead_support.h"

namespace hako::test {
namespace {

class TestOnEveryProcessor : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor only";
        make_folder(dir_ / "src");
        const RunResult packed =
            run_hako({"a", "-r", "arc", "src\\"}, {.cwd = dir_.path(), .processors = {0}});
        ASSERT_EQ(packed.status, 0) << packed.err;
        archive_ = read_bytes(dir_ / "ARC.LZH");
        places_ = walk(archive_);
        ASSERT_GT(places_.size(), 130u);
    }

    // `hako t` of the bytes on one processor and on all, which must agree.
    void expect_same(const std::vector<std::uint8_t>& bytes, std::vector<std::string> env = {},
                     int status = -1) {
        write_bytes(dir_ / "t.lzh", bytes);
        // The fault library brings its own sanitizer settings.
        std::vector<std::string> unset;
        for (const std::string& setting : env)
            if (setting.starts_with("ASAN_OPTIONS=")) unset.push_back("ASAN_OPTIONS");
        const RunResult one = run_hako({"t", "t"}, {.cwd = dir_.path(),
                                                    .env = env,
                                                    .unset_env = unset,
                                                    .err_terminal = true,
                                                    .processors = {0}});
        const RunResult all = run_hako(
            {"t", "t"}, {.cwd = dir_.path(), .env = env, .unset_env = unset, .err_terminal = true});
        if (status >= 0) {
            EXPECT_EQ(one.status, status) << one.err;
        }
        EXPECT_EQ(all.status, one.status);
        EXPECT_EQ(all.out, one.out);
        EXPECT_EQ(all.err, one.err);
    }

    TempDir dir_;
    std::vector<std::uint8_t> archive_;
    std::vector<Place> places_;
};

TEST_F(TestOnEveryProcessor, SameAsOnOneProcessor) {
    expect_same(archive_, {}, 0);
}

// A changed byte in a licence and in a member of many blocks, a member whose packed size stops
// short (its decoding runs into the next header), and an archive that ends inside a member.
TEST_F(TestOnEveryProcessor, DamagedMembersAsOnOneProcessor) {
    std::vector<std::uint8_t> bytes = archive_;
    const Place& licence = find_member(places_, "-lh1-", 3000);
    bytes[licence.data + licence.packed / 2] ^= 0x5A;
    const Place& blocks = find_member(places_, "-lh1-", 20000);
    bytes[blocks.data + 40] ^= 0x01;
    set_packed(bytes, places_[3], places_[3].packed / 2);
    expect_same(bytes, {}, 1);
    // After the shortened member the walk is lost: cut the archive inside a later one instead.
    std::vector<std::uint8_t> cut = archive_;
    cut.resize(blocks.data + blocks.packed / 2);
    expect_same(cut, {}, 1);
}

// Reads of the archive that fail or end early under the main thread, at the start of a member's
// data, inside it (also after the progress marks of its first 64 KiB) and in the look-ahead past
// it: the main thread sees other bytes than the helpers decoded, and must end as on one
// processor.
TEST_F(TestOnEveryProcessor, FailingReadsAsOnOneProcessor) {
    const Place& small = find_member(places_, "-lh1-", 100);
    const Place& blocks = find_member(places_, "-lh1-", 20000);
    const Place& long_one = find_member(places_, "-lh1-", 1000, 200000);
    for (const std::size_t offset :
         {small.data, small.data + small.packed / 2, blocks.data + 5000,
          blocks.data + blocks.packed, long_one.data + long_one.packed * 3 / 4}) {
        for (const char* how : {"eio", "short"}) {
            SCOPED_TRACE(std::to_string(offset) + " " + how);
            expect_same(archive_, faulty_reads(offset, how));
        }
    }
}

// A break at the same call ends both runs alike, whichever member the helpers had reached.
TEST_F(TestOnEveryProcessor, BreakAsOnOneProcessor) {
    for (const char* at : {"HAKO_TEST_BREAK_AT=40", "HAKO_TEST_BREAK_AT=333",
                           "HAKO_TEST_BREAK_AT=1200", "HAKO_TEST_BREAK_AT=2500"}) {
        SCOPED_TRACE(at);
        expect_same(archive_, {at});
    }
}

}  // namespace
}  // namespace hako::test
