// test_ahead_test.cpp -- testing an archive on every processor gives what one processor gives:
// standard output, the error stream with its progress marks, and the status, also for damaged
// members, an archive that ends inside a member, reads that fail under the main thread, and a
// break at a given call.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "commands/update_support.h"

namespace hako::test {
namespace {

// Many small members, real licences, members of a few blocks (the steps of the progress line)
// and one beyond what is decoded ahead, which the main thread streams (last, so that the runs
// that stop early need not decode it).
void make_folder(const fs::path& root) {
    for (int i = 0; i < 120; ++i)
        write_file(
            root / "many" / ("m" + std::to_string(i)),
            std::string(static_cast<std::size_t>(i * 11), static_cast<char>('a' + i % 26)) +
                random_bytes(static_cast<std::size_t>(i % 7), 50u + static_cast<unsigned>(i)));
    copy_licences(root / "lic");
    for (std::size_t size : {4095u, 4096u, 8192u, 8193u, 70000u, 300000u}) {
        std::string content = random_bytes(size, static_cast<unsigned>(size));
        for (std::size_t k = 0; k < content.size() / 2; ++k) content[k] = "abcab cab"[k % 9];
        write_file(root / "blocks" / ("b" + std::to_string(size)), content);
    }
    std::string large = random_bytes(4096, 7);
    while (large.size() <= (17u << 20)) large += large.substr(0, 1 << 20);
    write_file(root / "big" / "zlarge", large);
}

struct Place {
    std::size_t header = 0;  // offset of the header
    std::size_t data = 0;    // of the first data byte
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
    std::string method;
};

std::vector<Place> walk(const std::vector<std::uint8_t>& bytes) {
    std::vector<Place> places;
    for (std::size_t at = 0; at < bytes.size() && bytes[at] != 0;) {
        Place p;
        p.header = at;
        p.data = at + bytes[at] + 2;
        p.packed = le(bytes, at + 7, 4);
        p.original = le(bytes, at + 11, 4);
        p.method.assign(bytes.begin() + static_cast<long>(at + 2),
                        bytes.begin() + static_cast<long>(at + 7));
        places.push_back(p);
        at = p.data + p.packed;
    }
    return places;
}

// The member's packed size made `packed`, its checksum mended: its data runs into the next one.
void set_packed(std::vector<std::uint8_t>& bytes, const Place& p, std::uint32_t packed) {
    for (int k = 0; k < 4; ++k)
        bytes[p.header + 7 + static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(packed >> (8 * k));
    std::uint32_t sum = 0;
    for (std::size_t i = p.header + 2; i < p.data; ++i) sum += bytes[i];
    bytes[p.header + 1] = static_cast<std::uint8_t>(sum);
}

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

    std::vector<std::string> faulty(std::size_t offset, const char* how, int nth = 1) {
        return {"LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                "HAKO_FAULT_READ=t.lzh:" + std::to_string(offset) + ":" + how + ":" +
                    std::to_string(nth)};
    }

    const Place& member(std::string_view method, std::uint32_t at_least,
                        std::uint32_t original_from = 0) const {
        for (const Place& p : places_)
            if (p.method == method && p.packed >= at_least && p.original >= original_from &&
                p.original < (16u << 20))
                return p;
        ADD_FAILURE() << "no member " << method << " of " << at_least;
        return places_.front();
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
    const Place& licence = member("-lh1-", 3000);
    bytes[licence.data + licence.packed / 2] ^= 0x5A;
    const Place& blocks = member("-lh1-", 20000);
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
    const Place& small = member("-lh1-", 100);
    const Place& blocks = member("-lh1-", 20000);
    const Place& long_one = member("-lh1-", 1000, 200000);
    for (const std::size_t offset :
         {small.data, small.data + small.packed / 2, blocks.data + 5000,
          blocks.data + blocks.packed, long_one.data + long_one.packed * 3 / 4}) {
        for (const char* how : {"eio", "short"}) {
            SCOPED_TRACE(std::to_string(offset) + " " + how);
            expect_same(archive_, faulty(offset, how));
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
