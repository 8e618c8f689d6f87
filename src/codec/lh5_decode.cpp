// lh5_decode.cpp -- restores "-lh4-" to "-lh7-" members: blocks of three canonical Huffman
// tables and then their literals and copies.
//
// Codes are looked up in a table of their first bits (12 for literals and lengths, 8 for the
// rest); the rare longer ones are found from the canonical limits of each length. The bit reader
// keeps 56 to 63 bits ahead, loaded eight bytes at a time straight from the source's window while
// it holds them within the packed size, and a byte at a time near the end, so that a bit taken
// beyond the member's bytes is seen as the truncation it is. Restored bytes go to a linear
// history that is handed to the sink a block at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "codec/heap_decode.h"
#include "codec/lh5.h"

namespace hako::codec {

namespace {

constexpr unsigned NC = 510;  // literal bytes and the copy lengths 3..256
constexpr unsigned NT = 19;   // code-length codes
constexpr unsigned NP_MAX = 17;
constexpr unsigned MAX_CODE_LENGTH = 16;
constexpr unsigned FIRST_COPY = 256;
constexpr unsigned MIN_COPY = 3;
// The entry length that sends a lookup on to the limits: the code is longer than the table.
constexpr unsigned LONG_CODE = 31;
constexpr unsigned SYMBOL_MASK = (1u << 10) - 1;

constexpr std::size_t HISTORY = std::size_t{1} << 16;
constexpr std::size_t BLOCK = std::size_t{1} << 18;
// Room behind a block for the longest copy and the 16-byte steps that overrun it.
constexpr std::size_t SLACK = 256 + 16;

struct Method {
    std::uint32_t dictionary;  // the farthest a copy may reach
    unsigned position_codes;   // NP
    unsigned count_bits;       // PBIT
};

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// A canonical code of up to N symbols. lookup[first B bits] is length << 10 | symbol, where
// length 0 is the single-code form and LONG_CODE a code longer than B bits; those are found by
// their length, the first whose limit (the end of its codes, left-aligned in 16 bits) lies
// beyond the next 16 bits, and their rank within it.
template <unsigned N, unsigned B>
struct CodeTable {
    std::array<std::uint16_t, std::size_t{1} << B> lookup;
    std::array<std::uint32_t, MAX_CODE_LENGTH + 1> limit;
    std::array<int, MAX_CODE_LENGTH + 1>
        offset;  // sorted's index of a code of each length, less it
    std::array<std::uint16_t, N> sorted;

    void single(unsigned symbol) { lookup.fill(static_cast<std::uint16_t>(symbol)); }

    // False unless the lengths (each 0..16) make a complete prefix code.
    bool build(std::span<const std::uint8_t> lengths) {
        std::array<unsigned, MAX_CODE_LENGTH + 1> count{};
        for (const std::uint8_t l : lengths) ++count[l];
        count[0] = 0;
        std::uint32_t space = 0;
        for (unsigned l = 1; l <= MAX_CODE_LENGTH; ++l) space += count[l] << (MAX_CODE_LENGTH - l);
        if (space != std::uint32_t{1} << MAX_CODE_LENGTH) return false;

        std::array<unsigned, MAX_CODE_LENGTH + 1> next{};
        unsigned code = 0;
        int index = 0;
        for (unsigned l = 1; l <= MAX_CODE_LENGTH; ++l) {
            code = (code + count[l - 1]) << 1;
            next[l] = code;
            offset[l] = index - static_cast<int>(code);
            limit[l] = (code + count[l]) << (MAX_CODE_LENGTH - l);
            index += static_cast<int>(count[l]);
        }
        lookup.fill(LONG_CODE << 10);
        for (unsigned s = 0; s < lengths.size(); ++s) {
            const unsigned l = lengths[s];
            if (l == 0) continue;
            const unsigned c = next[l]++;
            sorted[static_cast<std::size_t>(offset[l] + static_cast<int>(c))] =
                static_cast<std::uint16_t>(s);
            if (l <= B) {
                const unsigned shift = B - l;
                std::fill_n(lookup.begin() + (c << shift), 1u << shift,
                            static_cast<std::uint16_t>(l << 10 | s));
            }
        }
        return true;
    }

