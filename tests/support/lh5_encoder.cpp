// lh5_encoder.cpp -- the test encoder of "-lh4-" to "-lh7-": parse, cut into blocks, code.
#include "support/lh5_encoder.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <utility>

namespace hako::test {

namespace {

// 256 literals and the 254 copy lengths 3 to 256, which take codes 256 to 509.
constexpr unsigned NC = 510;
// Symbols 0 to 2 stand for runs of zero lengths, 3 to 18 for the code lengths 1 to 16.
constexpr unsigned NT = 19;
constexpr unsigned MAX_CODE_LENGTH = 16;
constexpr unsigned MIN_COPY = 3;
constexpr unsigned MAX_COPY = 256;
constexpr unsigned HASH_BITS = 15;
// Twice the largest dictionary, so that a chain never reaches a slot written over.
constexpr std::size_t RING = std::size_t{1} << 17;

struct Symbol {
    std::uint16_t code;      // 0..255 a literal, 256.. a copy of code - 253 bytes
    std::uint32_t distance;  // for a copy
};

// Packs values with the most significant bit first, so a code's leading bit is the first one a
// decoder meets.
class BitWriter {
  public:
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            byte_ = static_cast<std::uint8_t>(byte_ << 1 | (value >> i & 1));
            if (++filled_ == 8) {
                out_.push_back(byte_);
                filled_ = 0;
                byte_ = 0;
            }
        }
    }
    std::vector<std::uint8_t> finish() {
        // The last byte is filled up with zero bits on the right: a remainder of 101 becomes 0xA0.
        if (filled_ > 0) out_.push_back(static_cast<std::uint8_t>(byte_ << (8 - filled_)));
        filled_ = 0;
        return std::move(out_);
    }

  private:
    std::vector<std::uint8_t> out_;
    std::uint8_t byte_ = 0;
    unsigned filled_ = 0;
};

// Lazy parsing over hash chains of three-byte prefixes.
std::vector<Symbol> parse(std::span<const std::uint8_t> data, std::uint32_t max_distance,
                          unsigned chain, bool literals_only) {
    std::vector<Symbol> symbols;
    const std::size_t n = data.size();
    if (literals_only) {
        for (const std::uint8_t b : data) symbols.push_back({b, 0});
        return symbols;
    }
    // head holds the newest position for each hash and prev the one before it with the same hash;
    // -1 ends a chain. Both hold absolute positions, though prev's slots are reused modulo RING.
    std::vector<std::int64_t> head(std::size_t{1} << HASH_BITS, -1);
    std::vector<std::int64_t> prev(RING, -1);
    // Reads three bytes at i, so callers first check that i + MIN_COPY is within the data. The
    // product wraps at 32 bits and its top 15 bits pick the slot.
    const auto hash = [&](std::size_t i) {
        const std::uint32_t v = data[i] | data[i + 1] << 8 | std::uint32_t{data[i + 2]} << 16;
        return (v * 2654435761u) >> (32 - HASH_BITS);
    };
    const auto insert = [&](std::size_t i) {
        if (i + MIN_COPY > n) return;
        const std::uint32_t h = hash(i);
        prev[i % RING] = head[h];
        head[h] = static_cast<std::int64_t>(i);
    };
    // Returns the longest copy for position i and its distance, or {0, 0} when there is none.
    // Chains run from newest to oldest and a candidate has to be strictly longer to win, so among
    // equal lengths the nearest is kept.
    const auto find = [&](std::size_t i) {
        std::pair<unsigned, std::uint32_t> best{0, 0};
        if (i + MIN_COPY > n) return best;
        const std::size_t most = std::min<std::size_t>(MAX_COPY, n - i);
        std::int64_t candidate = head[hash(i)];
        // The chain option caps the candidates tried; with 0 no copy is found and all the data
        // become literals.
        for (unsigned tries = chain; candidate >= 0 && tries > 0; --tries) {
            const std::size_t distance = i - static_cast<std::size_t>(candidate);
            // Distances grow along the chain, so every later candidate would be too far as well.
            if (distance > max_distance) break;
            const std::uint8_t* a = data.data() + i;
            const std::uint8_t* b = data.data() + candidate;
            // Counting starts at 0 because different prefixes can share a hash. The source may run
            // on past i, giving a copy longer than its distance, as in a run of one byte at
            // distance 1.
            unsigned length = 0;
            while (length < most && a[length] == b[length]) ++length;
            if (length >= MIN_COPY && length > best.first) {
                best = {length, static_cast<std::uint32_t>(distance)};
                if (length == most) break;
            }
            candidate = prev[static_cast<std::size_t>(candidate) % RING];
        }
        return best;
    };
    std::size_t i = 0;
    while (i < n) {
        // The search comes before the insertion; the other way round, position i would find itself
        // at distance 0.
        auto [length, distance] = find(i);
        insert(i);
        if (length < MIN_COPY) {
            symbols.push_back({data[i], 0});
            ++i;
            continue;
        }
        // A longer copy one byte on wins over this one.
        while (length < MAX_COPY && i + 1 < n) {
            // With 3 bytes matching at i and 5 at i + 1, the byte at i goes out as a literal and
            // the longer copy takes over. The test then repeats from there, so several literals
            // may precede the copy finally kept.
            const auto [next_length, next_distance] = find(i + 1);
            if (next_length <= length) break;
            symbols.push_back({data[i], 0});
            ++i;
            insert(i);
            length = next_length;
            distance = next_distance;
        }
        // Length 3 becomes code 256 and length 256 becomes 509, the last of the NC codes.
        symbols.push_back({static_cast<std::uint16_t>(length + 253), distance});
        // The first position was inserted above; the others go in too, so that later copies can
        // start inside this one.
        for (std::size_t k = 1; k < length; ++k) insert(i + k);
        i += length;
    }
    return symbols;
}

