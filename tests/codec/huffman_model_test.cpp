// huffman_model_test.cpp -- the adaptive model's codes, update, rebuild, depth; the fixed
// position code; the window's start contents.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "codec/huffman_model.h"

namespace hako::codec {
namespace {

// Bits as a string of '0' and '1', for writing and reading codes in the tests.
struct BitString {
    std::string bits;
    // Reading position. put_bits appends to bits and leaves this alone, so one BitString can be
    // filled first and then read from its start.
    std::size_t next = 0;
    // Takes the low `length` bits of code, highest first: put_bits(5, 4) appends 0101.
    void put_bits(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bits += (code >> i & 1) ? '1' : '0';
    }
    // Past the end this gives 0 and next stays at bits.size(), as the increment is reached only
    // while a bit is left.
    unsigned next_bit() { return next < bits.size() && bits[next++] == '1'; }
};

HuffmanModel fresh_model() {
    HuffmanModel model;
    model_reset(model);
    return model;
}

// The code of a symbol as encode_symbol sends it, without disturbing `model`.
std::string code_of(const HuffmanModel& model, int symbol) {
    HuffmanModel copy = model;
    BitString out;
    encode_symbol(copy, symbol, out);
    return out.bits;
}

// Climbs the parent links from the leaf to the root. The steps equal the bits of the symbol's
// code, one for each level. The loop must stop at the root, whose parent entry is 0, an ordinary
// node.
int depth_of(HuffmanModel& model, int symbol) {
    int depth = 0;
    for (unsigned n = leaf_node(model, symbol); n != ROOT_NODE; n = model.parent[n]) ++depth;
    return depth;
}

// The invariants that every update and rebuild must keep.
void expect_consistent(HuffmanModel& model) {
    // A failed ASSERT returns from this function only; the calling test goes on.
    for (int n = 0; n < NODE_COUNT; ++n) {
        // For the last node the right-hand side is the sentinel at NODE_COUNT, so that entry has
        // to stay at least as large as the root's count.
        ASSERT_LE(model.freq[n], model.freq[n + 1]) << "order at " << n;
        // The root needs its own case: its parent entry is 0, so the double lookup would give the
        // parent of node 0. For the root's two children the lookup itself ends in 0.
        const unsigned grand = n == ROOT_NODE ? 0 : model.parent[model.parent[n]];
        ASSERT_EQ(model.grand[n], grand) << "grandparent of " << n;
        const unsigned c = model.child[n];
        // A child value from NODE_COUNT up is a leaf and holds its symbol plus NODE_COUNT; a lower
        // one is the first of two neighbouring nodes, c and c + 1.
        if (c >= NODE_COUNT) {
            ASSERT_EQ(leaf_node(model, static_cast<int>(c - NODE_COUNT)), n);
        } else {
            ASSERT_EQ(c % 2, 0u);
            ASSERT_EQ(model.parent[c], n);
            ASSERT_EQ(model.parent[c + 1], n);
            ASSERT_EQ(model.freq[n], model.freq[c] + model.freq[c + 1]) << "sum at " << n;
        }
    }
    ASSERT_EQ(model.freq[NODE_COUNT], FREQ_SENTINEL);
    ASSERT_EQ(model.freq[SPARE_COUNT + 1], FREQ_SENTINEL);
    ASSERT_EQ(model.parent[ROOT_NODE], 0);
    for (int s = 0; s < SYMBOL_COUNT; ++s)
        ASSERT_EQ(model.child[NODE_COUNT + s], NODE_COUNT + s) << "leaf code of " << s;
}

TEST(HuffmanModel, FreshModelCodes) {
    const HuffmanModel model = fresh_model();
    // In the fresh tree node n hangs under 314 + n / 2, and an odd node stands for a 1. Symbol 0
    // climbs through 0, 314, 471, 549, 588, 608, 618, 623 and 625 to the root 626; read from the
    // top down, their parities give 110001100.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "110001100"},  {65, "111001101"}, {115, "111111111"}, {116, "00000000"},
        {255, "10001011"}, {256, "10001100"}, {313, "11000101"}};
    for (const auto& [symbol, code] : cases) EXPECT_EQ(code_of(model, symbol), code) << symbol;
    // Eight bits give 256 codes for 314 symbols, so 58 of them are split in two: 116 symbols get
    // nine bits and the other 198 get eight.
    for (int s = 0; s < SYMBOL_COUNT; ++s)
        EXPECT_EQ(code_of(model, s).size(), s < 116 ? 9u : 8u) << s;
    HuffmanModel copy = model;
    expect_consistent(copy);
    EXPECT_EQ(model.freq[ROOT_NODE], SYMBOL_COUNT);
}

TEST(HuffmanModel, UpdateExchangesWithLastNodeOfTheRun) {
    HuffmanModel model = fresh_model();
    // All leaves count 1 and node 314 already counts 2, so the run of equal counts is 0 to 313.
    // Raising node 0 in place would break the order; symbol 0 first changes places with symbol 313
    // and takes over its code.
    model_update(model, 0);
    EXPECT_EQ(leaf_node(model, 0), 313);
    EXPECT_EQ(leaf_node(model, 313), 0);
    EXPECT_EQ(model.freq[313], 2);
    EXPECT_EQ(code_of(model, 0), "11000101");
    EXPECT_EQ(code_of(model, 313), "110001100");
    EXPECT_EQ(model.freq[ROOT_NODE], 315);
    expect_consistent(model);
}

TEST(HuffmanModel, EncodeThenDecodeFollowsTheModelAcrossRebuilds) {
    // Skewed, changing symbol statistics over several rebuilds.
    HuffmanModel writer = fresh_model();
    HuffmanModel reader = fresh_model();
    BitString bits;
    std::vector<int> symbols;
    std::uint32_t x = 12345;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1103515245u + 12345u;
        // The range grows from 8 to 248 in steps of 40 and starts again after 35000 symbols, while
        // its base rises by 30 every 20000. At i = 65000 the sum can reach 247 + 90 = 337, which
        // the remainder turns into 23.
        const int spread = 8 + (i / 5000) % 7 * 40;
        symbols.push_back(static_cast<int>((x >> 16) % spread + (i / 20000) * 30) % SYMBOL_COUNT);
    }
    for (const int s : symbols) encode_symbol(writer, s, bits);
    expect_consistent(writer);
    // The reader learns its counts only from what it decodes, so one wrong symbol would spoil
    // those after it; hence the stop at the first.
    for (std::size_t i = 0; i < symbols.size(); ++i)
        ASSERT_EQ(decode_symbol(reader, bits), symbols[i]) << "symbol " << i;
    EXPECT_EQ(bits.next, bits.bits.size());
    EXPECT_EQ(writer.freq, reader.freq);
}

