// lh1_decode.cpp -- restores "-lh1-" members: adaptive Huffman symbols, fixed-code positions.
//
// The bit reader keeps the 16-bit buffer and its fill pattern exactly (past the end of the data
// the pattern decides which filler byte stands in), but while the source's window holds enough
// bytes it reads a symbol and its position from one 64-bit look at the stream and only replays
// the pattern's arithmetic. The top levels of the code tree are looked up in a table; the
// restored bytes go to a linear history that is handed to the sink a block at a time.
//
// Every byte the reader loads is counted against the member's packed size and the two bytes of
// look-ahead that its loads can take after the last symbol; a member that needs more is damaged
// and decoding stops there. The end of the input ends the data whatever the packed size says,
// so past it only the look-ahead is left. The fast reader keeps to the bytes within the
// allowance.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/heap_decode.h"
#include "codec/huffman_model.h"
#include "codec/lh1.h"

namespace hako::codec {

namespace {

constexpr int TABLE_BITS = 6;
// The table is made once the root's count reaches this. Before, the top of the tree changes with
// nearly every symbol, and keeping the table cost more than it saved: a member of a few hundred
// bytes is restored without one.
constexpr std::uint16_t TABLE_START = 1024;
// Bytes a fast symbol may take from the window, with room for its 8-byte look ahead.
constexpr std::size_t FAST_MARGIN = 16;
constexpr std::size_t HISTORY = RING_SIZE;
constexpr std::size_t BLOCK = LH1_OUTPUT_RUN;
// Room behind a block for the last match and the 16-byte steps of its copy.
constexpr std::size_t SLACK = 128;
// Bytes that the reader loads ahead of what sound data holds: the two of next_bit's reload.
constexpr std::uint64_t LOOK_AHEAD = 2;

// The positions a walk of the top TABLE_BITS levels visits for one bit prefix, and where it ends:
// `value` is a leaf code (NODE_COUNT + symbol) reached after `bits` bits, or the first child of
// the node reached after all TABLE_BITS. Slots of `path` past `bits` name SPARE_COUNT, which the
// update counts like the others to no effect.
struct TableEntry {
    std::uint16_t value;
    std::uint8_t bits;
    std::array<std::uint16_t, TABLE_BITS> path;
};

// The decoder's bit input: the bits read but not yet used, left-aligned in 16, and how many
// there are (0..16).
struct BitReader {
    std::uint32_t bit_buffer = 0;
    unsigned bit_count = 0;
};

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

struct Lh1Decoder {
    ByteSource& in;
    ByteSink& out;
    HuffmanModel model;

    // Once made, every entry holds at all times, so that a lookup needs no test. The entries that
    // read a position are the ones whose prefix is that position's code: when the position takes
    // new contents, they are walked again below it. A rebuild fills the table afresh.
    bool table_made = false;
    std::array<TableEntry, 1 << TABLE_BITS> table;
    std::uint64_t epoch = 0;
    struct Reader {
        std::uint64_t epoch;  // the rest holds while this is the table's
        std::uint16_t first;
        std::uint16_t count;
        std::uint8_t levels;  // the levels down to the position, which its changes leave
    };
    std::array<Reader, NODE_COUNT> readers;

    BitReader bits;

    // history[0..HISTORY) is the window before the block being restored, history[HISTORY..w)
    // the block; positions count back from w.
    std::array<std::uint8_t, HISTORY + BLOCK + SLACK> history;
    std::size_t w = HISTORY;
    std::uint32_t remaining;
    // The bytes the reader may still load; past them the member is damaged.
    std::uint64_t allowance;
    bool past_end = false;
    bool damaged = false;

    std::array<std::uint16_t, MAX_CODE_LENGTH> path;

    Lh1Decoder(ByteSource& source, ByteSink& sink, std::uint32_t size, std::uint32_t packed)
        : in(source), out(sink), remaining(size), allowance(packed + LOOK_AHEAD) {
        model_reset(model);
        // The write position starts at 4036: the byte d back from it is ring[4036 - d]. Copied as
        // two runs: byte by byte it was a twentieth of the work of testing many small members.
        static_assert(HISTORY == RING_SIZE);
        std::rotate_copy(RING_START.begin(), RING_START.end() - MAX_MATCH, RING_START.end(),
                         history.begin());
    }

