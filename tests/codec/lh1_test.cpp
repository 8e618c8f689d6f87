// lh1_test.cpp -- the "-lh1-" encoder and decoder: known byte sequences, round trips, the
// carried repeat bytes, cut final matches, filler bytes, and the pinned corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "codec/huffman_model.h"
#include "codec_helpers.h"

namespace hako::codec::test {
namespace {

Bytes repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct Example {
    const char* name;
    Bytes original;
    Bytes coded;
};

const std::vector<Example>& examples() {
    static const std::vector<Example> cases = {
        {"empty", {}, {}},
        {"one_A", {0x41}, {0xE6, 0x80}},
        {"ten_A", repeat(0x41, 10), {0xE6, 0xC9, 0x00, 0x00}},
        {"sixty_one_A", repeat(0x41, 61), {0xE6, 0xF3, 0x40, 0x00}},
        {"abcabcabc", text("abcabcabc"), {0xF6, 0xFB, 0xBD, 0xF1, 0xE0, 0x20}},
        {"five_spaces", repeat(0x20, 5), {0x8E, 0x1D, 0x80}},
    };
    return cases;
}

TEST(Lh1Encode, KnownSequences) {
    for (const Example& e : examples()) {
        EXPECT_EQ(lh1_encoded(e.original), e.coded) << e.name;
        EXPECT_EQ(lh1_encoded(e.original, 1), e.coded) << e.name << " byte by byte";
    }
}

TEST(Lh1Decode, KnownSequences) {
    for (const Example& e : examples()) {
        const auto size = static_cast<std::uint32_t>(e.original.size());
        EXPECT_EQ(lh1_decoded(e.coded, size), e.original) << e.name;
        EXPECT_EQ(lh1_decoded(e.coded, size, 1), e.original) << e.name << " byte by byte";
    }
}

// Builds "-lh1-" data by hand from symbols and positions, with a model of its own.
struct Lh1Writer {
    HuffmanModel model;
    std::string bits;
    Lh1Writer() { model_reset(model); }
    void put_bits(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bits += (code >> i & 1) ? '1' : '0';
    }
    void literal(std::uint8_t byte) { encode_symbol(model, byte, *this); }
    void match(int length, unsigned position) {
        encode_symbol(model, length + 253, *this);
        const unsigned u = position >> 6;
        put_bits(POSITION_CODE[u] >> (8 - POSITION_CODE_LENGTH[u]), POSITION_CODE_LENGTH[u]);
        put_bits(position & 63, 6);
    }
    Bytes bytes() const {
        Bytes out((bits.size() + 7) / 8);
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        return out;
    }
};

TEST(Lh1Decode, MatchesIntoTheStartWindow) {
    std::array<std::uint8_t, RING_SIZE> window;
    ring_fill(window);
    struct Case {
        unsigned position;
        int length;
    };
    // The write position starts at 4036, so position p copies from 4035 - p on.
    const std::vector<Case> cases = {
        {0, 3},             // window[4035], a space
        {4095, 4},          // window[4036], the oldest byte, also a space
        {4035, 14},         // thirteen 0x00, then 0x01
        {707, 18},          // 3328: the ascending run
        {451, 5},           // 3584: the descending run
        {4035 - 3960, 12},  // zeros running into the spaces
    };
    for (const Case& c : cases) {
        Lh1Writer w;
        w.match(c.length, c.position);
        const unsigned from = (4035 - c.position) % RING_SIZE;
        Bytes expected;
        for (int i = 0; i < c.length; ++i) expected.push_back(window[(from + i) % RING_SIZE]);
        EXPECT_EQ(lh1_decoded(w.bytes(), static_cast<std::uint32_t>(c.length)), expected)
            << c.position;
    }
}

TEST(Lh1Decode, OverlappingMatchRepeatsItsOwnOutput) {
    Lh1Writer w;
    w.literal('x');
    w.literal('y');
    w.match(7, 1);  // two back: xyxyxyx
    EXPECT_EQ(lh1_decoded(w.bytes(), 9), text("xyxyxyxyx"));
}

TEST(Lh1Decode, EmptyMemberReadsNothing) {
    const Bytes data = {0xE6, 0x80};
    CountingSource in(data);
    CountingSink out;
    EXPECT_EQ(lh1_decode(in, out, 0, 2), DecodeResult::complete);
    EXPECT_EQ(in.taken(), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.finishes, 1);
}

TEST(Lh1Decode, FillerBytesPastTheEnd) {
    // No data at all: the first two-byte load gives 0xFF 0xFF, whose first nine bits are the
    // fresh code of 's' (115).
    EXPECT_EQ(lh1_decoded({}, 1), text("s"));
    // 0x8C is the fresh code of a match of 3. The position then reads 0xFF and, from the two
    // one-byte loads past the end, zeros: u = 63, lower bits 0, so position 4032 copies
    // window[3..5] (zeros).
    EXPECT_EQ(lh1_decoded(Bytes{0x8C, 0xFF}, 3), Bytes(3, 0x00));
    // The decoder reads at most two bytes past the member's data.
    const Bytes more = {0xE6, 0xC9, 0x00, 0x00, 0x55, 0x55, 0x55};
    CountingSource in(more);
    CountingSink out;
    EXPECT_EQ(lh1_decode(in, out, 10, 4), DecodeResult::complete);
    EXPECT_LE(in.taken(), 6u);
}

// A member that claims more bytes than its data can hold: every load past the packed size and
// its two bytes of look-ahead would be filler, so the decoder stops there. Sound data of every
// kind and size stays within the allowance (the round trips and the corpus below show it).
TEST(Lh1Decode, DataThatRunsOutIsStoppedAsDamaged) {
    const Bytes ten_a = {0xE6, 0xC9, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes coded;
        std::uint32_t packed;
        std::uint32_t claimed;
        std::size_t at_most;  // bytes taken from the source
    };
    Bytes after = ten_a;
    after.resize(100'000, 0x55);  // the bytes of the members that follow
    const std::vector<Case> cases = {
        {"nothing at all", {}, 0, 100'000'000, 0},
        {"ten bytes claiming more", ten_a, 4, 4'000'000'000u, 4},
        {"other members after it", after, 4, 4'000'000'000u, 6},
        {"packed size too small", ten_a, 1, 10, 3},
        // Past the end of the input only the look-ahead is left, whatever the packed size says:
        // this one would need a third filler byte.
        {"packed size past the end", {0x8C}, UNBOUNDED, 3, 1},
        {"packed size past the end, claiming more", ten_a, UNBOUNDED, 4'000'000'000u, 4},
    };
    for (const Case& c : cases) {
        CountingSource in(c.coded);
        CountingSink out;
        EXPECT_EQ(lh1_decode(in, out, c.claimed, c.packed), DecodeResult::damaged) << c.name;
        EXPECT_LE(in.taken(), c.at_most) << c.name;
        EXPECT_LT(out.count, 100u) << c.name;
        EXPECT_EQ(out.finishes, 1) << c.name;
    }
    // The fast reader keeps to the allowance too: a real member told its packed size is short.
    const Bytes data = bench::make_text(200'000);
    const Bytes coded = lh1_encoded(data);
    MemorySource in(coded);
    CountingSink out;
    EXPECT_EQ(lh1_decode(in, out, static_cast<std::uint32_t>(data.size()),
                         static_cast<std::uint32_t>(coded.size() / 2)),
              DecodeResult::damaged);
    EXPECT_LT(out.count, data.size());
    // Told its true size, the same member is whole, also one byte at a time.
    EXPECT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(data.size()), 1), data);
}

TEST(Lh1Decode, FinalMatchIsCutAtTheOriginalSize) {
    // Ten bytes coded, five expected: the match of nine gives only four.
    const Bytes coded = {0xE6, 0xC9, 0x00, 0x00};
    EXPECT_EQ(lh1_decoded(coded, 5), repeat(0x41, 5));
    MemorySource in(coded);
    CountingSink out;
    EXPECT_EQ(lh1_decode(in, out, 2, 4), DecodeResult::complete);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(out.finishes, 1);
}

TEST(Lh1Decode, SizesPastTwoGibibytesKeepDecoding) {
    // As a signed count this size would be negative and end the member after one symbol.
    const Bytes coded = lh1_encoded(repeat(0x41, 2 << 20));
    MemorySource in(coded);
    CountingSink out;
    out.limit = 1 << 20;
    EXPECT_THROW(static_cast<void>(
                     lh1_decode(in, out, 0x80000005u, static_cast<std::uint32_t>(coded.size()))),
                 std::length_error);
    EXPECT_GT(out.count, out.limit);
}

Bytes all_equal(std::size_t n) {
    return repeat(0x41, n);
}
Bytes periodic(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>("periodic-pattern!"[i % 17] + i / 1000 % 3);
    return out;
}

struct Kind {
    const char* name;
    Bytes (*make)(std::size_t);
};

void PrintTo(const Kind& kind, std::ostream* os) {
    *os << kind.name;
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list = {{"text", bench::make_text},
                                           {"binary", bench::make_binary},
                                           {"random", bench::make_random},
                                           {"all_equal", all_equal},
                                           {"periodic", periodic}};
    return list;
}

TEST(Lh1, RoundTripsAtTheEdgeSizes) {
    const std::vector<std::size_t> sizes = {0, 1, 2, 59, 60, 61, 118, 119, 4095, 4096, 4097, 70000};
    for (const Kind& kind : kinds()) {
        for (const std::size_t size : sizes) {
            const Bytes data = kind.make(size);
            const Bytes coded = lh1_encoded(data);
            ASSERT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(size)), data)
                << kind.name << " " << size;
            if (size == 4097 || size == 119) {
                ASSERT_EQ(lh1_encoded(data, 3), coded) << kind.name << " " << size << " in pieces";
                ASSERT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(size), 1), data)
                    << kind.name << " " << size << " in pieces";
            }
        }
    }
}

// A megabyte of each kind: several model rebuilds and hundreds of full windows. One test per
// kind, so that they run side by side.
class Lh1Megabyte : public ::testing::TestWithParam<Kind> {};

TEST_P(Lh1Megabyte, RoundTrips) {
    const Bytes data = GetParam().make(1 << 20);
    const Bytes coded = lh1_encoded(data, 5000);
    ASSERT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(data.size()), 777), data);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Lh1Megabyte, ::testing::ValuesIn(kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lh1Encode, CompressesWhatRepeats) {
    EXPECT_LT(lh1_encoded(all_equal(100000)).size(), 100000u / 40);
    EXPECT_LT(lh1_encoded(periodic(100000)).size(), 100000u / 20);
    EXPECT_LT(lh1_encoded(bench::make_text(100000)).size(), 100000u / 2);
}