// How many codes of each length a complete code of m >= 2 codes has when it holds as many of the
// lengths 16, 15, ..., 1 as it can (each once), the rest of its space in as few codes as fit.
std::array<unsigned, MAX_CODE_LENGTH + 1> deep_counts(std::size_t m) {
    // Space is counted in units of 2^-16: a code of length l takes FULL >> l, and a complete code
    // uses up FULL.
    constexpr std::uint32_t FULL = std::uint32_t{1} << MAX_CODE_LENGTH;
    // Whether n codes of at most 2^15 each can fill exactly `space`.
    const auto fits = [](std::uint32_t space, std::size_t n) {
        if (n == 0) return space == 0;
        // Codes take powers of two, so the set bits of the space give the fewest codes that fill
        // it, and codes of one unit each give the most. The full space needs two, as one code
        // would have length 0.
        const std::size_t fewest =
            space == FULL ? 2 : static_cast<std::size_t>(std::popcount(space));
        return space > 0 && fewest <= n && n <= space;
    };
    std::array<unsigned, MAX_CODE_LENGTH + 1> count{};
    std::uint32_t space = FULL;
    std::size_t left = m;
    for (unsigned l = MAX_CODE_LENGTH; l >= 1; --l) {
        const std::uint32_t one = FULL >> l;
        // A length is taken when the remaining codes can still fill the remaining space exactly.
        // For m = 3, lengths 16 to 3 fail, 2 and 1 are taken, and the last code fills the 16384
        // units left with another length 2: lengths 1, 2, 2.
        if (left > 0 && one <= space && fits(space - one, left - 1)) {
            ++count[l];
            space -= one;
            --left;
        }
    }
    // The rest: the powers of two that make up the space, the largest split until there are
    // enough of them.
    std::vector<std::uint32_t> parts;
    for (std::uint32_t bit = FULL >> 1; bit > 0; bit >>= 1)
        if (space & bit) parts.push_back(bit);
    if (space == FULL) parts = {FULL >> 1, FULL >> 1};
    // Halving a part keeps the sum and adds one code, so the code stays complete while the number
    // of codes rises to the one wanted.
    while (parts.size() < left) {
        std::sort(parts.begin(), parts.end());
        const std::uint32_t half = parts.back() / 2;
        parts.back() = half;
        parts.push_back(half);
    }
    for (const std::uint32_t part : parts)
        ++count[MAX_CODE_LENGTH - static_cast<unsigned>(std::countr_zero(part))];
    return count;
}

