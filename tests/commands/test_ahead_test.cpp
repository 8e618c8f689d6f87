// test_ahead_test.cpp -- testing an archive with the pool's workers gives what the main thread
// alone gives: standard output, the error stream with its progress marks, and the status, also
// for damaged members, an archive that ends inside a member, reads that fail, and a break.
#include <gtest/gtest.h>

#include "commands/ahead_support.h"

namespace hako::test {
namespace {

class TestOnEveryProcessor : public ::testing::Test {
  protected:
    void SetUp() override {
        make_folder(dir_ / "src");
        const RunResult packed =
            run_hako({"a", "-r", "arc", "src\\"}, {.cwd = dir_.path(), .env = {"HAKO_THREADS=1"}});
        ASSERT_EQ(packed.status, 0) << packed.err;
        archive_ = read_bytes(dir_ / "ARC.LZH");
        places_ = walk(archive_);
        ASSERT_GT(places_.size(), 130u);
    }

    // `hako t` of t.lzh with the pool's four workers or with none.
    RunResult run_once(std::vector<std::string> env, bool pooled) {
        // The fault library brings its own sanitizer settings.
        std::vector<std::string> unset;
        for (const std::string& setting : env)
            if (setting.starts_with("ASAN_OPTIONS=")) unset.push_back("ASAN_OPTIONS");
        env.push_back(pooled ? "HAKO_THREADS=4" : "HAKO_THREADS=1");
        return run_hako({"t", "t"},
                        {.cwd = dir_.path(), .env = env, .unset_env = unset, .err_terminal = true});
    }

    // The run without helpers and with the pool, which must agree.
    void expect_same(const std::vector<std::uint8_t>& bytes, std::vector<std::string> env = {},
                     int status = -1) {
        write_bytes(dir_ / "t.lzh", bytes);
        const RunResult one = run_once(env, false);
        const RunResult all = run_once(env, true);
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

// A break at a call of the pool's run ends it as a break at some call ends the run without
// helpers, whichever member the workers had reached.
TEST_F(TestOnEveryProcessor, BreakAsOnOneProcessor) {
    write_bytes(dir_ / "t.lzh", archive_);
    for (const int at : {40, 333, 900, 1200}) {
        SCOPED_TRACE(at);
        const auto broken_at = [&](int call, bool pooled) {
            return run_once({"HAKO_TEST_BREAK_AT=" + std::to_string(call)}, pooled);
        };
        const RunResult all = broken_at(at, true);
        EXPECT_NE(all.status, 0);
        bool found = false;
        for (const RunResult& one : breaks_of_same_lengths(
                 at, all, [&](int call) { return broken_at(call, false); },
                 [](const RunResult& r) { return r; }))
            found = found || (one.out == all.out && one.err == all.err && one.status == all.status);
        EXPECT_TRUE(found) << all.err.substr(all.err.size() > 300 ? all.err.size() - 300 : 0);
    }
}

}  // namespace
}  // namespace hako::test