    // Walks entry `prefix` on from level d, the levels above holding.
    void fill(unsigned prefix, unsigned d) {
        TableEntry& e = table[prefix];
        unsigned n = d == 0 ? model.child[ROOT_NODE] : model.child[e.path[d - 1]];
        while (n < NODE_COUNT && d < TABLE_BITS) {
            const unsigned pos = n + (prefix >> (TABLE_BITS - 1 - d) & 1);
            e.path[d++] = static_cast<std::uint16_t>(pos);
            const unsigned shift = TABLE_BITS - d;
            readers[pos] = {epoch, static_cast<std::uint16_t>(prefix >> shift << shift),
                            static_cast<std::uint16_t>(1u << shift), static_cast<std::uint8_t>(d)};
            n = model.child[pos];
        }
        e.value = static_cast<std::uint16_t>(n);
        e.bits = static_cast<std::uint8_t>(d);
        for (unsigned j = d; j < TABLE_BITS; ++j) e.path[j] = SPARE_COUNT;
    }

    void fill_table() {
        ++epoch;
        for (unsigned prefix = 0; prefix < table.size(); ++prefix) fill(prefix, 0);
    }

    void make_table() {
        model_refresh_grand(model);
        readers.fill({});
        fill_table();
        table_made = true;
    }

    // The entries that read position pos, walked again below it. Out of line: most exchanges
    // are far below the table, and the model's update keeps fewer registers without it.
    [[gnu::noinline]] void refill_readers(unsigned pos) {
        const Reader& r = readers[pos];
        // A position's readers may name entries that have since ended above it, or go
        // elsewhere; walking those again from a level they hold changes nothing.
        for (unsigned i = r.first; i < r.first + r.count; ++i)
            fill(i, std::min<unsigned>(r.levels, table[i].bits));
    }

    // Told by the model's update, once both positions hold their new contents.
    void exchanged(unsigned n, unsigned l) {
        if (readers[n].epoch == epoch) [[unlikely]]
            refill_readers(n);
        if (readers[l].epoch == epoch) [[unlikely]]
            refill_readers(l);
    }
    void rebuilt() { fill_table(); }
    static constexpr bool KEEPS_GRAND = true;

    // The young model's update keeps no table, nor grand entries: while nearly every symbol moves
    // something, a climb of a level at a time costs less than keeping them (a member of a few
    // hundred bytes restored in 8.3 us, so 7.6 us). They are worked out when the table is made.
    struct YoungShape {
        static constexpr bool KEEPS_GRAND = false;
        void exchanged(unsigned, unsigned) {}
        void rebuilt() {}
    };

    // ---- The exact reader, one byte at a time from get().

    std::uint32_t packed_byte(std::uint32_t filler) {
        if (allowance == 0) {
            damaged = true;
            return filler;
        }
        --allowance;
        const int c = in.get();
        if (c != END_OF_INPUT) return static_cast<std::uint32_t>(c);
        // This filler byte is the first or the second of the look-ahead.
        if (!past_end) allowance = std::min<std::uint64_t>(allowance, LOOK_AHEAD - 1);
        past_end = true;
        return filler;
    }

    void load_two() {
        const std::uint32_t high = packed_byte(0xFF);
        bits.bit_buffer = high << 8 | packed_byte(0xFF);
        bits.bit_count = 16;
    }

    // One bit of a symbol's code; the buffer is reloaded the moment its last bit is taken.
    unsigned next_bit() {
        const unsigned bit = bits.bit_buffer >> 15;
        bits.bit_buffer = bits.bit_buffer << 1 & 0xFFFF;
        if (--bits.bit_count == 0) load_two();
        return bit;
    }

    // The next n bits, 1 <= n <= 8, for a position.
    unsigned take_bits(unsigned n) {
        if (bits.bit_count <= 8) {
            bits.bit_buffer |= packed_byte(0x00) << (8 - bits.bit_count);
            bits.bit_count += 8;
        }
        const unsigned taken = bits.bit_buffer >> (16 - n);
        bits.bit_buffer = bits.bit_buffer << n & 0xFFFF;
        bits.bit_count -= n;
        return taken;
    }

    unsigned decode_position() {
        const unsigned v = take_bits(8);
        const unsigned n = POSITION_DECODE_LENGTH[v];
        const unsigned e = take_bits(n - 2);
        return unsigned{POSITION_DECODE_HIGH[v]} << 6 | (((v << (n - 2)) + e) & 63);
    }

