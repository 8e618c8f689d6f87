// archive_end_test.cpp -- L, V, T, E, X and P of archives that do not end as a whole archive
// does: what was read is shown as it is, then a warning names the archive (status 1).
#include <gtest/gtest.h>

#include "commands/extract_helpers.h"

namespace hako::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string WARNING = "Aviso : archivo danado o incompleto : 'ARC.LZH'\n";

std::vector<FixtureMember> two_members() {
    return {stored_member("FIRST.TXT", "the first member"),
            stored_member("SECOND.TXT", "and the second one")};
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Damage {
    std::string what;
    Bytes archive;
    // A whole archive of the members the walk reads, whose output must be the same; empty when
    // the damage lies inside a member (its line changes too).
    Bytes same_as;
    // No member at all: the other commands then have nothing to do (error 11).
    bool listing_only = false;
};

std::vector<Damage> damages() {
    const Bytes whole = fixture_archive(two_members());
    const Bytes first = fixture_archive({two_members()[0]});
    const Bytes headers_only = fixture_archive(two_members(), false);
    Bytes bad_second = whole;
    bad_second[first.size() - 1 + 1] ^= 0xFF;  // the second header's checksum
    // Compressed, so that the decoder meets the cut (stored bytes cut short are error 13).
    const Bytes packed =
        fixture_archive({two_members()[0], lh1_member("SECOND.TXT", sample_text(20'000))}, false);
    const Bytes cut_data(packed.begin(), packed.end() - 100);
    return {
        {"cut after the first member", Bytes(first.begin(), first.end() - 1), first},
        {"no end mark", headers_only, whole},
        {"bytes after the end mark", joined(whole, {'x', 'y'}), whole},
        {"a second end mark", joined(whole, {0}), whole},
        {"a damaged second header", bad_second, first},
        {"the last member cut short", cut_data, {}},
        {"no byte at all", {}, fixture_archive({}), true},
    };
}

TEST(ArchiveEnd, EveryReadingCommandWarnsAfterItsOwnOutput) {
    const std::vector<std::vector<std::string>> commands = {{"l", "arc"},
                                                            {"v", "arc"},
                                                            {"t", "arc"},
                                                            {"e", "arc", "-m", "OUT\\"},
                                                            {"x", "arc", "-m", "OUT\\"},
                                                            {"p", "arc"}};
    for (const Damage& damage : damages()) {
        for (const auto& args : commands) {
            if (damage.listing_only && args[0] != "l" && args[0] != "v") continue;
            SCOPED_TRACE(damage.what + ", " + args[0]);
            TempDir dir;
            write_bytes(dir / "arc.lzh", damage.archive);
            const RunResult r = run_hako(args, {.cwd = dir.path()});
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with(WARNING + "\n")) << r.err;
            if (damage.same_as.empty()) continue;
            TempDir reference;
            write_bytes(reference / "arc.lzh", damage.same_as);
            const RunResult whole = run_hako(args, {.cwd = reference.path()});
            EXPECT_EQ(whole.status, 0);
            EXPECT_EQ(whole.err, "\n");
            EXPECT_EQ(r.out, whole.out);
        }
    }
}

TEST(ArchiveEnd, AWholeArchiveGetsNoWarning) {
    TempDir dir;
    write_bytes(dir / "arc.lzh", fixture_archive(two_members()));
    for (const char* command : {"l", "t", "p"}) {
        const RunResult r = run_hako({command, "arc"}, {.cwd = dir.path()});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "\n") << command;
    }
}

}  // namespace
}  // namespace hako::test