TEST(Lh1Encode, NearestOfEquallyLongMatchesIsSent) {
    // "abcX" twice, then "abcY": both earlier "abc" agree for three bytes; the nearer one (4
    // back, position 3) is sent, not the farther one (8 back).
    const Bytes data = text("abcXabcZabcY");
    Lh1Writer w;
    for (const char c : std::string_view("abcX")) w.literal(static_cast<std::uint8_t>(c));
    w.match(3, 3);
    w.literal('Z');
    w.match(3, 3);
    w.literal('Y');
    EXPECT_EQ(lh1_encoded(data), w.bytes());
}

TEST(Lh1Encode, MatchCutToTheLookaheadOrSentAsLiterals) {
    // "abcdab": the last "ab" agrees with "abcd" for more than is left; two bytes go as literals.
    Lh1Writer w;
    for (const char c : std::string_view("abcdab")) w.literal(static_cast<std::uint8_t>(c));
    EXPECT_EQ(lh1_encoded(text("abcdab")), w.bytes());
    // "abcdabc": the match is cut to the three bytes that are left.
    Lh1Writer w3;
    for (const char c : std::string_view("abcd")) w3.literal(static_cast<std::uint8_t>(c));
    w3.match(3, 3);
    EXPECT_EQ(lh1_encoded(text("abcdabc")), w3.bytes());
}