TEST(HuffmanModel, CodersUpdateExactlyAsTheRuleSays) {
    // The coders' update (along the path their code walk found) against the rule as written,
    // through exchanges at every level and several rebuilds, for skewed and flat statistics.
    for (const int spread : {3, 40, 314}) {
        HuffmanModel rule = fresh_model();
        HuffmanModel coder = fresh_model();
        BitString bits;
        std::uint32_t x = 777u + static_cast<std::uint32_t>(spread);
        for (int i = 0; i < 120000; ++i) {
            x = x * 1103515245u + 12345u;
            // The base moves by 17 every 7000 symbols, so even with a spread of 3 new symbols have
            // to overtake the old favourites.
            const int s = static_cast<int>((x >> 16) % static_cast<std::uint32_t>(spread) +
                                           static_cast<std::uint32_t>(i / 7000) * 17) %
                          SYMBOL_COUNT;
            model_update(rule, s);
            encode_symbol(coder, s, bits);
            // Between these comparisons up to 996 symbols go unchecked, so the reported i may lie
            // well after the step that went wrong. The last nine steps are each compared.
            if (i % 997 == 0 || i > 119990) {
                ASSERT_EQ(rule.freq, coder.freq) << spread << " at " << i;
                ASSERT_EQ(rule.child, coder.child) << spread << " at " << i;
                ASSERT_EQ(rule.parent, coder.parent) << spread << " at " << i;
            }
        }
    }
}

TEST(HuffmanModel, FirstRebuildComesWithThe32455thSymbol) {
    HuffmanModel model = fresh_model();
    // The root starts at 314 and gains one per update: 314 + 32454 = 32768. Symbol 65 gets half of
    // the updates, 1 + 16227 = 16228. The rebuild waits for the next update.
    for (int i = 0; i < 32454; ++i) model_update(model, i % 2 ? 65 : 200);
    EXPECT_EQ(model.freq[ROOT_NODE], FREQ_LIMIT);
    EXPECT_EQ(model.freq[leaf_node(model, 65)], 16228);
    model_update(model, 65);
    // Halved (rounded up) before the count: (16228 + 1) / 2 + 1; (16228 + 1) / 2 for 200.
    EXPECT_EQ(model.freq[leaf_node(model, 65)], 8115);
    EXPECT_EQ(model.freq[leaf_node(model, 200)], 8114);
    // The 312 other leaves stay at (1 + 1) / 2 = 1; rounding up keeps a leaf from falling to 0.
    // The new total, 16541, leaves room for 16227 more counts.
    EXPECT_EQ(model.freq[ROOT_NODE], 8115 + 8114 + 312);
    expect_consistent(model);
}

