// lh1_encode.cpp -- compresses a source into "-lh1-" data: binary-tree LZSS match finder,
// adaptive Huffman symbols, fixed-code positions.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "codec/huffman_model.h"
#include "codec/lh1.h"

namespace hako::codec {

namespace {

constexpr int WINDOW_SIZE = RING_SIZE + MAX_MATCH - 1;  // 4,155: strings compare without wrap
constexpr int REPEATED = MAX_MATCH - 1;                 // bytes 4096..4154 repeat 0..58
constexpr int BUCKET_COUNT = 32768;
constexpr std::uint16_t NIL = RING_SIZE;  // also the scratch slot for writes to an empty child
constexpr std::uint16_t ROOT_MARK = 0xFFFF;

// Bits most significant first, handed on four bytes at a time.
struct BitWriter {
    ByteSink& out;
    std::uint64_t pending_bits = 0;  // right-aligned; only the low pending_count bits count
    unsigned pending_count = 0;      // below 32 between calls
    std::uint32_t written = 0;

    void put_byte(std::uint8_t byte) {
        out.put(byte);
        ++written;
    }

    // REQUIRES: length <= MAX_CODE_LENGTH.
    void put_bits(std::uint32_t bits, unsigned length) {
        pending_bits = pending_bits << length | bits;
        pending_count += length;
        if (pending_count >= 32) {
            pending_count -= 32;
            const auto word = static_cast<std::uint32_t>(pending_bits >> pending_count);
            put_byte(static_cast<std::uint8_t>(word >> 24));
            put_byte(static_cast<std::uint8_t>(word >> 16));
            put_byte(static_cast<std::uint8_t>(word >> 8));
            put_byte(static_cast<std::uint8_t>(word));
        }
    }

    // The pending bits in whole bytes, the last one filled with zeros.
    void flush_bits() {
        while (pending_count >= 8) {
            pending_count -= 8;
            put_byte(static_cast<std::uint8_t>(pending_bits >> pending_count));
        }
        if (pending_count > 0)
            put_byte(static_cast<std::uint8_t>(pending_bits << (8 - pending_count)));
        pending_count = 0;
    }
};

struct MatchFinder {
    std::array<std::uint16_t, BUCKET_COUNT> bucket_root;
    std::array<std::uint16_t, RING_SIZE + 1> tree_smaller;
    std::array<std::uint16_t, RING_SIZE + 1> tree_larger;
    std::array<std::uint16_t, RING_SIZE + 1> tree_parent;
    std::array<std::uint16_t, RING_SIZE + 1> tree_bucket;
};

// The window and the trees of a run.
struct Trees {
    // Room past the 4,155 bytes lets string comparison load whole words; never compared.
    std::array<std::uint8_t, WINDOW_SIZE + 8> window{};
    MatchFinder finder;
    unsigned match_length = 0;
    unsigned match_position = 0;

    void start(const Lh1EncoderRun& run) {
        match_finder_start();
        ring_fill(std::span<std::uint8_t, RING_SIZE>(window.data(), RING_SIZE));
        std::copy(run.repeated.begin(), run.repeated.end(), window.begin() + RING_SIZE);
    }

    // Source byte c goes to ring position s, and to its repeat.
    void store(unsigned s, int c) {
        window[s] = static_cast<std::uint8_t>(c);
        if (s < REPEATED) window[RING_SIZE + s] = static_cast<std::uint8_t>(c);
    }

    unsigned bucket_of(unsigned p) const {
        return ((window[p + 1] ^ window[p + 2]) & 0x7F) << 8 | window[p];
    }

    static std::uint64_t load_word(const std::uint8_t* p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }

    // A loaded word as a number that orders like its eight bytes compared one by one.
    static std::uint64_t in_string_order(std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::little)
            return __builtin_bswap64(word);
        else
            return word;
    }

    // Of two loaded words that differ: the index of the first byte in which they do.
    static unsigned first_difference(std::uint64_t diff) {
        if constexpr (std::endian::native == std::endian::little)
            return static_cast<unsigned>(std::countr_zero(diff)) / 8;
        else
            return static_cast<unsigned>(std::countl_zero(diff)) / 8;
    }

    // Of strings equal in bytes 1..8: the first offset at which they differ, or 60 if none
    // does; below 60, also whether x's string is the smaller.
    unsigned common_start(unsigned x, unsigned p, bool& smaller) const {
        for (unsigned offset = 9;; offset += 8) {
            const std::uint64_t wx = load_word(window.data() + x + offset);
            const std::uint64_t wp = load_word(window.data() + p + offset);
            if (wx != wp) {
                const unsigned k = offset + first_difference(wx ^ wp);
                if (k >= MAX_MATCH) return MAX_MATCH;
                smaller = in_string_order(wx) < in_string_order(wp);
                return k;
            }
            if (offset + 8 >= MAX_MATCH) return MAX_MATCH;
        }
    }

