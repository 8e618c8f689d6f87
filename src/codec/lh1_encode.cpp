// lh1_encode.cpp -- compresses a source into "-lh1-" data: binary-tree LZSS match finder,
// adaptive Huffman symbols, fixed-code positions.
#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/huffman_model.h"
#include "codec/lh1.h"

namespace hako::codec {

namespace {

constexpr int WINDOW_SIZE = RING_SIZE + MAX_MATCH - 1;  // 4,155: strings compare without wrap
constexpr int REPEATED = MAX_MATCH - 1;                 // bytes 4096..4154 repeat 0..58
constexpr int BUCKET_COUNT = 32768;
constexpr std::uint16_t NIL = RING_SIZE;  // also the scratch slot for writes to an empty child
constexpr std::uint16_t ROOT_MARK = 0xFFFF;
// Helpers to start: with fewer than the first the coding gains nothing, for a helper searches at
// every position of its buckets; each one also goes through every position of the source, so
// past the second more of them gain little and keep processors from other work.
constexpr unsigned FEWEST_HELPERS = 3;
constexpr unsigned MOST_HELPERS = 6;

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

// The window and the trees of a run: what the coding thread keeps, and each helper too.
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
        insert<SEARCH>(x, bucket_of(x));
    }

    template <bool SEARCH>
    void insert(unsigned x, unsigned b) {
        MatchFinder& f = finder;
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

// The coding thread's state: its trees are used when it searches itself. Made without being
// cleared: every run sets up what it reads, and a member of a few bytes would spend more on
// clearing the tables than on its coding.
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

// The searches done by the coding thread itself, as it goes.
struct OwnSearch {
    Trees& trees;

    void begin() {
        for (unsigned p = RING_SIZE - MAX_MATCH - 1; p >= RING_SIZE - 2 * MAX_MATCH; --p)
            trees.tree_insert(p);
    }
    void took(int) {}
    void offer(const ByteSource&, std::uint64_t) {}
    void end(std::uint64_t) {}
    void inside(unsigned r) { trees.tree_insert(r); }
    void leave(unsigned s) { trees.tree_delete(s); }
    std::uint32_t match(std::uint64_t, unsigned r) {
        trees.tree_insert_and_match(r);
        return trees.match_length | trees.match_position << 8;
    }
};

// A count that one thread raises and others wait on: a waiter spins a while, for the handovers
// here come often and soon, then gives its processor to any thread that wants it for a few
// turns (the one it waits for may be that thread), and then sleeps until the count is raised.
class Signal {
  public:
    std::uint64_t load() const { return value_.load(std::memory_order_acquire); }

    void raise(std::uint64_t value) {
        // Ordered with the sleepers' count, so that either a sleeper sees the value or this
        // sees the sleeper.
        value_.store(value, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard lock(mutex_);
            woken_.notify_all();
        }
    }

    // The count once it is no longer `seen`.
    std::uint64_t wait_past(std::uint64_t seen) {
        for (int spin = 0; spin < SPINS; ++spin) {
            const std::uint64_t value = load();
            if (value != seen) return value;
            pause();
        }
        for (int turn = 0; turn < 64; ++turn) {
            const std::uint64_t value = load();
            if (value != seen) return value;
            std::this_thread::yield();
        }
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        std::uint64_t value = seen;
        woken_.wait(lock, [&] { return (value = value_.load(std::memory_order_seq_cst)) != seen; });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return value;
    }

  private:
    static constexpr int SPINS = 500;

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    alignas(64) std::atomic<std::uint64_t> value_{0};
    std::atomic<int> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable woken_;
};

// Searches done on other threads. The trees of different buckets never meet, so each helper
// keeps the trees of its share of the buckets, through the same inserts and deletes in the same
// order as the coding thread would make, and searches at every position that falls in them; the
// coding thread takes the results where its symbols start. The helpers see the source bytes once
// the coding thread's reads have brought them, so it reads exactly as it would on its own.
class Helpers {
  public:
    // REQUIRES: count > 0. Throws std::bad_alloc or std::system_error.
    Helpers(unsigned count, const Lh1EncoderRun& run) : count_(count) {
        bytes_ = std::make_unique<std::uint8_t[]>(BYTE_RING);
        results_ = std::make_unique<std::uint32_t[]>(RESULT_RING);
        done_ = std::make_unique<Signal[]>(count);
        for (unsigned i = 0; i < count; ++i) {
            trees_.push_back(std::make_unique_for_overwrite<Trees>());
            trees_.back()->start(run);
        }
        threads_.reserve(count);
        try {
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back(&Helpers::help, this, i);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Helpers() { stop(); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    void begin() {}

    // The byte just taken; the source's window may move on without it.
    void took(int c) { last_ = static_cast<std::uint8_t>(c); }

    // After each byte taken: what the source holds from there on goes to the helpers, as far as
    // the ring has room. `consumed` counts the bytes taken, the last one included.
    void offer(const ByteSource& in, std::uint64_t consumed) {
        source_ = &in;
        consumed_ = consumed;
        if (consumed_ + in.buffered().size() <= offered_) return;
        if (offered_ >= consumed_ && consumed_ < retry_at_) return;
        offer_more();
    }

    // The source ended after `total` bytes.
    void end(std::uint64_t total) {
        if (offered_ == total && ended_) return;
        offered_ = total;
        ended_ = true;
        available_.raise(total | ENDED);
    }

    void inside(unsigned) {}
    void leave(unsigned) {}

    // The search at step t, once its helper is there; results before t are no longer needed.
    std::uint32_t match(std::uint64_t t, unsigned) {
        if (t >= told_passed_ + PASSED_STEP) {
            told_passed_ = t;
            passed_.raise(t);
        }
        if (t >= finished_) finished_ = least_done();
        while (t >= finished_) {
            // The helpers may wait for bytes that had no room when they came.
            offer_more();
            finished_ = wait_for_helpers(t + 1);
        }
        return results_[t % RESULT_RING];
    }

  private:
    static constexpr std::uint64_t BYTE_RING = 1 << 16;
    static constexpr std::uint64_t RESULT_RING = 1 << 16;
    static constexpr std::uint64_t RETRY_STEP = 4096;
    static constexpr std::uint64_t PASSED_STEP = 1024;
    static constexpr std::uint64_t DONE_STEP = 256;
    static constexpr std::uint64_t ENDED = std::uint64_t{1} << 62;
    static constexpr std::uint64_t STOPPED = std::uint64_t{1} << 63;
    static constexpr std::uint64_t COUNT = ENDED - 1;

    void offer_more() {
        const std::span<const std::uint8_t> rest = source_->buffered();
        const std::uint64_t end = consumed_ + rest.size();
        if (offered_ >= end) return;
        // Byte i may take the place of byte i - BYTE_RING once every helper has read that one;
        // a helper that has its results in before step t has read the bytes before t (and more).
        const auto limit = [&] { return finished_ + BYTE_RING; };
        if (limit() < end) finished_ = least_done();
        // The byte just taken must go out before the source's window moves on; the helpers
        // then have what they need to make room.
        while (offered_ < consumed_ && limit() < consumed_)
            finished_ = wait_for_helpers(consumed_ - BYTE_RING);
        const std::uint64_t upto = std::min(end, limit());
        retry_at_ = upto < end ? consumed_ + RETRY_STEP : 0;
        if (upto <= offered_) return;
        if (offered_ + 1 == consumed_) {
            bytes_[offered_ % BYTE_RING] = last_;
            ++offered_;
        }
        for (std::uint64_t i = offered_; i < upto; ++i)
            bytes_[i % BYTE_RING] = rest[static_cast<std::size_t>(i - consumed_)];
        offered_ = upto;
        available_.raise(offered_);
    }

    // Waits, unless every helper has its results in before step `steps`, for the one furthest
    // behind to move on; gives how far they all are then.
    std::uint64_t wait_for_helpers(std::uint64_t steps) {
        unsigned laggard = 0;
        std::uint64_t least = UINT64_MAX;
        for (unsigned i = 0; i < count_; ++i) {
            const std::uint64_t done = done_[i].load();
            if (done < least) {
                least = done;
                laggard = i;
            }
        }
        if (least >= steps) return least;
        done_[laggard].wait_past(least);
        return least_done();
    }

    std::uint64_t least_done() const {
        std::uint64_t least = UINT64_MAX;
        for (unsigned i = 0; i < count_; ++i) least = std::min(least, done_[i].load());
        return least;
    }

    void stop() {
        available_.raise(STOPPED);
        passed_.raise(UINT64_MAX);
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    // A bucket's helper: its number scattered, so that the busy buckets of a text spread out.
    unsigned owner(unsigned bucket) const {
        const std::uint32_t mixed = bucket * 0x9E3779B1u;
        return static_cast<unsigned>((std::uint64_t{mixed} * count_) >> 32);
    }

    void help(unsigned me);

    unsigned count_;
    std::unique_ptr<std::uint8_t[]> bytes_;     // source byte i at i % BYTE_RING
    std::unique_ptr<std::uint32_t[]> results_;  // the search at step t at t % RESULT_RING
    std::unique_ptr<Signal[]> done_;            // each helper's results are in before this step
    std::vector<std::unique_ptr<Trees>> trees_;
    std::vector<std::thread> threads_;
    Signal available_;  // bytes offered, with ENDED or STOPPED
    Signal passed_;     // the coding thread needs no results before this step
    // The coding thread's own.
    std::uint64_t offered_ = 0;
    bool ended_ = false;
    std::uint64_t finished_ = 0;  // every helper's results are in before this step
    std::uint64_t told_passed_ = 0;
    std::uint64_t retry_at_ = 0;  // the rest of a source's window waits for room until then
    const ByteSource* source_ = nullptr;
    std::uint64_t consumed_ = 0;
    std::uint8_t last_ = 0;
};

void Helpers::help(unsigned me) {
    Trees& e = *trees_[me];
    Signal& done = done_[me];
    std::uint64_t available = 0;
    bool ended = false;
    // Whether source byte i is known to be there or not; false when the run stops. Meanwhile
    // the results before step `ready` are said to be in.
    const auto wait_for = [&](std::uint64_t i, std::uint64_t ready) {
        std::uint64_t seen = available_.load();
        for (;;) {
            if (seen & STOPPED) return false;
            available = seen & COUNT;
            ended = (seen & ENDED) != 0;
            if (i < available || ended) return true;
            done.raise(ready);
            seen = available_.wait_past(seen);
        }
    };
    unsigned lookahead = 0;
    for (; lookahead < MAX_MATCH; ++lookahead) {
        if (lookahead >= available && !ended && !wait_for(lookahead, 0)) return;
        if (lookahead >= available) break;
        e.window[RING_SIZE - MAX_MATCH + lookahead] = bytes_[lookahead];
    }
    if (lookahead == 0) return;
    for (unsigned p = RING_SIZE - MAX_MATCH - 1; p >= RING_SIZE - 2 * MAX_MATCH; --p) {
        const unsigned b = e.bucket_of(p);
        if (owner(b) == me) e.insert<false>(p, b);
    }
    unsigned r = RING_SIZE - MAX_MATCH;
    unsigned s = 0;
    std::uint64_t room = RESULT_RING;  // results may go up to this step
    std::uint64_t t = 0;
    for (;; ++t) {
        const unsigned b = e.bucket_of(r);
        if (owner(b) == me) {
            if (t >= room) {
                std::uint64_t passed = passed_.load();
                for (;;) {
                    if (passed == UINT64_MAX) return;
                    room = passed + RESULT_RING;
                    if (t < room) break;
                    done.raise(t);
                    passed = passed_.wait_past(passed);
                }
            }
            e.insert<true>(r, b);
            results_[t % RESULT_RING] = e.match_length | e.match_position << 8;
        }
        if (t % DONE_STEP == DONE_STEP - 1) done.raise(t + 1);
        if (ended && t == available) break;
        e.tree_delete(s);
        const std::uint64_t i = t + MAX_MATCH;
        if (i >= available && !ended && !wait_for(i, t + 1)) return;
        if (i < available) e.store(s, bytes_[i % BYTE_RING]);
        s = (s + 1) % RING_SIZE;
        r = (r + 1) % RING_SIZE;
    }
    done.raise(t + 1);
}

// The coding loop, whoever searches.
template <class Search>
std::uint32_t encode(Trees& e, HuffmanModel& model, Search& search, Lh1EncoderRun& run,
                     ByteSource& in, ByteSink& out) {
    auto& window = e.window;
    model_reset(model);
    BitWriter bits{out};

    std::uint64_t consumed = 0;
    const auto take = [&] {
        const int c = in.get();
        if (c == END_OF_INPUT) {
            search.end(consumed);
        } else {
            ++consumed;
            search.took(c);
            search.offer(in, consumed);
        }
        return c;
    };
    unsigned lookahead = 0;
    for (int c; lookahead < MAX_MATCH && (c = take()) != END_OF_INPUT; ++lookahead)
        window[RING_SIZE - MAX_MATCH + lookahead] = static_cast<std::uint8_t>(c);
    // An input that ends before its first byte, whatever size was claimed, has nothing to code;
    // the loop below would count its look-ahead down past zero.
    if (lookahead == 0) return 0;
    search.begin();
    unsigned r = RING_SIZE - MAX_MATCH;
    unsigned s = 0;
    std::uint64_t t = 0;
    std::uint32_t found = search.match(t, r);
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
            if (step > 0) search.inside(r);
            search.leave(s);
            const int c = take();
            if (c != END_OF_INPUT) {
                e.store(s, c);
            } else if (lookahead > 0) {
                // A source that ends before its first byte (a file cut short after its size
                // was taken) leaves nothing to count down: the run ends after its one symbol.
                --lookahead;
            }
            s = (s + 1) % RING_SIZE;
            r = (r + 1) % RING_SIZE;
            ++t;
        }
        if (lookahead == 0) break;
        found = search.match(t, r);
    } while (true);
    bits.flush_bits();
    std::copy(window.begin() + RING_SIZE, window.begin() + WINDOW_SIZE, run.repeated.begin());
    return bits.written;
}

}  // namespace

std::optional<std::uint32_t> lh1_encode(Lh1EncoderRun& run, ByteSource& in, ByteSink& out,
                                        std::uint32_t original_size, unsigned helpers) {
    if (original_size == 0) return 0;
    std::unique_ptr<Lh1Encoder> encoder;
    try {
        encoder = std::make_unique_for_overwrite<Lh1Encoder>();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    Trees& trees = encoder->trees;
    trees.start(run);
    std::unique_ptr<Helpers> help;
    if (helpers > 0) {
        // Short of memory or threads, the coding thread searches itself.
        try {
            help = std::make_unique<Helpers>(helpers, run);
        } catch (const std::bad_alloc&) {
        } catch (const std::system_error&) {
        }
    }
    if (help) return encode(trees, encoder->model, *help, run, in, out);
    OwnSearch own{trees};
    return encode(trees, encoder->model, own, run, in, out);
}

unsigned lh1_helpers_for(unsigned processors) {
    const unsigned others = processors > 0 ? processors - 1 : 0;
    return others < FEWEST_HELPERS ? 0 : std::min(others, MOST_HELPERS);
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