TEST(Lh1Encode, AnInputThatEndsBeforeItsClaimedSizeEndsTheRun) {
    // A file whose size said five bytes and that gave none: nothing to code, and no count may
    // wrap round to a run that never ends.
    MemorySource in({});
    Bytes out;
    {
        VectorSink sink(out);
        Lh1EncoderRun run;
        EXPECT_EQ(lh1_encode(run, in, sink, 5), 0u);
    }
    EXPECT_TRUE(out.empty());
}

TEST(Lh1Encode, RepeatedBytesCarryFromOneMemberToTheNext) {
    Lh1EncoderRun run;
    const Bytes first = bench::make_text(500);
    lh1_encoded(first, 0, &run);
    // Ring position j receives source byte 60 + j.
    EXPECT_TRUE(std::equal(run.repeated.begin(), run.repeated.end(), first.begin() + 60));
    // A short member after it still decodes, whatever the carried bytes did to its matches.
    for (std::size_t size : {1, 30, 61, 100, 118}) {
        Lh1EncoderRun carried = run;
        const Bytes data = periodic(size);
        const Bytes coded = lh1_encoded(data, 0, &carried);
        EXPECT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(size)), data) << size;
    }
    // An empty member touches nothing.
    Lh1EncoderRun untouched = run;
    lh1_encoded({}, 0, &untouched);
    EXPECT_EQ(untouched.repeated, run.repeated);
}

