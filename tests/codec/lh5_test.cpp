// lh5_test.cpp -- the "-lh4-" to "-lh7-" decoder: the worked examples, every table form through
// the test encoder, real files, and each kind of invalid stream fed whole and cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/corpus.h"
#include "codec/lh5.h"
#include "codec_helpers.h"
#include "support/lh5_encoder.h"

namespace hako::codec::test {
namespace {

using hako::test::lh5_encode;
using hako::test::Lh5EncodeOptions;
using hako::test::Lh5EncodeStats;

constexpr unsigned METHODS[] = {LH4_DICTIONARY_BITS, LH5_DICTIONARY_BITS, LH6_DICTIONARY_BITS,
                                LH7_DICTIONARY_BITS};

// Bytes from a string of 0 and 1 (spaces ignored), padded with zero bits.
Bytes from_bits(std::string_view text) {
    Bytes out;
    unsigned filled = 0;
    for (const char c : text) {
        if (c == ' ') continue;
        if (filled % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (filled % 8));
        ++filled;
    }
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct Decoded {
    DecodeResult result;
    Bytes bytes;
    int finishes;
};

Decoded decode(std::span<const std::uint8_t> coded, std::uint32_t size, unsigned bits,
               std::size_t piece = 0, std::uint32_t packed = UNBOUNDED) {
    Decoded d{DecodeResult::complete, {}, 0};
    MemorySource in(coded, piece);
    struct FinishCounting final : ByteSink {
        explicit FinishCounting(Decoded& d) : d_(d) { reset(); }
        void finish() override {
            d_.bytes.insert(d_.bytes.end(), window_, next_);
            ++d_.finishes;
            reset();
        }
        void drain() override {
            d_.bytes.insert(d_.bytes.end(), window_, next_);
            reset();
        }
        void reset() {
            next_ = window_;
            end_ = window_ + sizeof window_;
        }
        Decoded& d_;
        std::uint8_t window_[4096];
    } sink(d);
    d.result = lh5_decode(in, sink, size, packed == UNBOUNDED ? coded.size() : packed, bits);
    return d;
}

Bytes file_prefix(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    Bytes data(limit);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// The regular files below `folder` (not through links), sorted, joined up to `limit` bytes.
Bytes joined(const std::filesystem::path& folder, std::size_t limit, bool text_only) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() != ".gz")
            files.push_back(it->path());
    std::sort(files.begin(), files.end());
    Bytes out;
    for (const auto& file : files) {
        const Bytes data = file_prefix(file, limit - out.size());
        if (text_only && std::find(data.begin(), data.end(), 0) != data.end()) continue;
        out.insert(out.end(), data.begin(), data.end());
        if (out.size() >= limit) break;
    }
    return out;
}

TEST(Lh5Decode, WorkedExamples) {
    const Bytes one = {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00};
    const Bytes four = {0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10};
    EXPECT_EQ(decode(one, 1, LH5_DICTIONARY_BITS).bytes, text("A"));
    EXPECT_EQ(decode(four, 4, LH5_DICTIONARY_BITS).bytes, text("aaaa"));
    EXPECT_EQ(decode(four, 4, LH5_DICTIONARY_BITS, 1).bytes, text("aaaa"));
    // The test encoder makes the same choices.
    EXPECT_EQ(lh5_encode(text("A"), LH5_DICTIONARY_BITS), one);
    EXPECT_EQ(lh5_encode(text("aaaa"), LH5_DICTIONARY_BITS), four);
    // Every bit of them is needed.
    for (const Bytes& coded : {one, four}) {
        const auto size = static_cast<std::uint32_t>(coded == one ? 1 : 4);
        for (std::size_t cut = 0; cut < coded.size(); ++cut) {
            const Decoded d = decode(std::span(coded).first(cut), size, LH5_DICTIONARY_BITS);
            EXPECT_EQ(d.result, DecodeResult::damaged) << cut;
            EXPECT_LE(d.bytes.size(), size);
            EXPECT_EQ(d.finishes, 1);
        }
    }
}

// Streams that break no rule, among them the readings a strict decoder must still accept.
TEST(Lh5Decode, AcceptedReadings) {
    struct Case {
        const char* name;
        unsigned method;
        std::string_view bits;
        Bytes original;
    };
    const std::vector<Case> cases = {
        // A copy of 3 from distance 5 (code 3, extra 00) before anything was written.
        {"copy before the start reads spaces", LH5_DICTIONARY_BITS,
         "0000000000000001 00000 00000 000000000 100000000 0000 0011 00", text("   ")},
        {"copy from 4,097 back in -lh5-", LH5_DICTIONARY_BITS,
         "0000000000000001 00000 00000 000000000 100000000 0000 1101 000000000000", text("   ")},
        // T lengths 1, 2, 2, then a skip of 3 that carries past the count of 4.
        {"T skip past its count", LH5_DICTIONARY_BITS,
         "0000000000000011 00100 001 010 010 11 000000000 001000001 0000 0000", text("AAA")},
        {"symbols left, padding set, bytes unread", LH5_DICTIONARY_BITS,
         "0000000000000101 00000 00000 000000000 001000001 0000 0000 1111 11111111", text("A")},
        {"-lh7- position table of all 17 codes", LH7_DICTIONARY_BITS,
         // Lengths 1..15 for codes 0..14, 16 and 16 for codes 15 and 16: the symbol is a
         // literal, so the table is read and unused.
         "0000000000000001 00000 00000 000000000 001000010 10001 001 010 011 100 101 110 "
         "1110 11110 111110 1111110 11111110 111111110 1111111110 11111111110 "
         "111111111110 1111111111110 1111111111110",
         text("B")},
    };
    for (const Case& c : cases) {
        const Bytes coded = from_bits(c.bits);
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            const Decoded d =
                decode(coded, static_cast<std::uint32_t>(c.original.size()), c.method, piece);
            EXPECT_EQ(d.result, DecodeResult::complete) << c.name;
            EXPECT_EQ(d.bytes, c.original) << c.name;
        }
    }
}

// One stream for each rule a stream can break: damaged whole, byte by byte, and cut short.
// Where it can, each would decode whole but for that one fault.
TEST(Lh5Decode, InvalidStreamsAreDamaged) {
    struct Case {
        const char* tag;
        unsigned method;
        std::uint32_t size;
        std::string_view bits;
    };
    constexpr std::string_view T_RUNS = "00100 000 001 000 00 001";  // symbol 1 '0', symbol 3 '1'
    const std::string runs = std::string("0000000000000001 ") + std::string(T_RUNS);
    const std::vector<Case> cases = {
        {"block-count-zero", 13, 1,
         "0000000000000000 00000 00000 000000000 001000001 0000 0000 "
         "0000000000000001 00000 00000 000000000 001000001 0000 0000"},
        {"T-single", 13, 1, "0000000000000001 00000 10011 000000000 001000001 0000 0000"},
        // 20 lengths: 1, 1, 0, a skip of 3 and 14 zeros.
        {"T-count", 13, 1,
         "0000000000000001 10100 001 001 000 11 000 000 000 000 000 000 000 000 000 000 000 000 "
         "000 000 000000000 001000001 0000 0000"},
        {"T-length", 13, 1, "0000000000000001 00001 111 1111111111 0 0000000000"},
        {"T-oversubscribed", 13, 1, "0000000000000001 00011 001 001 001 00 0000000000"},
        {"T-incomplete", 13, 1, "0000000000000001 00100 001 000 000 00 010 0000000000"},
        {"T-empty", 13, 1, "0000000000000001 00001 000 000000000000000000"},
        // Symbol 510 would be a copy of 257.
        {"C-single", 13, 257, "0000000000000001 00000 00000 000000000 111111110 0000 0000"},
        // T symbols 3 '0', 0 '10' and 2 '11'; then 511 lengths: 1, 1, 508 zeros and one more.
        {"C-count", 13, 1,
         "0000000000000001 00100 010 000 010 00 001 111111111 0 0 11 111101000 10 0000 0000 0"},
        {"C-zero-run", 13, 1, ""},
        {"C-oversubscribed", 13, 1, ""},
        {"C-incomplete", 13, 1, ""},
        {"C-empty", 13, 1, ""},
        {"P-single", 13, 1, "0000000000000001 00000 00000 000000000 001000001 0000 1110"},
        {"P-count", 13, 1,
         "0000000000000001 00000 00000 000000000 001000001 1111 001 001 000 000 000 000 000 000 "
         "000 000 000 000 000 000 000"},
        {"P-count, -lh7-", 16, 1,
         "0000000000000001 00000 00000 000000000 001000001 10010 001 001 000 000 000 000 000 "
         "000 000 000 000 000 000 000 000 000 000 000"},
        {"P-length", 13, 1,
         "0000000000000001 00000 00000 000000000 001000001 0001 111 1111111111 0"},
        {"P-oversubscribed", 13, 1,
         "0000000000000001 00000 00000 000000000 001000001 0011 001 001 001"},
        {"P-incomplete", 13, 1, "0000000000000001 00000 00000 000000000 001000001 0010 001 000"},
        {"P-empty", 13, 1, "0000000000000001 00000 00000 000000000 001000001 0001 000 00000000"},
        {"distance-too-far, -lh4-", 12, 3,
         "0000000000000001 00000 00000 000000000 100000000 0000 1101 000000000000"},
        {"match-past-end", 13, 10, "0000000000000001 00000 00000 000000000 111111101 0000 0000"},
        // The same two after a block of one literal, with bytes to spare behind them, so that
        // the copy is read in bulk.
        {"distance-too-far, -lh4-, in bulk", 12, 4,
         "0000000000000001 00000 00000 000000000 001000001 0000 0000 "
         "0000000000000001 00000 00000 000000000 100000000 0000 1101 000000000000 "
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"match-past-end, in bulk", 13, 10,
         "0000000000000001 00000 00000 000000000 001000001 0000 0000 "
         "0000000000000001 00000 00000 000000000 111111101 0000 0000 "
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000"},
        {"truncated after the last block", 13, 2,
         "0000000000000001 00000 00000 000000000 001000001 0000 0000"},
    };
    const std::vector<std::pair<const char*, std::string>> literal_tables = {
        {"C-zero-run", runs + " 000000011 1 1 0 0000 0000 0000 0"},
        {"C-oversubscribed", runs + " 000000011 1 1 1 0000 0000"},
        {"C-incomplete", runs + " 000000001 1 0000 0000"},
        {"C-empty", runs + " 000000011 0 0000 0000 0000"},
    };
    for (const Case& c : cases) {
        std::string bits(c.bits);
        for (const auto& [tag, table] : literal_tables)
            if (std::string_view(tag) == c.tag) bits = table;
        const Bytes coded = from_bits(bits);
        for (std::size_t cut = 0; cut <= coded.size(); ++cut) {
            for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
                const Decoded d = decode(std::span(coded).first(cut), c.size, c.method, piece);
                EXPECT_EQ(d.result, DecodeResult::damaged) << c.tag << ", " << cut << " bytes";
                EXPECT_LE(d.bytes.size(), c.size) << c.tag;
                EXPECT_EQ(d.finishes, 1) << c.tag;
            }
        }
    }
    EXPECT_EQ(decode(from_bits("0"), 1, 14).result, DecodeResult::damaged) << "no such method";
}

TEST(Lh5Decode, EmptyMemberReadsNothing) {
    const Bytes data = {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00};
    CountingSource in(data);
    CountingSink out;
    EXPECT_EQ(lh5_decode(in, out, 0, 7, LH5_DICTIONARY_BITS), DecodeResult::complete);
    EXPECT_EQ(in.taken(), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.finishes, 1);
}

// The packed size bounds what is taken: the next member's bytes stay in the source, a member
// that needs them is damaged, and a huge original size costs only the member's bytes.
TEST(Lh5Decode, TakesNoByteBeyondThePackedSize) {
    const Bytes text_data = bench::make_text(50000);
    Bytes coded = lh5_encode(text_data, LH5_DICTIONARY_BITS);
    const auto packed = static_cast<std::uint32_t>(coded.size());
    coded.insert(coded.end(), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33});
    {
        CountingSource in(coded);
        CountingSink out;
        EXPECT_EQ(lh5_decode(in, out, 50000, packed, LH5_DICTIONARY_BITS), DecodeResult::complete);
        EXPECT_LE(in.taken(), packed);
        EXPECT_EQ(out.count, 50000u);
    }
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        MemorySource in(coded, piece);
        CountingSink out;
        EXPECT_EQ(lh5_decode(in, out, UINT32_MAX, packed, LH5_DICTIONARY_BITS),
                  DecodeResult::damaged);
        EXPECT_EQ(out.count, 50000u);
        EXPECT_EQ(in.buffered().size() > 0 ? in.buffered()[0] : in.get(), 0xAA) << piece;
    }
    // One bit short of the member's last byte.
    MemorySource in(coded);
    CountingSink out;
    EXPECT_EQ(lh5_decode(in, out, 50000, packed - 1, LH5_DICTIONARY_BITS), DecodeResult::damaged);
}