    // The symbol whose code begins `bits` (left-aligned), and its length.
    unsigned decode(std::uint64_t bits, unsigned& length) const {
        const unsigned e = lookup[static_cast<std::size_t>(bits >> (64 - B))];
        length = e >> 10;
        if (length != LONG_CODE) [[likely]]
            return e & SYMBOL_MASK;
        const auto v = static_cast<std::uint32_t>(bits >> (64 - MAX_CODE_LENGTH));
        unsigned l = B + 1;
        while (l < MAX_CODE_LENGTH && v >= limit[l]) ++l;
        length = l;
        return sorted[static_cast<std::size_t>(offset[l] +
                                               static_cast<int>(v >> (MAX_CODE_LENGTH - l)))];
    }
};

// The bits ahead: `count` of them taken from the source, left-aligned in `buffer`; the bits
// below them are the stream's next ones or zeros. [next, end) is what the member may still load
// of the source's window.
struct Bits {
    std::uint64_t buffer = 0;
    unsigned count = 0;
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
};

// REQUIRES: end - next >= 8. Leaves 56 to 63 bits taken.
inline void refill_fast(Bits& b) {
    b.buffer |= load_be64(b.next) >> b.count;
    b.next += (63 - b.count) >> 3;
    b.count |= 56;
}

inline void drop(Bits& b, unsigned n) {
    b.buffer <<= n;
    b.count -= n;
}

inline void copy_match(std::uint8_t* dst, std::size_t distance, unsigned length) {
    const std::uint8_t* src = dst - distance;
    if (distance >= 16) {
        // Each step reads only bytes already written; the slack takes the overrun.
        for (unsigned i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
    } else if (distance == 1) {
        std::memset(dst, *src, length);
    } else if (distance >= 8) {
        for (unsigned i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
        for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
    }
}

struct Lh5Decoder {
    ByteSource& in;
    ByteSink& out;
    const Method method;
    Bits bits;
    // Where in the source's window the bytes not yet skipped begin.
    const std::uint8_t* untaken = nullptr;
    // The bytes the member may still take from the source.
    std::uint64_t allowance;
    std::uint32_t remaining;
    unsigned block_left = 0;
    bool damaged = false;

    CodeTable<NT, 8> t_table;
    CodeTable<NC, 12> c_table;
    CodeTable<NP_MAX, 8> p_table;

    // history[HISTORY - dictionary..HISTORY) holds the bytes before the block being restored
    // (spaces before the first), history[HISTORY..w) the block. Only the method's dictionary is
    // kept and filled, so that a small member costs little.
    std::array<std::uint8_t, HISTORY + BLOCK + SLACK> history;
    std::size_t w = HISTORY;

    Lh5Decoder(ByteSource& source, ByteSink& sink, std::uint32_t size, std::uint32_t packed,
               Method m)
        : in(source), out(sink), method(m), allowance(packed), remaining(size) {
        std::memset(history.data() + HISTORY - method.dictionary, ' ', method.dictionary);
    }

    // ---- Input.

    void take() {
        const auto n = static_cast<std::size_t>(bits.next - untaken);
        in.skip(n);
        allowance -= n;
        untaken = bits.next;
    }

    [[gnu::noinline]] void refill_slow() {
        take();
        const std::span<const std::uint8_t> window = in.buffered();
        const auto usable =
            static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), allowance));
        if (usable >= 8) {
            bits.next = untaken = window.data();
            bits.end = bits.next + usable;
            refill_fast(bits);
            return;
        }
        // Near the end of the window or of the member: each byte is taken as it is loaded.
        bits.next = bits.end = untaken = nullptr;
        while (bits.count < 56 && allowance > 0) {
            const int c = in.get();
            if (c == END_OF_INPUT) {
                allowance = 0;
                break;
            }
            --allowance;
            bits.buffer |= std::uint64_t(static_cast<unsigned>(c)) << (56 - bits.count);
            bits.count += 8;
        }
    }

    void refill() {
        if (bits.end - bits.next >= 8)
            refill_fast(bits);
        else
            refill_slow();
    }

    // The next n bits (1..16); a bit beyond the member's bytes makes it damaged.
    unsigned read_bits(unsigned n) {
        if (bits.count < n) refill();
        if (bits.count < n) {
            damaged = true;
            return 0;
        }
        const auto v = static_cast<unsigned>(bits.buffer >> (64 - n));
        drop(bits, n);
        return v;
    }

    template <class Table>
    unsigned read_code(const Table& table) {
        if (bits.count < MAX_CODE_LENGTH) refill();
        unsigned length;
        const unsigned symbol = table.decode(bits.buffer, length);
        if (length > bits.count) {
            damaged = true;
            return 0;
        }
        drop(bits, length);
        return symbol;
    }

    // ---- Block headers.

    // The code-length code or the position code: `limit` symbols at most, a count of
    // `count_bits`, and after the entry `skip_at` a 2-bit run of zero lengths.
    template <class Table>
    void read_length_table(Table& table, unsigned limit, unsigned count_bits, unsigned skip_at) {
        const unsigned n = read_bits(count_bits);
        if (n == 0) {
            const unsigned symbol = read_bits(count_bits);
            if (symbol >= limit) damaged = true;
            if (!damaged) table.single(symbol);
            return;
        }
        if (n > limit) {
            damaged = true;
            return;
        }
        std::array<std::uint8_t, NT> lengths{};
        unsigned i = 0;
        while (i < n && !damaged) {
            unsigned length = read_bits(3);
            if (length == 7) {
                while (read_bits(1) == 1) {
                    if (++length > MAX_CODE_LENGTH) {
                        damaged = true;
                        return;
                    }
                }
            }
            lengths[i++] = static_cast<std::uint8_t>(length);
            // A run that carries past the count just ends the table.
            if (i == skip_at) i += read_bits(2);
        }
        if (!damaged && !table.build(std::span(lengths.data(), limit))) damaged = true;
    }