// Code lengths of at most 16 bits for the symbols of nonzero frequency (none when fewer than
// two are used: those tables take the single-code form): Huffman's, with lengths over 16 folded
// back until the code is complete, or with `deep` those of deep_counts.
std::vector<std::uint8_t> code_lengths(std::span<const std::uint64_t> freq, bool deep) {
    // The result stays all zero for fewer than two used symbols; callers see this through count_of
    // and write the single-code form.
    std::vector<std::uint8_t> lengths(freq.size(), 0);
    std::vector<unsigned> used;
    for (unsigned s = 0; s < freq.size(); ++s)
        if (freq[s] > 0) used.push_back(s);
    if (used.size() < 2) return lengths;
    // Ranks the symbols by falling frequency. The stable sort leaves ties in symbol order, so
    // equal input gives equal output.
    std::stable_sort(used.begin(), used.end(),
                     [&](unsigned a, unsigned b) { return freq[a] > freq[b]; });
    std::array<unsigned, MAX_CODE_LENGTH + 1> count{};
    if (deep) {
        count = deep_counts(used.size());
    } else {
        // Huffman's tree over ranks: nodes 0..m-1 are the leaves, parents follow.
        const std::size_t m = used.size();
        std::vector<std::size_t> parent(2 * m - 1, 0);
        using Entry = std::pair<std::uint64_t, std::size_t>;
        // Smallest weight first, with ties settled by node number, which keeps the tree
        // reproducible.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        for (std::size_t r = 0; r < m; ++r) queue.push({freq[used[r]], r});
        std::size_t next = m;
        while (queue.size() > 1) {
            const Entry a = queue.top();
            queue.pop();
            const Entry b = queue.top();
            queue.pop();
            parent[a.second] = parent[b.second] = next;
            queue.push({a.first + b.first, next++});
        }
        std::vector<unsigned> depth(2 * m - 1, 0);
        // A parent has a higher number than its children, so going downwards finds the parent's
        // depth already set. The root, 2m - 2, keeps depth 0.
        for (std::size_t node = 2 * m - 1; node-- > 0;)
            if (node != 2 * m - 2) depth[node] = depth[parent[node]] + 1;
        for (std::size_t r = 0; r < m; ++r) ++count[std::min(depth[r], MAX_CODE_LENGTH)];
        // Each step takes one code off the deepest level and splits a shallower one: one code
        // of 2^-16 less each time, until the code is exactly complete.
        std::uint32_t space = 0;
        // Cutting depths to 16 can make the codes claim more than the whole space; the sum, in
        // units of 2^-16, shows by how much.
        for (unsigned l = 1; l <= MAX_CODE_LENGTH; ++l) space += count[l] << (MAX_CODE_LENGTH - l);
        for (; space > (1u << MAX_CODE_LENGTH); --space) {
            --count[MAX_CODE_LENGTH];
            for (unsigned l = MAX_CODE_LENGTH - 1; l > 0; --l) {
                if (count[l] > 0) {
                    --count[l];
                    // One code of length 16 goes and one of length l turns into two of l + 1. The
                    // number of codes is unchanged, the split itself costs no space, and the total
                    // falls by one unit.
                    count[l + 1] += 2;
                    break;
                }
            }
        }
    }
    // The most frequent symbols get the shortest codes.
    std::size_t r = 0;
    // The counts add up to used.size(), so r passes through each rank once.
    for (unsigned l = 1; l <= MAX_CODE_LENGTH; ++l)
        for (unsigned k = 0; k < count[l]; ++k) lengths[used[r++]] = static_cast<std::uint8_t>(l);
    return lengths;
}

// Canonical codes from lengths, as the decoder builds them.
std::vector<std::uint16_t> canonical_codes(std::span<const std::uint8_t> lengths) {
    std::array<unsigned, MAX_CODE_LENGTH + 1> count{};
    for (const std::uint8_t l : lengths) ++count[l];
    // Unused symbols have length 0 and must not count, or they would shift the first code of
    // length 1.
    count[0] = 0;
    std::array<unsigned, MAX_CODE_LENGTH + 1> next{};
    unsigned code = 0;
    for (unsigned l = 1; l <= MAX_CODE_LENGTH; ++l) {
        // Lengths 1, 2, 2 give first codes 0 and (0 + 1) << 1 = 2, hence the codes 0, 10 and 11.
        // Within a length, codes rise with the symbol number.
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<std::uint16_t> codes(lengths.size(), 0);
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] > 0) codes[s] = static_cast<std::uint16_t>(next[lengths[s]]++);
    return codes;
}

// One past the last nonzero length, so trailing zeros are not sent. A result of 0 marks a table
// that needs the single-code form.
std::size_t count_of(std::span<const std::uint8_t> lengths) {
    std::size_t n = lengths.size();
    while (n > 0 && lengths[n - 1] == 0) --n;
    return n;
}

// The bit width of distance - 1: distance 1 gives 0, 2 gives 1, 3 and 4 give 2, and 5 to 8 give 3.
// Distances must be at least 1.
unsigned position_code(std::uint32_t distance) {
    return static_cast<unsigned>(std::bit_width(distance - 1));
}

void put_length(BitWriter& bits, unsigned length) {
    if (length < 7) {
        bits.put(length, 3);
        return;
    }
    // From 7 on, the three set bits are followed by one 1 for each step above 7 and a closing 0: 7
    // is 1110 and 9 is 111110.
    bits.put(7, 3);
    for (unsigned k = 7; k < length; ++k) bits.put(1, 1);
    bits.put(0, 1);
}