    void slow_symbol() {
        unsigned n = model.child[ROOT_NODE];
        unsigned depth = 0;
        while (n < NODE_COUNT) {
            const unsigned pos = n + next_bit();
            path[depth++] = static_cast<std::uint16_t>(pos);
            n = model.child[pos];
        }
        count_walked(depth);
        const unsigned symbol = n - NODE_COUNT;
        if (symbol < 256) {
            literal(symbol);
        } else {
            match(symbol - 253, decode_position());
        }
    }

    // The model's update for the path just walked, path[0..d): with the table kept by it once
    // there is one, and made once the model has grown.
    void count_walked(unsigned d) {
        if (table_made) {
            model_update_path(model, &path[d - 1], -1, static_cast<int>(d), *this);
            return;
        }
        YoungShape young;
        model_update_path(model, &path[d - 1], -1, static_cast<int>(d), young);
        if (model.freq[ROOT_NODE] >= TABLE_START) make_table();
    }

    // ---- The fast reader: the same buffer and pattern, bytes straight from the window at p,
    // which holds at least FAST_MARGIN bytes. The caller keeps the reader's state in locals, so
    // that it stays in registers across the model's calls: x, the next 64 bits of the stream
    // (the buffer's `count` bits, then the window's bytes from p).

    // The model's update for the path just walked: path[0..d), the first TABLE_BITS from the
    // table, with SPARE_COUNT in the slots past a short code up to TABLE_BITS. The table's levels
    // are counted in a fixed number of steps, so that how long a short code was costs no
    // mispredicted loop exit.
    void count_symbol(unsigned d) {
        if (model.freq[ROOT_NODE] >= FREQ_LIMIT) [[unlikely]] {
            model_update_path(model, &path[d - 1], -1, static_cast<int>(d), *this);
            return;
        }
        for (unsigned i = d; i-- > TABLE_BITS;) {
            const unsigned n = path[i];
            const std::uint16_t k = ++model.freq[n];
            if (k > model.freq[n + 1]) [[unlikely]] {
                model_count_up(model, model.parent[model_reorder(model, n, k, *this)], *this);
                return;
            }
        }
#pragma GCC unroll 8
        for (int j = TABLE_BITS - 1; j >= 0; --j) {
            const unsigned n = path[j];
            const std::uint16_t k = ++model.freq[n];
            if (k > model.freq[n + 1]) [[unlikely]] {
                model_count_up(model, model.parent[model_reorder(model, n, k, *this)], *this);
                return;
            }
        }
        ++model.freq[ROOT_NODE];
    }

    template <bool with_table>
    const std::uint8_t* fast_symbol(const std::uint8_t* p, std::uint64_t& x, unsigned& count) {
        unsigned n = model.child[ROOT_NODE];
        unsigned d = 0;
        if constexpr (with_table) {
            const TableEntry& e = table[static_cast<unsigned>(x >> (64 - TABLE_BITS))];
            n = e.value;
            d = e.bits;
            // A copy, since the update walks the entry again when the tree changes.
            std::memcpy(path.data(), e.path.data(), sizeof e.path);
        }
        // The bits below the table, nearest the root first.
        for (std::uint64_t below = x << d; n < NODE_COUNT; below <<= 1) {
            const unsigned pos = n + static_cast<unsigned>(below >> 63);
            path[d++] = static_cast<std::uint16_t>(pos);
            n = model.child[pos];
        }
        // Replay next_bit's two-byte loads over the d bits: the count left is 1..16 and the
        // bytes loaded make up the difference. Without a branch, since on flat counts whether a
        // code runs the buffer dry is a toss-up.
        unsigned used = d;
        {
            const unsigned left = ((count - d - 1) & 15) + 1;
            p += (left + d - count) >> 3;
            count = left;
        }
        const unsigned symbol = n - NODE_COUNT;
        if (symbol < 256) {
            literal(symbol);
        } else {
            const unsigned v = static_cast<unsigned>(x << used >> 56);
            const unsigned length = POSITION_DECODE_LENGTH[v];
            const unsigned position = unsigned{POSITION_DECODE_HIGH[v]} << 6 |
                                      static_cast<unsigned>(x << (used + length) >> 58);
            // Replay take_bits(8) and take_bits(length - 2): a byte each when 8 bits or fewer are
            // left.
            for (const unsigned take : {8u, length - 2}) {
                const unsigned low = count <= 8;
                p += low;
                count += 8 * low - take;
            }
            used += length + 6;
            match(symbol - 253, position);
        }
        // The bits left over run on into the window's bytes from p, which repeat the stream from
        // `count` bits on; a code and its position take at most 35 bits, so they cover the gap.
        x = x << used | load_be64(p) >> count;
        // Counted last, so that reading the next symbol need not wait for it.
        if constexpr (with_table) {
            count_symbol(d);
        } else {
            count_walked(d);
        }
        return p;
    }

