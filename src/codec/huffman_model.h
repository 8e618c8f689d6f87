// huffman_model.h -- the adaptive Huffman model, the window's start contents and the fixed
// position code that the "-lh1-" coders (and, for the window, "-lz5-") share; doc/format.md,
// section 3, describes them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hako::codec {

inline constexpr int RING_SIZE = 4096;
inline constexpr int MAX_MATCH = 60;
inline constexpr int MIN_MATCH = 3;
inline constexpr int SYMBOL_COUNT = 314;
inline constexpr int NODE_COUNT = 627;
inline constexpr int ROOT_NODE = 626;
inline constexpr std::uint16_t FREQ_LIMIT = 0x8000;
inline constexpr std::uint16_t FREQ_SENTINEL = 0xFFFF;
// A count past the sentinel that a walk may add to in place of padding: the count after it is
// FREQ_SENTINEL too, which no 16-bit count exceeds, so it never asks for a move; nothing reads it.
inline constexpr unsigned SPARE_COUNT = NODE_COUNT + 1;

// Positions in count order. A `child` value of NODE_COUNT or more is a leaf: NODE_COUNT + its
// symbol. `parent` runs on past the nodes into leaf_node (entry NODE_COUNT + s is the position
// of symbol s's leaf), so that the entry named by any `child` value is that child's parent or
// position. `child` runs on too: a leaf code names itself, so that model_adopt can take a leaf
// for a node without a test.
struct HuffmanModel {
    // Entries NODE_COUNT and SPARE_COUNT + 1 are FREQ_SENTINEL.
    std::array<std::uint16_t, SPARE_COUNT + 2> freq;
    std::array<std::uint16_t, NODE_COUNT + SYMBOL_COUNT> child;
    std::array<std::uint16_t, NODE_COUNT + SYMBOL_COUNT> parent;
    // grand[n] = parent[parent[n]] for every node position n (0 for the root and its children),
    // so that a climb takes two levels per load. Entries past the nodes take harmless stores.
    // An update whose watcher does not keep them leaves them stale (model_refresh_grand).
    std::array<std::uint16_t, NODE_COUNT + SYMBOL_COUNT + 1> grand;
};

constexpr std::uint16_t& leaf_node(HuffmanModel& model, int symbol) {
    return model.parent[NODE_COUNT + symbol];
}

// Puts the model in the state every member starts from.
void model_reset(HuffmanModel& model);

// Halves the leaf counts (rounding up) and rebuilds the tree from them. Called by model_update.
void model_rebuild(HuffmanModel& model);

// Works out every grand entry again from `parent`.
constexpr void model_refresh_grand(HuffmanModel& model) {
    model.grand.fill(0);
    for (unsigned n = 0; n < ROOT_NODE; ++n) model.grand[n] = model.parent[model.parent[n]];
}

// Position x has just taken new contents, c = child[x]: points its children, and (keep_grand)
// their children's grandparent entries, at it.
template <bool keep_grand = true>
inline void model_adopt(HuffmanModel& model, unsigned x, unsigned c) {
    // Only a node has a second child; a leaf's entries are stored twice instead, without a
    // branch, since whether a moved position holds a leaf is a toss-up. For a leaf code the
    // parent entry is its leaf_node entry, and its grandparent stores land past the nodes.
    const unsigned second = c + (c < NODE_COUNT);
    model.parent[c] = model.parent[second] = static_cast<std::uint16_t>(x);
    if constexpr (!keep_grand) return;
    model.grand[c] = model.grand[second] = model.parent[x];
    const unsigned g1 = model.child[c];
    const unsigned g2 = model.child[second];
    model.grand[g1] = model.grand[g1 + 1] = static_cast<std::uint16_t>(x);
    model.grand[g2] = model.grand[g2 + 1] = static_cast<std::uint16_t>(x);
}

// Exchanges the contents of positions n and l and points the moved subtrees at their new places.
template <bool keep_grand = true>
inline void model_exchange(HuffmanModel& model, unsigned n, unsigned l) {
    // Both passed on as loaded, since the stores between could alias them for all the compiler
    // knows.
    const unsigned i = model.child[n];
    const unsigned j = model.child[l];
    model.child[n] = static_cast<std::uint16_t>(j);
    model.child[l] = static_cast<std::uint16_t>(i);
    model_adopt<keep_grand>(model, l, i);
    model_adopt<keep_grand>(model, n, j);
}