// One item of the literal/length table's lengths: a code-length symbol and its extra bits.
struct LengthItem {
    unsigned symbol;
    unsigned extra_bits;
    unsigned extra;
};

std::vector<LengthItem> length_items(std::span<const std::uint8_t> lengths, Lh5EncodeStats& st) {
    std::vector<LengthItem> items;
    const std::size_t n = count_of(lengths);
    for (std::size_t i = 0; i < n;) {
        if (lengths[i] != 0) {
            // The shift by 2 leaves symbols 0 to 2 free for the zero runs.
            items.push_back({lengths[i] + 2u, 0, 0});
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i + run < n && lengths[i + run] == 0) ++run;
        i += run;
        const auto r = static_cast<unsigned>(run);
        if (r <= 2) {
            for (unsigned k = 0; k < r; ++k) items.push_back({0, 0, 0});
            st.zero_runs[0] += r;
        } else if (r <= 18) {
            items.push_back({1, 4, r - 3});
            ++st.zero_runs[1];
        } else if (r == 19) {
            // Nineteen fits neither form: r - 3 would be 16, too large for 4 bits, and the long
            // form starts at 20. It goes out as one zero and a run of 18.
            items.push_back({0, 0, 0});
            items.push_back({1, 4, 15});
            ++st.runs_of_19;
        } else {
            // Nine bits are enough, as a run is shorter than the 510 codes.
            items.push_back({2, 9, r - 20});
            ++st.zero_runs[2];
        }
    }
    return items;
}

// The number of distance codes for a dictionary, and the width of the fields that carry their
// count or the single code.
struct Method {
    unsigned position_codes;
    unsigned count_bits;
};

// Writes one block in the order a decoder reads it: symbol count, code-length table,
// literal/length table, distance table, then the coded symbols. The block must not be empty, since
// the single-code form reads its first symbol.
void encode_block(BitWriter& bits, std::span<const Symbol> block, const Method& method,
                  const Lh5EncodeOptions& options, Lh5EncodeStats& st) {
    ++st.blocks;
    std::vector<std::uint64_t> c_freq(NC, 0), p_freq(method.position_codes, 0);
    for (const Symbol& s : block) {
        ++c_freq[s.code];
        if (s.code >= 256) ++p_freq[position_code(s.distance)];
    }
    bits.put(static_cast<std::uint32_t>(block.size()), 16);

    std::vector<std::uint8_t> c_lengths = code_lengths(c_freq, options.deep_codes);
    // All 256 literals get 8 bits, which is a complete code, even where the block uses a single
    // literal and would otherwise take the single-code form.
    if (options.literals_only && options.flat_literals)
        std::fill(c_lengths.begin(), c_lengths.begin() + 256, std::uint8_t{8});
    const bool c_single = count_of(c_lengths) == 0;
    std::vector<std::uint16_t> c_codes;
    if (c_single) {
        // The code-length code is read but unused: count 0, value 0.
        bits.put(0, 5);
        bits.put(0, 5);
        bits.put(0, 9);
        bits.put(block.front().code, 9);
        ++st.single_c;
    } else {
        const std::vector<LengthItem> items = length_items(c_lengths, st);
        std::vector<std::uint64_t> t_freq(NT, 0);
        for (const LengthItem& item : items) ++t_freq[item.symbol];
        const std::vector<std::uint8_t> t_lengths = code_lengths(t_freq, options.deep_codes);
        const std::size_t t_count = count_of(t_lengths);
        std::vector<std::uint16_t> t_codes;
        if (t_count == 0) {
            bits.put(0, 5);
            // When all items share one symbol, that symbol is named here and costs no bits below.
            // Flat literals do this: 256 lengths of 8 are 256 items of symbol 10.
            bits.put(items.front().symbol, 5);
            ++st.single_t;
            t_codes.assign(NT, 0);
        } else {
            bits.put(static_cast<std::uint32_t>(t_count), 5);
            for (std::size_t i = 0; i < t_count;) {
                put_length(bits, t_lengths[i]);
                st.t_lengths |= 1u << t_lengths[i];
                // After the third length, a 2-bit field tells how many of the next lengths, up to
                // 3, are zero and left out. Tables with fewer than three lengths do not have the
                // field.
                if (++i == 3) {
                    unsigned z = 0;
                    while (z < 3 && i + z < t_count && t_lengths[i + z] == 0) ++z;
                    bits.put(z, 2);
                    if (z > 0) ++st.t_skips;
                    i += z;
                }
            }
            t_codes = canonical_codes(t_lengths);
        }
        bits.put(static_cast<std::uint32_t>(count_of(c_lengths)), 9);
        for (const LengthItem& item : items) {
            // In the single-code form the symbol itself takes no bits, but its extra bits are
            // still written.
            if (t_count > 0) bits.put(t_codes[item.symbol], t_lengths[item.symbol]);
            if (item.extra_bits > 0) bits.put(item.extra, item.extra_bits);
        }
        for (const std::uint8_t l : c_lengths)
            if (l > 0) st.c_lengths |= 1u << l;
        c_codes = canonical_codes(c_lengths);
    }

    const std::vector<std::uint8_t> p_lengths = code_lengths(p_freq, options.deep_codes);
    const std::size_t p_count = count_of(p_lengths);
    std::vector<std::uint16_t> p_codes;
    if (p_count == 0) {
        const auto only =
            std::find_if(p_freq.begin(), p_freq.end(), [](std::uint64_t f) { return f > 0; });
        bits.put(0, method.count_bits);
        // Either one distance code is in use, and its number is written, or the block has no
        // copies and 0 fills the field.
        bits.put(only == p_freq.end() ? 0 : static_cast<unsigned>(only - p_freq.begin()),
                 method.count_bits);
        ++st.single_p;
    } else {
        bits.put(static_cast<std::uint32_t>(p_count), method.count_bits);
        for (std::size_t i = 0; i < p_count; ++i) {
            put_length(bits, p_lengths[i]);
            st.p_lengths |= 1u << p_lengths[i];
        }
        p_codes = canonical_codes(p_lengths);
    }

    for (const Symbol& s : block) {
        if (!c_single) bits.put(c_codes[s.code], c_lengths[s.code]);
        if (s.code < 256) {
            ++st.literals;
            continue;
        }
        ++st.copies;
        st.longest_copy = std::max(st.longest_copy, s.code - 253u);
        st.farthest_copy = std::max(st.farthest_copy, s.distance);
        const unsigned j = position_code(s.distance);
        if (p_count > 0) bits.put(p_codes[j], p_lengths[j]);
        // The top bit of distance - 1 is implied by j, so the j - 1 bits below it follow. Distance
        // 7 gives 6, or 110, so j is 3 and 6 - 4 = 2 goes out in 2 bits. Codes 0 and 1 each name
        // one distance and need no more.
        if (j >= 2) bits.put(s.distance - 1 - (1u << (j - 1)), j - 1);
    }
}

}  // namespace