TEST(HuffmanModel, RebuildHalvesRoundingUp) {
    HuffmanModel model = fresh_model();
    // Leaves at positions 310..313 get counts 1..4 (still in order).
    for (int i = 0; i < 4; ++i) model.freq[310 + i] = static_cast<std::uint16_t>(i + 1);
    // The symbols are noted before the rebuild, which may move their leaves. The inner sums no
    // longer fit the counts set by hand, so the rebuild has to form them anew.
    const std::array<int, 4> symbols = {
        model.child[310] - NODE_COUNT, model.child[311] - NODE_COUNT, model.child[312] - NODE_COUNT,
        model.child[313] - NODE_COUNT};
    model_rebuild(model);
    const std::array<int, 4> halved = {1, 1, 2, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(model.freq[leaf_node(model, symbols[i])], halved[i]);
    expect_consistent(model);
}

TEST(HuffmanModel, RebuildPlacesANewNodeAfterEqualCounts) {
    HuffmanModel model = fresh_model();
    model.freq[312] = model.freq[313] = 3;  // halve to 2, the sum of the first pair of leaves
    model_rebuild(model);
    EXPECT_EQ(model.freq[312], 2);
    EXPECT_EQ(model.freq[313], 2);
    // Position 313 must still hold a leaf. Either order of equal counts would satisfy
    // expect_consistent, so only these checks pin the tie.
    EXPECT_GE(model.child[313], NODE_COUNT);
    EXPECT_EQ(model.child[314], 0);  // the node of leaves 0 and 1 comes after both
    expect_consistent(model);
}

TEST(HuffmanModel, RebuildOfAFreshModelChangesNothing) {
    HuffmanModel model = fresh_model();
    model_rebuild(model);
    const HuffmanModel fresh = fresh_model();
    EXPECT_EQ(model.freq, fresh.freq);
    EXPECT_EQ(model.child, fresh.child);
    EXPECT_EQ(model.parent, fresh.parent);
}

TEST(HuffmanModel, LeavesDeeperThanSixteenLevelsAreSentWhole) {
    // 302 symbols counted about 100 times each, and ten whose counts (2, 3, 5, ..., 144) chain
    // without ties below them; symbols 0 and 1 are never counted and end up deepest.
    HuffmanModel writer = fresh_model();
    std::vector<int> symbols;
    // With the starting count of 1 these become 2, 3, 5, 8 and so on. Joining the smallest first
    // gives 1 + 1 = 2, 2 + 2 = 4, 4 + 3 = 7, 7 + 5 = 12, up to 143: nine joins, each putting
    // symbols 0 and 1 one level deeper.
    const std::array<int, 10> chain = {1, 2, 4, 7, 12, 20, 33, 54, 88, 143};
    // In all 302 * 99 + 364 = 30262 symbols are sent; with the initial 314 the root stays below
    // 32768, so no rebuild flattens the chain.
    for (int round = 0; round < 143; ++round) {
        for (int s = 12; s < SYMBOL_COUNT && round < 99; ++s) symbols.push_back(s);
        for (int k = 0; k < 10; ++k)
            if (round < chain[k]) symbols.push_back(2 + k);
    }
    BitString bits;
    for (const int s : symbols) encode_symbol(writer, s, bits);
    expect_consistent(writer);
    int deepest = 0;
    for (int s = 0; s < SYMBOL_COUNT; ++s) deepest = std::max(deepest, depth_of(writer, s));
    // Without this depth the length checks below would pass without trying a long code.
    ASSERT_GT(deepest, 16);
    // Then every symbol once more, each sent with its whole path, and all of it read back.
    for (int s = 0; s < SYMBOL_COUNT; ++s) {
        const std::size_t before = bits.bits.size();
        // Taken before encoding, which may move the leaf.
        const int depth = depth_of(writer, s);
        encode_symbol(writer, s, bits);
        EXPECT_EQ(bits.bits.size() - before, static_cast<std::size_t>(depth)) << s;
        symbols.push_back(s);
    }
    HuffmanModel reader = fresh_model();
    for (const int s : symbols) ASSERT_EQ(decode_symbol(reader, bits), s);
    EXPECT_EQ(bits.next, bits.bits.size());
    EXPECT_EQ(reader.freq, writer.freq);
}

TEST(HuffmanModel, AnyBitsDecodeToASymbol) {
    HuffmanModel coder = fresh_model();
    BitString bits;
    std::uint32_t x = 99;
    for (int i = 0; i < 200000; ++i) {
        // The top bit is used because the low bits of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        bits.bits += (x >> 31) ? '1' : '0';
    }
    // The margin keeps the decoder on generated bits and off the zeros that next_bit gives past
    // the end.
    while (bits.next + 40 < bits.bits.size()) {
        const int s = decode_symbol(coder, bits);
        ASSERT_GE(s, 0);
        ASSERT_LT(s, SYMBOL_COUNT);
    }
    expect_consistent(coder);
}

TEST(PositionCode, TablesFollowTheCanonicalRule) {
    // Codes are left-aligned in a byte, and each step adds 1 << (8 - length): the five-bit codes
    // run from 0x50 for 4 to 0x50 + 7 * 8 = 0x88 for 11.
    const std::vector<std::pair<int, int>> codes = {{0, 0x00},  {1, 0x20},  {2, 0x30},  {3, 0x40},
                                                    {4, 0x50},  {11, 0x88}, {12, 0x90}, {24, 0xC0},
                                                    {48, 0xF0}, {63, 0xFF}};
    for (const auto& [u, code] : codes) EXPECT_EQ(POSITION_CODE[u], code) << u;
    const std::vector<std::pair<int, int>> lengths = {{0, 3},  {1, 4},  {3, 4},  {4, 5},
                                                      {11, 5}, {12, 6}, {23, 6}, {24, 7},
                                                      {47, 7}, {48, 8}, {63, 8}};
    for (const auto& [u, length] : lengths) EXPECT_EQ(POSITION_CODE_LENGTH[u], length) << u;
    // The codes form a complete prefix code: every byte begins with exactly one of them.
    for (int v = 0; v < 256; ++v) {
        int found = 0;
        for (int u = 0; u < 64; ++u) {
            // Shifting out the bits below the code compares the code alone: 0x4F and 0x40, shifted
            // by 4, both give 4, so that byte belongs to u = 3.
            const int shift = 8 - POSITION_CODE_LENGTH[u];
            if ((v >> shift) == (POSITION_CODE[u] >> shift)) {
                ++found;
                EXPECT_EQ(POSITION_DECODE_HIGH[v], u) << v;
                EXPECT_EQ(POSITION_DECODE_LENGTH[v], POSITION_CODE_LENGTH[u]) << v;
            }
        }
        EXPECT_EQ(found, 1) << v;
    }
    // The first and last byte of the stretch that each code length covers.
    const std::vector<std::array<int, 3>> decode = {
        {0x00, 0, 3},  {0x1F, 0, 3},  {0x20, 1, 4},  {0x4F, 3, 4},  {0x50, 4, 5},  {0x8F, 11, 5},
        {0x90, 12, 6}, {0xBF, 23, 6}, {0xC0, 24, 7}, {0xEF, 47, 7}, {0xF0, 48, 8}, {0xFF, 63, 8}};
    for (const auto& [v, u, length] : decode) {
        EXPECT_EQ(POSITION_DECODE_HIGH[v], u) << v;
        EXPECT_EQ(POSITION_DECODE_LENGTH[v], length) << v;
    }
}

TEST(RingFill, StartContents) {
    std::array<std::uint8_t, RING_SIZE> window{};
    ring_fill(window);
    // The edges of each stretch: thirteen of each byte value (13 * 256 = 3328), 256 values rising,
    // 256 falling, 128 zeros and 128 spaces.
    const std::vector<std::pair<int, int>> cases = {
        {0, 0},      {12, 0},   {13, 1},   {3327, 255}, {3328, 0},    {3583, 255},
        {3584, 255}, {3839, 0}, {3840, 0}, {3967, 0},   {3968, 0x20}, {4095, 0x20}};
    for (const auto& [p, value] : cases) EXPECT_EQ(window[p], value) << p;
}

}  // namespace
}  // namespace hako::codec