// The reader switches between bulk loads and single bytes wherever a window ends: every small
// piece size, on headers of many lengths (blocks of one symbol, whose codes take no bits, and
// blocks of a few) and on long blocks.
TEST(Lh5Decode, AnyPieceSize) {
    const Bytes data = bench::make_text(6000);
    for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{65535}}) {
        const Bytes coded = lh5_encode(data, LH6_DICTIONARY_BITS, {.block_symbols = block});
        for (std::size_t piece = 1; piece <= 40; ++piece) {
            const Decoded d = decode(coded, 6000, LH6_DICTIONARY_BITS, piece);
            EXPECT_EQ(d.result, DecodeResult::complete) << block << ", piece " << piece;
            EXPECT_TRUE(d.bytes == data) << block << ", piece " << piece;
        }
    }
}

// Every form of block header, each reached on purpose and checked by what the encoder says it
// wrote, restored through whole windows and a byte at a time.
TEST(Lh5RoundTrip, EveryTableForm) {
    Bytes runs_data;
    {
        // Literals with gaps of 1, 2, 3, 18, 19, 20 and 185 absent bytes between them.
        constexpr std::uint8_t SET[] = {0, 2, 5, 9, 28, 48, 69, 255};
        bench::Rng rng{7};
        for (int i = 0; i < 5000; ++i) runs_data.push_back(SET[rng.below(8)]);
    }
    const Bytes words = bench::make_text(300000);
    // A block of machine code uses every position code; one of text every zero run.
    Bytes code_then_words = bench::make_binary(100000);
    code_then_words.insert(code_then_words.end(), words.begin(), words.end());
    struct Case {
        const char* name;
        Bytes data;
        unsigned method;
        Lh5EncodeOptions options;
        bool (*reached)(const Lh5EncodeStats&);
    };
    constexpr std::uint32_t DEEP = 0x1FF80;  // lengths 7 to 16
    std::vector<Case> cases = {
        {"blocks of one symbol",
         bench::make_text(20000),
         LH5_DICTIONARY_BITS,
         {.block_symbols = 1},
         [](const Lh5EncodeStats& s) {
             return s.single_c == s.blocks && s.single_p == s.blocks && s.copies > 0;
         }},
        {"one literal",
         Bytes(5000, 'x'),
         LH6_DICTIONARY_BITS,
         {.literals_only = true},
         [](const Lh5EncodeStats& s) { return s.single_c == 1 && s.single_p == 1; }},
        {"flat literals",
         bench::make_random(3000),
         LH5_DICTIONARY_BITS,
         {.literals_only = true, .flat_literals = true},
         [](const Lh5EncodeStats& s) { return s.single_t == 1 && s.c_lengths == 1u << 8; }},
        {"every zero run",
         runs_data,
         LH4_DICTIONARY_BITS,
         {.literals_only = true},
         [](const Lh5EncodeStats& s) {
             return s.zero_runs[0] > 0 && s.zero_runs[1] > 0 && s.zero_runs[2] > 0 &&
                    s.runs_of_19 > 0;
         }},
        {"deep codes",
         code_then_words,
         LH7_DICTIONARY_BITS,
         {.deep_codes = true},
         [](const Lh5EncodeStats& s) {
             return (s.t_lengths & DEEP) == DEEP && (s.c_lengths & DEEP) == DEEP &&
                    (s.p_lengths & DEEP) == DEEP;
         }},
        {"Huffman codes and skips",
         words,
         LH5_DICTIONARY_BITS,
         {},
         [](const Lh5EncodeStats& s) {
             return s.t_skips > 0 && (s.c_lengths & DEEP) != 0 && s.single_t == 0;
         }},
        {"many blocks",
         words,
         LH6_DICTIONARY_BITS,
         {.block_symbols = 1000},
         [](const Lh5EncodeStats& s) { return s.blocks > 50 && s.farthest_copy > 20000; }},
    };
    // The farthest and the longest copy of each method: random bytes of the dictionary's size
    // twice, then a run.
    for (const unsigned method : METHODS) {
        Bytes twice = bench::make_random(std::size_t{1} << method);
        twice.insert(twice.end(), twice.begin(), twice.end());
        twice.insert(twice.end(), 1000, 'z');
        cases.push_back(
            {"farthest and longest copy", twice, method, {.chain = 4}, [](const Lh5EncodeStats& s) {
                 return s.longest_copy == 256;
             }});
    }
    for (const Case& c : cases) {
        Lh5EncodeStats stats;
        Lh5EncodeOptions options = c.options;
        options.stats = &stats;
        const Bytes coded = lh5_encode(c.data, c.method, options);
        EXPECT_TRUE(c.reached(stats)) << c.name << ", method " << c.method;
        if (std::string_view(c.name) == "farthest and longest copy") {
            EXPECT_EQ(stats.farthest_copy, 1u << c.method);
        }
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4093}}) {
            const Decoded d =
                decode(coded, static_cast<std::uint32_t>(c.data.size()), c.method, piece);
            EXPECT_EQ(d.result, DecodeResult::complete) << c.name << ", method " << c.method;
            EXPECT_TRUE(d.bytes == c.data) << c.name << ", method " << c.method;
        }
    }
}