    void read_literal_table() {
        const unsigned n = read_bits(9);
        if (n == 0) {
            const unsigned symbol = read_bits(9);
            if (symbol >= NC) damaged = true;
            if (!damaged) c_table.single(symbol);
            return;
        }
        if (n > NC) {
            damaged = true;
            return;
        }
        std::array<std::uint8_t, NC> lengths{};
        unsigned i = 0;
        while (i < n && !damaged) {
            const unsigned t = read_code(t_table);
            if (t > 2) {
                lengths[i++] = static_cast<std::uint8_t>(t - 2);
                continue;
            }
            const unsigned run = t == 0 ? 1 : t == 1 ? read_bits(4) + 3 : read_bits(9) + 20;
            if (run > n - i) damaged = true;
            i += run;
        }
        if (!damaged && !c_table.build(lengths)) damaged = true;
    }

    void read_block_header() {
        block_left = read_bits(16);
        if (block_left == 0) damaged = true;
        if (!damaged) read_length_table(t_table, NT, 5, 3);
        if (!damaged) read_literal_table();
        if (!damaged) read_length_table(p_table, method.position_codes, method.count_bits, 0);
    }

    // ---- Symbols.

    // One symbol, every bit checked.
    void slow_symbol() {
        const unsigned c = read_code(c_table);
        if (damaged) return;
        --block_left;
        if (c < FIRST_COPY) {
            history[w++] = static_cast<std::uint8_t>(c);
            --remaining;
            return;
        }
        const unsigned length = c - FIRST_COPY + MIN_COPY;
        const unsigned j = read_code(p_table);
        std::uint32_t distance = j + 1;
        if (j >= 2) distance = (1u << (j - 1)) + read_bits(j - 1) + 1;
        if (damaged) return;
        if (distance > method.dictionary || length > remaining) {
            damaged = true;
            return;
        }
        copy_match(history.data() + w, distance, length);
        w += length;
        remaining -= length;
    }

    // Symbols while the window holds eight bytes to load for each and the block has room: every
    // symbol (at most 47 bits) then finds its bits loaded. The state lives in locals, which the
    // stores into the history cannot touch.
    void fast_symbols() {
        Bits b = bits;
        std::uint8_t* const h = history.data();
        std::size_t pos = w;
        unsigned left = block_left;
        std::uint32_t rest = remaining;
        const std::uint32_t dictionary = method.dictionary;
        while (left > 0 && rest > 0 && pos < HISTORY + BLOCK && b.end - b.next >= 8) {
            refill_fast(b);
            unsigned length;
            const unsigned c = c_table.decode(b.buffer, length);
            drop(b, length);
            --left;
            if (c < FIRST_COPY) {
                h[pos++] = static_cast<std::uint8_t>(c);
                --rest;
                continue;
            }
            const unsigned copy = c - FIRST_COPY + MIN_COPY;
            const unsigned j = p_table.decode(b.buffer, length);
            drop(b, length);
            std::uint32_t distance = j + 1;
            if (j >= 2) {
                const unsigned extra = j - 1;
                distance = (1u << extra) + static_cast<std::uint32_t>(b.buffer >> (64 - extra)) + 1;
                drop(b, extra);
            }
            if (distance > dictionary || copy > rest) [[unlikely]] {
                damaged = true;
                break;
            }
            copy_match(h + pos, distance, copy);
            pos += copy;
            rest -= copy;
        }
        bits = b;
        w = pos;
        block_left = left;
        remaining = rest;
    }

    void flush_block() {
        // The source's bytes first, so that what the sink has seen depends only on what the
        // source gave.
        take();
        out.write(std::span(history.data() + HISTORY, w - HISTORY));
        const std::size_t kept = method.dictionary;
        std::memmove(history.data() + HISTORY - kept, history.data() + w - kept, kept);
        w = HISTORY;
    }

    void run() {
        while (remaining > 0 && !damaged) {
            if (block_left == 0) {
                read_block_header();
                continue;
            }
            fast_symbols();
            if (damaged) break;
            if (w >= HISTORY + BLOCK)
                flush_block();
            else if (remaining > 0 && block_left > 0)
                slow_symbol();
        }
        take();
        out.write(std::span(history.data() + HISTORY, w - HISTORY));
    }
};

}  // namespace

DecodeResult lh5_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                        std::uint32_t packed_size, unsigned dictionary_bits) {
    Method method{};
    switch (dictionary_bits) {
        case LH4_DICTIONARY_BITS:
            method = {1u << 12, 14, 4};
            break;
        case LH5_DICTIONARY_BITS:
            method = {1u << 13, 14, 4};
            break;
        case LH6_DICTIONARY_BITS:
            method = {1u << 15, 16, 5};
            break;
        case LH7_DICTIONARY_BITS:
            method = {1u << 16, 17, 5};
            break;
        default:
            out.finish();
            return DecodeResult::damaged;
    }
    // About 340 KiB of state.
    return decode_on_heap<Lh5Decoder>(out, original_size, in, out, original_size, packed_size,
                                      method);
}

}  // namespace hako::codec