// The size said bytes were coming and none came: the run still ends, at once.
TEST(Lh1Encode, SourceEmptyDespiteItsSizeEndsTheRun) {
    Lh1EncoderRun run;
    const Bytes coded = lh1_encoded({}, 0, &run, 100);
    EXPECT_LE(coded.size(), 2u);
}

TEST(Lh1Encode, RunStateAfterAMemberIsKnownWithoutEncodingIt) {
    Lh1EncoderRun before;
    for (std::size_t j = 0; j < before.repeated.size(); ++j)
        before.repeated[j] = static_cast<std::uint8_t>(0xC0 + j);
    const Bytes data = bench::make_binary(3 * RING_SIZE + 200);
    for (const std::size_t size : {0, 1, 60, 61, 100, 118, 119, 120, 4155, 4156, 4157, 4214, 4215,
                                   8192, 8251, 8252, 3 * RING_SIZE + 200}) {
        const auto member = std::span(data).first(size);
        Lh1EncoderRun encoded = before;
        lh1_encoded(member, 0, &encoded);
        EXPECT_EQ(lh1_run_after(before, member).repeated, encoded.repeated) << size;
        const auto tail = member.last(std::min<std::size_t>(size, RING_SIZE));
        EXPECT_EQ(lh1_run_after(before, size, tail).repeated, encoded.repeated) << size;
    }
}

// Literals and matches whose counts stretch the model: 302 symbols about 100 times each, ten
// more with counts that chain without ties (2, 3, 5, 8, ..., 144), two never used. The last
// byte is one of those two, whose leaf then lies deepest.
Bytes deep_leaf_source() {
    bench::Rng rng{11};
    std::vector<int> items;  // a byte value, or minus a match length
    for (int v = 12; v < 256; ++v) items.insert(items.end(), 99, v);
    for (int length = MIN_MATCH; length <= MAX_MATCH; ++length)
        items.insert(items.end(), 99, -length);
    const std::array<int, 10> chain = {1, 2, 4, 7, 12, 20, 33, 54, 88, 143};
    for (int k = 0; k < 10; ++k) items.insert(items.end(), chain[k], 2 + k);
    for (std::size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[rng.below(static_cast<unsigned>(i))]);
    Bytes data;
    for (int v = 12; v < 256; ++v) data.push_back(static_cast<std::uint8_t>(v));
    for (const int item : items) {
        if (item >= 0) {
            data.push_back(static_cast<std::uint8_t>(item));
        } else {
            const std::size_t from =
                data.size() - std::min<std::size_t>(100 + rng.below(3000), data.size());
            for (int i = 0; i < -item; ++i) data.push_back(data[from + i]);
        }
    }
    data.push_back(0);
    return data;
}

// The longest symbol code in "-lh1-" data, found by walking it with a model of its own.
std::size_t longest_code(const Bytes& coded, std::size_t original_size) {
    struct Reader {
        const Bytes& data;
        std::size_t bit = 0;
        unsigned next_bit() {
            const unsigned b = bit / 8 < data.size() ? data[bit / 8] >> (7 - bit % 8) & 1 : 0;
            ++bit;
            return b;
        }
    } reader{coded};
    HuffmanModel model;
    model_reset(model);
    std::size_t longest = 0;
    for (std::size_t produced = 0; produced < original_size;) {
        const std::size_t before = reader.bit;
        const int symbol = decode_symbol(model, reader);
        longest = std::max(longest, reader.bit - before);
        if (symbol < 256) {
            ++produced;
        } else {
            unsigned v = 0;
            for (int i = 0; i < 8; ++i) v = v << 1 | reader.next_bit();
            reader.bit += POSITION_DECODE_LENGTH[v] - 2u;
            produced += static_cast<std::size_t>(symbol - 253);
        }
    }
    return longest;
}