    void match_finder_start() {
        finder.bucket_root.fill(NIL);
        std::fill(finder.tree_parent.begin(), finder.tree_parent.begin() + RING_SIZE, NIL);
    }

    // Places x in its bucket's tree; when SEARCH, also finds the longest common start on the
    // way down, the nearest on a tie, into match_length and match_position.
    template <bool SEARCH>
    void insert(unsigned x) {
        MatchFinder& f = finder;
        const unsigned b = bucket_of(x);
        f.tree_smaller[x] = f.tree_larger[x] = NIL;
        unsigned best = 0;
        unsigned distance = 0;
        unsigned p = f.bucket_root[b];
        if (p == NIL) {
            f.bucket_root[b] = static_cast<std::uint16_t>(x);
            f.tree_parent[x] = ROOT_MARK;
            f.tree_bucket[x] = static_cast<std::uint16_t>(b);
        } else {
            // Most strings part within bytes 1..8, and there the way down is one compare of two
            // numbers; only the steps with a match of 9 bytes or more need k.
            const std::uint64_t head = load_word(window.data() + x + 1);
            const std::uint64_t head_order = in_string_order(head);
            for (;;) {
                const std::uint64_t word = load_word(window.data() + p + 1);
                bool smaller = false;
                unsigned k;
                if (word != head) [[likely]] {
                    smaller = head_order < in_string_order(word);
                    k = SEARCH ? 1 + first_difference(head ^ word) : 0;
                } else {
                    k = common_start(x, p, smaller);
                    if (k == MAX_MATCH) {
                        if (SEARCH) {
                            best = MAX_MATCH;
                            distance = (x - p) % RING_SIZE;
                        }
                        replace(p, x);
                        break;
                    }
                }
                if (SEARCH && k >= MIN_MATCH) {
                    const unsigned d = (x - p) % RING_SIZE;
                    if (k > best || (k == best && d < distance)) {
                        best = k;
                        distance = d;
                    }
                }
                auto& next = smaller ? f.tree_smaller : f.tree_larger;
                if (next[p] == NIL) {
                    next[p] = static_cast<std::uint16_t>(x);
                    f.tree_parent[x] = static_cast<std::uint16_t>(p);
                    break;
                }
                p = next[p];
            }
        }
        if (SEARCH) {
            match_length = best;
            match_position = distance - 1;
        }
    }

    void tree_insert(unsigned x) { insert<false>(x); }
    void tree_insert_and_match(unsigned x) { insert<true>(x); }

    // Puts q where p hangs: in p's parent's link, or as its bucket's root.
    void take_place(unsigned p, unsigned q) {
        MatchFinder& f = finder;
        const unsigned up = f.tree_parent[p];
        f.tree_parent[q] = static_cast<std::uint16_t>(up);
        if (up == ROOT_MARK) {
            f.tree_bucket[q] = f.tree_bucket[p];
            f.bucket_root[f.tree_bucket[p]] = static_cast<std::uint16_t>(q);
        } else if (f.tree_larger[up] == p) {
            f.tree_larger[up] = static_cast<std::uint16_t>(q);
        } else {
            f.tree_smaller[up] = static_cast<std::uint16_t>(q);
        }
    }

    // x, whose string equals p's, takes p's place; p leaves the tree.
    void replace(unsigned p, unsigned x) {
        MatchFinder& f = finder;
        f.tree_smaller[x] = f.tree_smaller[p];
        f.tree_larger[x] = f.tree_larger[p];
        f.tree_parent[f.tree_smaller[x]] = static_cast<std::uint16_t>(x);
        f.tree_parent[f.tree_larger[x]] = static_cast<std::uint16_t>(x);
        take_place(p, x);
        f.tree_parent[p] = NIL;
    }