// Told of every change of the tree's shape: two positions that exchanged their contents, or a
// rebuild. The encoder needs no word of it; the decoder keeps its lookup table by it. KEEPS_GRAND:
// whether the update keeps the grand entries, and climbs by them; without, it climbs a level at a
// time and leaves them stale.
struct IgnoreShapeChanges {
    static constexpr bool KEEPS_GRAND = true;
    void exchanged(unsigned, unsigned) {}
    void rebuilt() {}
};

// The last position of the run of counts below k that begins at n + 1 (the sentinel ends it).
inline unsigned run_end(const HuffmanModel& model, unsigned n, std::uint16_t k) {
    unsigned l = n + 1;
#if defined(__SSE2__)
    // Sixteen counts at a time: nearly every run ends within them, so its end is found without
    // a loop exit that the branch predictor would miss.
    const __m128i key = _mm_set1_epi16(static_cast<short>(k));
    const __m128i zero = _mm_setzero_si128();
    for (; l + 17 <= NODE_COUNT + 1; l += 16) {
        const auto* counts = reinterpret_cast<const __m128i*>(model.freq.data() + l + 1);
        // Lanes whose count is k or more: k - count saturates to 0 there.
        const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(key, _mm_loadu_si128(counts)), zero);
        const __m128i high =
            _mm_cmpeq_epi16(_mm_subs_epu16(key, _mm_loadu_si128(counts + 1)), zero);
        const auto stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        if (stop != 0) return l + static_cast<unsigned>(std::countr_zero(stop));
    }
#endif
    while (k > model.freq[l + 1]) ++l;
    return l;
}

// Position n's count has just become k, more than the next position's: moves its contents to
// the last position of the run that holds k - 1 and gives it.
template <class Watcher>
inline unsigned model_reorder(HuffmanModel& model, unsigned n, std::uint16_t k, Watcher& watcher) {
    const unsigned l = run_end(model, n, k);
    // The counts are in order, so the run from n + 1 holds k - 1 alone: the exchange needs no
    // load that waits for l.
    model.freq[n] = static_cast<std::uint16_t>(k - 1);
    model.freq[l] = k;
    model_exchange<Watcher::KEEPS_GRAND>(model, n, l);
    watcher.exchanged(n, l);
    return l;
}

// Counts one at position n and at each position above it, the root included.
template <class Watcher>
inline void model_count_up(HuffmanModel& model, unsigned n, Watcher& watcher) {
    if constexpr (!Watcher::KEEPS_GRAND) {
        do {
            const std::uint16_t k = ++model.freq[n];
            if (k > model.freq[n + 1]) n = model_reorder(model, n, k, watcher);
            n = model.parent[n];
        } while (n != 0);
        return;
    }
    for (;;) {
        std::uint16_t k = ++model.freq[n];
        if (k > model.freq[n + 1]) n = model_reorder(model, n, k, watcher);
        // Two levels per step: the parent is counted while the grandparent is already known.
        const unsigned up = model.parent[n];
        const unsigned next = model.grand[n];
        if (up == 0) return;
        k = ++model.freq[up];
        if (k > model.freq[up + 1]) [[unlikely]] {
            n = model.parent[model_reorder(model, up, k, watcher)];
            if (n == 0) return;
            continue;
        }
        if (next == 0) return;
        n = next;
    }
}

// Counts one occurrence of `symbol` exactly as the rule is written, one position at a time.
// The coders use model_update_path, which the tests hold to this.
void model_update(HuffmanModel& model, int symbol);

// The same as model_update for the symbol whose leaf position and ancestors below the root the
// code walk has just visited: leaf[0] is the leaf, leaf[i * step] its i-th ancestor, `length` in
// all. While nothing moves, the path needs no walking up.
template <class Watcher>
inline void model_update_path(HuffmanModel& model, const std::uint16_t* leaf, std::ptrdiff_t step,
                              int length, Watcher& watcher) {
    if (model.freq[ROOT_NODE] >= FREQ_LIMIT) [[unlikely]] {
        const unsigned leaf_code = model.child[leaf[0]];
        model_rebuild(model);
        watcher.rebuilt();
        model_count_up(model, model.parent[leaf_code], watcher);
        return;
    }
    for (int i = 0; i < length; ++i) {
        const unsigned n = leaf[i * step];
        const std::uint16_t k = ++model.freq[n];
        if (k > model.freq[n + 1]) [[unlikely]] {
            const unsigned l = model_reorder(model, n, k, watcher);
            model_count_up(model, model.parent[l], watcher);
            return;
        }
    }
    ++model.freq[ROOT_NODE];
}