TEST(Lh1, RoundTripWithALeafDeeperThanSixteenLevels) {
    const Bytes data = deep_leaf_source();
    const Bytes coded = lh1_encoded(data, 1000);
    ASSERT_GT(longest_code(coded, data.size()), 16u);
    EXPECT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(data.size()), 333), data);
}

// The encoder written a second time, plainly: byte-by-byte string compares, the four tree
// arrays, one step of the description at a time. The real one must give the same bytes.
class PlainEncoder {
  public:
    explicit PlainEncoder(Lh1EncoderRun& run) : run_(run) {}

    Bytes encode(std::span<const std::uint8_t> source) {
        if (source.empty()) return {};
        std::size_t next = 0;
        const auto get = [&]() -> int { return next < source.size() ? source[next++] : -1; };
        ring_fill(std::span<std::uint8_t, RING_SIZE>(window_.data(), RING_SIZE));
        std::copy(run_.repeated.begin(), run_.repeated.end(), window_.begin() + RING_SIZE);
        root_.fill(NIL);
        std::fill(parent_.begin(), parent_.begin() + RING_SIZE, NIL);
        Lh1Writer out;
        unsigned lookahead = 0;
        for (int c; lookahead < 60 && (c = get()) >= 0; ++lookahead)
            window_[RING_SIZE - 60 + lookahead] = static_cast<std::uint8_t>(c);
        for (unsigned p = RING_SIZE - 61; p >= RING_SIZE - 120; --p) insert(p);
        unsigned r = RING_SIZE - 60;
        unsigned s = 0;
        insert(r);
        do {
            unsigned length = std::min(length_, lookahead);
            if (length < MIN_MATCH) {
                length = 1;
                out.literal(window_[r]);
            } else {
                out.match(static_cast<int>(length), distance_ - 1);
            }
            for (unsigned step = 0; step < length; ++step) {
                if (step > 0) insert(r);
                erase(s);
                const int c = get();
                if (c >= 0) {
                    window_[s] = static_cast<std::uint8_t>(c);
                    if (s < 59) window_[RING_SIZE + s] = static_cast<std::uint8_t>(c);
                } else {
                    --lookahead;
                }
                s = (s + 1) % RING_SIZE;
                r = (r + 1) % RING_SIZE;
            }
            insert(r);
        } while (lookahead > 0);
        std::copy(window_.begin() + RING_SIZE, window_.end(), run_.repeated.begin());
        return out.bytes();
    }

  private:
    static constexpr unsigned NIL = RING_SIZE;
    static constexpr unsigned ROOT = 0xFFFF;

    // Inserts x and leaves the longest common start met on the way (nearest on a tie).
    void insert(unsigned x) {
        const unsigned bucket = ((window_[x + 1] ^ window_[x + 2]) & 0x7F) << 8 | window_[x];
        smaller_[x] = larger_[x] = NIL;
        length_ = 0;
        distance_ = 0;
        unsigned p = root_[bucket];
        if (p == NIL) {
            root_[bucket] = static_cast<std::uint16_t>(x);
            parent_[x] = ROOT;
            bucket_[x] = static_cast<std::uint16_t>(bucket);
            return;
        }
        for (;;) {
            unsigned k = 1;
            while (k < 60 && window_[x + k] == window_[p + k]) ++k;
            const unsigned d = (x - p) % RING_SIZE;
            if (k >= MIN_MATCH && (k > length_ || (k == length_ && d < distance_))) {
                length_ = k;
                distance_ = d;
            }
            if (k == 60) {
                smaller_[x] = smaller_[p];
                larger_[x] = larger_[p];
                parent_[smaller_[x]] = parent_[larger_[x]] = static_cast<std::uint16_t>(x);
                hang(p, x);
                parent_[p] = NIL;
                return;
            }
            auto& side = window_[x + k] < window_[p + k] ? smaller_ : larger_;
            if (side[p] == NIL) {
                side[p] = static_cast<std::uint16_t>(x);
                parent_[x] = static_cast<std::uint16_t>(p);
                return;
            }
            p = side[p];
        }
    }