    void tree_delete(unsigned p) {
        MatchFinder& f = finder;
        if (f.tree_parent[p] == NIL) return;
        unsigned q;
        if (f.tree_larger[p] == NIL) {
            q = f.tree_smaller[p];
        } else if (f.tree_smaller[p] == NIL) {
            q = f.tree_larger[p];
        } else {
            q = f.tree_smaller[p];
            if (f.tree_larger[q] != NIL) {
                do q = f.tree_larger[q];
                while (f.tree_larger[q] != NIL);
                f.tree_larger[f.tree_parent[q]] = f.tree_smaller[q];
                f.tree_parent[f.tree_smaller[q]] = f.tree_parent[q];
                f.tree_smaller[q] = f.tree_smaller[p];
                f.tree_parent[f.tree_smaller[p]] = static_cast<std::uint16_t>(q);
            }
            f.tree_larger[q] = f.tree_larger[p];
            f.tree_parent[f.tree_larger[p]] = static_cast<std::uint16_t>(q);
        }
        take_place(p, q);
        f.tree_parent[p] = NIL;
    }
};

// The coder's state, made without being cleared: every run sets up what it reads, and a member of a
// few bytes would spend more on clearing the tables than on its coding.
struct Lh1Encoder {
    Trees trees;
    HuffmanModel model;
};

void encode_position(BitWriter& bits, unsigned v) {
    const unsigned u = v >> 6;
    const unsigned length = POSITION_CODE_LENGTH[u];
    // The code of the upper six bits, then the lower six as they are: one run of bits.
    bits.put_bits((POSITION_CODE[u] >> (8 - length)) << 6 | (v & 63), length + 6);
}

// The coding loop: each position's match is searched as the window reaches it.
std::uint32_t encode(Trees& e, HuffmanModel& model, Lh1EncoderRun& run, ByteSource& in,
                     ByteSink& out) {
    auto& window = e.window;
    model_reset(model);
    BitWriter bits{out};

    unsigned lookahead = 0;
    for (int c; lookahead < MAX_MATCH && (c = in.get()) != END_OF_INPUT; ++lookahead)
        window[RING_SIZE - MAX_MATCH + lookahead] = static_cast<std::uint8_t>(c);
    // An input that ends before its first byte, whatever size was claimed, has nothing to code;
    // the loop below would count its look-ahead down past zero.
    if (lookahead == 0) return 0;
    for (unsigned p = RING_SIZE - MAX_MATCH - 1; p >= RING_SIZE - 2 * MAX_MATCH; --p)
        e.tree_insert(p);
    unsigned r = RING_SIZE - MAX_MATCH;
    unsigned s = 0;
    const auto match = [&] {
        e.tree_insert_and_match(r);
        return e.match_length | e.match_position << 8;
    };
    std::uint32_t found = match();
    do {
        unsigned length = std::min(found & 0xFF, lookahead);
        if (length < MIN_MATCH) {
            length = 1;
            encode_symbol(model, window[r], bits);
        } else {
            encode_symbol(model, static_cast<int>(length + 253), bits);
            encode_position(bits, found >> 8);
        }
        for (unsigned step = 0; step < length; ++step) {
            if (step > 0) e.tree_insert(r);
            e.tree_delete(s);
            const int c = in.get();
            if (c != END_OF_INPUT) {
                e.store(s, c);
            } else if (lookahead > 0) {
                // A source that ends before its first byte (a file cut short after its size
                // was taken) leaves nothing to count down: the run ends after its one symbol.
                --lookahead;
            }
            s = (s + 1) % RING_SIZE;
            r = (r + 1) % RING_SIZE;
        }
        if (lookahead == 0) break;
        found = match();
    } while (true);
    bits.flush_bits();
    std::copy(window.begin() + RING_SIZE, window.begin() + WINDOW_SIZE, run.repeated.begin());
    return bits.written;
}

}  // namespace

std::optional<std::uint32_t> lh1_encode(Lh1EncoderRun& run, ByteSource& in, ByteSink& out,
                                        std::uint32_t original_size) {
    if (original_size == 0) return 0;
    std::unique_ptr<Lh1Encoder> encoder;
    try {
        encoder = std::make_unique_for_overwrite<Lh1Encoder>();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    encoder->trees.start(run);
    return encode(encoder->trees, encoder->model, run, in, out);
}

Lh1EncoderRun lh1_run_after(const Lh1EncoderRun& run, std::span<const std::uint8_t> member) {
    return lh1_run_after(run, member.size(), member.last(std::min(member.size(), RUN_STATE_TAIL)));
}

static_assert(RUN_STATE_UNTOUCHED == static_cast<std::size_t>(MAX_MATCH));

Lh1EncoderRun lh1_run_after(const Lh1EncoderRun& run, std::uint64_t size,
                            std::span<const std::uint8_t> tail) {
    Lh1EncoderRun after = run;
    const std::uint64_t tail_start = size - tail.size();
    for (std::size_t j = 0; j < static_cast<std::size_t>(REPEATED); ++j) {
        const std::uint64_t first = MAX_MATCH + j;
        if (size > first)
            after.repeated[j] =
                tail[first + (size - 1 - first) / RING_SIZE * RING_SIZE - tail_start];
    }
    return after;
}

}  // namespace hako::codec