    // The fast reader while the model is young, on until `last`: apart, and its state passed by
    // value, so that the loop with the table keeps that state in registers. It is the start of
    // the member, so no block fills.
    struct FastState {
        const std::uint8_t* p;
        std::uint64_t x;
        unsigned count;
    };
    static_assert((TABLE_START - SYMBOL_COUNT) * MAX_MATCH < BLOCK);
    [[gnu::noinline]] FastState young_symbols(FastState s, const std::uint8_t* last) {
        while (!table_made && remaining > 0 && s.p <= last)
            s.p = fast_symbol<false>(s.p, s.x, s.count);
        return s;
    }

    // ---- Output.

    void literal(unsigned c) {
        history[w++] = static_cast<std::uint8_t>(c);
        --remaining;
    }

    void match(unsigned length, unsigned position) {
        // A last match that runs past the original size (damaged data) is cut there, so the
        // sink never gets more than the member's bytes.
        if (length > remaining) length = remaining;
        remaining -= length;
        const std::size_t distance = position + 1;
        std::uint8_t* dst = history.data() + w;
        const std::uint8_t* src = dst - distance;
        if (distance >= 16) {
            // Each step reads only bytes already written.
            for (unsigned i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
        }
        w += length;
    }

    // Exactly a block goes out, so that the sink's runs do not depend on where a match ended;
    // the bytes past it begin the next block.
    void flush_block() {
        out.write(std::span(history.data() + HISTORY, BLOCK));
        std::memmove(history.data(), history.data() + BLOCK, w - BLOCK);
        w -= BLOCK;
    }

    void run() {
        // The first walk finds the buffer empty and loads two bytes.
        load_two();
        while (remaining > 0 && !damaged) {
            const std::span<const std::uint8_t> window = in.buffered();
            // A fast symbol loads at most FAST_MARGIN bytes, all within the allowance.
            const std::size_t usable =
                static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), allowance));
            if (usable >= FAST_MARGIN) {
                const std::uint8_t* p = window.data();
                const std::uint8_t* const last = p + usable - FAST_MARGIN;
                const std::uint8_t* taken = p;
                // The bytes loaded are taken from the source before a block goes to the sink,
                // so that what the sink has seen depends only on what the source gave.
                const auto take_loaded = [&] {
                    const auto loaded = static_cast<std::size_t>(p - taken);
                    allowance -= loaded;
                    in.skip(loaded);
                    taken = p;
                };
                unsigned count = bits.bit_count;
                std::uint64_t x = std::uint64_t{bits.bit_buffer} << 48 | load_be64(p) >> count;
                if (!table_made) {
                    const FastState young = young_symbols({p, x, count}, last);
                    p = young.p;
                    x = young.x;
                    count = young.count;
                }
                while (remaining > 0 && p <= last) {
                    p = fast_symbol<true>(p, x, count);
                    if (w >= HISTORY + BLOCK) {
                        take_loaded();
                        flush_block();
                    }
                }
                bits.bit_count = count;
                bits.bit_buffer = static_cast<std::uint32_t>(x >> 48) & (0xFFFFu << (16 - count));
                take_loaded();
            } else {
                slow_symbol();
                if (w >= HISTORY + BLOCK) flush_block();
            }
        }
        out.write(std::span(history.data() + HISTORY, w - HISTORY));
    }
};

}  // namespace

DecodeResult lh1_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                        std::uint32_t packed_size) {
    // Unsigned, so that members up to 4 GiB - 1 restore. About 75 KiB of state.
    return decode_on_heap<Lh1Decoder>(out, original_size, in, out, original_size, packed_size);
}

}  // namespace hako::codec