    // q takes the place where p hangs.
    void hang(unsigned p, unsigned q) {
        const unsigned up = parent_[p];
        parent_[q] = static_cast<std::uint16_t>(up);
        if (up == ROOT) {
            bucket_[q] = bucket_[p];
            root_[bucket_[p]] = static_cast<std::uint16_t>(q);
        } else if (larger_[up] == p) {
            larger_[up] = static_cast<std::uint16_t>(q);
        } else {
            smaller_[up] = static_cast<std::uint16_t>(q);
        }
    }

    void erase(unsigned p) {
        if (parent_[p] == NIL) return;
        unsigned q;
        if (larger_[p] == NIL) {
            q = smaller_[p];
        } else if (smaller_[p] == NIL) {
            q = larger_[p];
        } else {
            q = smaller_[p];
            if (larger_[q] != NIL) {
                while (larger_[q] != NIL) q = larger_[q];
                larger_[parent_[q]] = smaller_[q];
                parent_[smaller_[q]] = parent_[q];
                smaller_[q] = smaller_[p];
                parent_[smaller_[p]] = static_cast<std::uint16_t>(q);
            }
            larger_[q] = larger_[p];
            parent_[larger_[p]] = static_cast<std::uint16_t>(q);
        }
        hang(p, q);
        parent_[p] = NIL;
    }

    Lh1EncoderRun& run_;
    std::array<std::uint8_t, RING_SIZE + 59> window_{};
    std::array<std::uint16_t, 32768> root_{};
    std::array<std::uint16_t, RING_SIZE + 1> smaller_{}, larger_{}, parent_{}, bucket_{};
    unsigned length_ = 0;
    unsigned distance_ = 0;
};

Bytes file_prefix(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    Bytes data(limit);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

// Real text repeats whole paragraphs and licences, which sends the compares far past the first
// bytes; programs have long runs of zeros and tables. Each file is one member of a run, so the
// repeated bytes carried from member to member are checked too.
TEST(Lh1Encode, SameAsThePlainEncoderOnRealFiles) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const char* program : {"/usr/bin/cmake", "/bin/sh", "/usr/bin/gzip"})
        if (std::filesystem::is_regular_file(program, ec)) files.push_back(program);
    if (files.empty()) GTEST_SKIP() << "no licences or programs on this machine";
    Lh1EncoderRun run;
    Lh1EncoderRun plain_run;
    for (const auto& file : files) {
        const Bytes data = file_prefix(file, 1 << 20);
        ASSERT_EQ(lh1_encoded(data, 4096, &run), PlainEncoder(plain_run).encode(data)) << file;
        ASSERT_EQ(run.repeated, plain_run.repeated) << file;
    }
}

// Compressed size and CRC-16 of the coded bytes of each corpus file's first MiB: any change
// of the encoder's output shows here.
struct Pin {
    std::string_view name;
    std::size_t size;
    std::uint16_t crc;
};

void PrintTo(const Pin& pin, std::ostream* os) {
    *os << pin.name;
}

class Lh1Pinned : public ::testing::TestWithParam<Pin> {};

TEST_P(Lh1Pinned, CorpusPrefix) {
    const auto file = std::find_if(bench::CORPUS.begin(), bench::CORPUS.end(),
                                   [](const auto& f) { return f.name == GetParam().name; });
    ASSERT_NE(file, bench::CORPUS.end());
    const Bytes data = file->make(1 << 20);
    const Bytes coded = lh1_encoded(data);
    EXPECT_EQ(coded.size(), GetParam().size);
    EXPECT_EQ(crc16(coded), GetParam().crc);
    EXPECT_EQ(lh1_decoded(coded, static_cast<std::uint32_t>(data.size())), data);
}

const Pin PINS[] = {
    {"text", 422993, 1180},
    {"binary", 717938, 43669},
    {"random", 1049313, 42378},
};
static_assert(std::size(PINS) == bench::CORPUS.size(), "one pin for every corpus file");

INSTANTIATE_TEST_SUITE_P(Corpus, Lh1Pinned, ::testing::ValuesIn(PINS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc16, CheckValue) {
    EXPECT_EQ(crc16(text("123456789")), 0xBB3D);
    EXPECT_EQ(crc16({}), 0);
}

}  // namespace
}  // namespace hako::codec::test