// The test encoder's output is pinned, since other tests show the packed sizes it gives: a
// change to it shows here first. Sizes of the first 100,000 bytes of each corpus file, coded with
// the default options for -lh4-, -lh5-, -lh6- and -lh7-.
TEST(Lh5Encode, PinnedSizes) {
    struct Pin {
        std::string_view file;
        std::array<std::size_t, 4> sizes;
    };
    constexpr std::array<Pin, 3> PINS = {{
        {"text", {38380, 36919, 36068, 36101}},
        {"binary", {65774, 64877, 64010, 64046}},
        {"random", {100121, 100120, 100132, 100158}},
    }};
    for (const auto& file : bench::CORPUS) {
        const Bytes data = file.make(100000);
        for (const Pin& pin : PINS) {
            if (pin.file != file.name) continue;
            for (std::size_t m = 0; m < 4; ++m)
                EXPECT_EQ(lh5_encode(data, METHODS[m]).size(), pin.sizes[m])
                    << file.name << ", method " << METHODS[m];
        }
    }
}

// Real text and programs through each method and each choice of the encoder.
TEST(Lh5RoundTrip, RealFiles) {
    struct File {
        const char* name;
        Bytes data;
    };
    std::vector<File> files = {
        {"licences", joined("/usr/share/common-licenses", 1 << 20, false)},
        {"doc text", joined("/usr/share/doc", 1 << 19, true)},
        {"program", file_prefix("/usr/bin/cmake", 1 << 19)},
    };
    std::erase_if(files, [](const File& f) { return f.data.empty(); });
    if (files.empty()) GTEST_SKIP() << "no licences, doc or programs on this machine";
    const std::vector<std::pair<const char*, Lh5EncodeOptions>> choices = {
        {"default", {}},
        {"deep codes", {.deep_codes = true}},
        {"blocks of 777", {.block_symbols = 777}},
        {"literals only", {.literals_only = true}},
        {"flat literals", {.literals_only = true, .flat_literals = true}},
    };
    for (const unsigned method : METHODS) {
        for (const File& f : files) {
            for (const auto& [choice, options] : choices) {
                const Bytes coded = lh5_encode(f.data, method, options);
                const Decoded d =
                    decode(coded, static_cast<std::uint32_t>(f.data.size()), method, 4096);
                EXPECT_EQ(d.result, DecodeResult::complete) << f.name << ", " << choice;
                EXPECT_TRUE(d.bytes == f.data) << f.name << ", " << choice << ", " << method;
            }
        }
    }
}

}  // namespace
}  // namespace hako::codec::test