// The depth of a leaf is bounded: the tree keeps the sibling property, so a leaf d levels deep
// needs a root count of at least Fib(d + 2), and the root never exceeds FREQ_LIMIT; d <= 21.
inline constexpr int MAX_CODE_LENGTH = 32;

// Sends the symbol's code (the bit nearest the root first) with sink.put_bits(code, length),
// the code right-aligned, then counts the symbol.
template <class BitSink>
inline void encode_symbol(HuffmanModel& model, int symbol, BitSink& sink) {
    std::array<std::uint16_t, MAX_CODE_LENGTH> path;
    std::uint32_t code = 0;
    int length = 0;
    for (unsigned n = leaf_node(model, symbol); n != ROOT_NODE; n = model.parent[n]) {
        path[length] = static_cast<std::uint16_t>(n);
        code |= (n & 1u) << length;
        ++length;
    }
    sink.put_bits(code, length);
    IgnoreShapeChanges ignore;
    model_update_path(model, path.data(), 1, length, ignore);
}

// Walks from the root with bits from source.next_bit() to a leaf, counts its symbol and gives
// it. Every bit sequence ends at a leaf.
template <class BitSource>
inline int decode_symbol(HuffmanModel& model, BitSource& source) {
    unsigned n = model.child[ROOT_NODE];
    while (n < NODE_COUNT) n = model.child[n + source.next_bit()];
    const int symbol = static_cast<int>(n) - NODE_COUNT;
    model_update(model, symbol);
    return symbol;
}

// Window positions 0..4095 as every coder run starts them.
inline constexpr std::array<std::uint8_t, RING_SIZE> RING_START = [] {
    std::array<std::uint8_t, RING_SIZE> ring{};
    for (int p = 0; p < 3328; ++p) ring[p] = static_cast<std::uint8_t>(p / 13);
    for (int p = 3328; p < 3584; ++p) ring[p] = static_cast<std::uint8_t>(p - 3328);
    for (int p = 3584; p < 3840; ++p) ring[p] = static_cast<std::uint8_t>(3839 - p);
    for (int p = 3840; p < 3968; ++p) ring[p] = 0x00;
    for (int p = 3968; p < RING_SIZE; ++p) ring[p] = 0x20;
    return ring;
}();

inline void ring_fill(std::span<std::uint8_t, RING_SIZE> window) {
    std::copy(RING_START.begin(), RING_START.end(), window.begin());
}

// ---- The fixed position code: upper six bits of a 12-bit position, canonical in order of u.

inline constexpr std::array<std::uint8_t, 64> POSITION_CODE_LENGTH = [] {
    std::array<std::uint8_t, 64> length{};
    for (int u = 0; u < 64; ++u)
        length[u] = u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
    return length;
}();

// The code of u, left-aligned in a byte.
inline constexpr std::array<std::uint8_t, 64> POSITION_CODE = [] {
    std::array<std::uint8_t, 64> code{};
    unsigned value = 0;
    for (int u = 0; u < 64; ++u) {
        if (u > 0) value = (value + 1) << (POSITION_CODE_LENGTH[u] - POSITION_CODE_LENGTH[u - 1]);
        code[u] = static_cast<std::uint8_t>(value << (8 - POSITION_CODE_LENGTH[u]));
    }
    return code;
}();

// For each byte v read from bit 7 down: the u whose code begins v, and that code's length.
inline constexpr std::array<std::uint8_t, 256> POSITION_DECODE_HIGH = [] {
    std::array<std::uint8_t, 256> high{};
    for (int u = 0; u < 64; ++u) {
        const int span = 1 << (8 - POSITION_CODE_LENGTH[u]);
        for (int v = POSITION_CODE[u]; v < POSITION_CODE[u] + span; ++v)
            high[v] = static_cast<std::uint8_t>(u);
    }
    return high;
}();

inline constexpr std::array<std::uint8_t, 256> POSITION_DECODE_LENGTH = [] {
    std::array<std::uint8_t, 256> length{};
    for (int v = 0; v < 256; ++v) length[v] = POSITION_CODE_LENGTH[POSITION_DECODE_HIGH[v]];
    return length;
}();

}  // namespace hako::codec