std::vector<std::uint8_t> lh5_encode(std::span<const std::uint8_t> data, unsigned dictionary_bits,
                                     const Lh5EncodeOptions& options) {
    Method method{};
    switch (dictionary_bits) {
        case 12:
        case 13:
            // Position codes run from 0 to the dictionary bits: 13 bits need 14 codes, 15 need 16
            // and 16 need 17. Counts of 16 and 17 no longer fit in 4 bits.
            method = {14, 4};
            break;
        case 15:
            method = {16, 5};
            break;
        case 16:
            method = {17, 5};
            break;
        default:
            throw std::invalid_argument("lh5_encode: dictionary bits 12, 13, 15 or 16");
    }
    // The upper limit comes from the 16-bit symbol count of a block; a block size of 0 would keep
    // the loop below from advancing.
    if (options.block_symbols < 1 || options.block_symbols > 65535)
        throw std::invalid_argument("lh5_encode: 1 to 65,535 symbols a block");
    const std::uint32_t dictionary = std::uint32_t{1} << dictionary_bits;
    // An option of 0 stands for the whole dictionary, and larger values are cut to it, so no copy
    // reaches back farther than the decoder's window.
    const std::uint32_t max_distance =
        options.max_distance == 0 ? dictionary : std::min(options.max_distance, dictionary);
    const std::vector<Symbol> symbols =
        parse(data, max_distance, options.chain, options.literals_only);
    Lh5EncodeStats stats;
    BitWriter bits;
    // Each block carries its own tables, while the bits run on between blocks without alignment.
    // Empty data give no blocks and an empty result.
    for (std::size_t i = 0; i < symbols.size(); i += options.block_symbols) {
        const std::size_t n = std::min(options.block_symbols, symbols.size() - i);
        encode_block(bits, std::span(symbols).subspan(i, n), method, options, stats);
    }
    if (options.stats) *options.stats = stats;
    return bits.finish();
}

}  // namespace hako::test
