// corpus.h -- the fixed corpus that the codec benchmark measures and the codec tests pin, and the
// real files of this machine that the later methods' benchmark decodes.
//
// Each generated file is made from a seeded generator, so any size gives a prefix of any larger
// size and the bytes never change from one run or machine to the next.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace hako::bench {

// splitmix64: small, fast, and the same everywhere.
struct Rng {
    // All the state there is: each maker below seeds its own Rng with a constant, so its bytes
    // depend on the requested size alone.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1, so n must not be zero. Each call uses up one draw: adding, dropping or
    // reordering a call in a maker changes every byte that follows.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// English-like prose: a Zipf-weighted vocabulary of common words and made-up longer ones, in
// sentences and paragraphs wrapped at 72 columns.
inline std::vector<std::uint8_t> make_text(std::size_t size) {
    static constexpr std::array<std::string_view, 64> COMMON = {
        "the",   "of",    "and",  "to",   "a",     "in",    "is",   "that", "it",   "was",  "for",
        "on",    "are",   "as",   "with", "his",   "they",  "at",   "be",   "this", "from", "have",
        "or",    "by",    "one",  "had",  "not",   "but",   "what", "all",  "were", "when", "we",
        "there", "can",   "an",   "your", "which", "their", "said", "if",   "do",   "will", "each",
        "about", "how",   "up",   "out",  "them",  "then",  "she",  "many", "some", "so",   "these",
        "would", "other", "into", "has",  "more",  "her",   "two",  "like", "time"};
    static constexpr std::array<std::string_view, 24> SYLLABLES = {
        "con", "ter", "ing", "ment", "pro", "al",  "tion", "er",  "com", "ver", "ble", "de",
        "re",  "ly",  "ous", "an",   "ex",  "ist", "or",   "ent", "ic",  "un",  "at",  "ure"};
    Rng rng{0x7E57};
    // The common words take the lowest ranks and so the largest weights; 3,936 built words of two
    // to four syllables follow. Duplicates may occur and only add to a word's share.
    std::vector<std::string> vocabulary(COMMON.begin(), COMMON.end());
    while (vocabulary.size() < 4000) {
        std::string word;
        for (unsigned n = 2 + rng.below(3); n > 0; --n) word += SYLLABLES[rng.below(24)];
        vocabulary.push_back(word);
    }
    std::vector<std::uint64_t> cumulative;
    std::uint64_t total = 0;
    for (std::size_t rank = 0; rank < vocabulary.size(); ++rank) {
        // Integer weights keep the sums the same on every machine. Rank 0 weighs 1,000,000, rank 1
        // 500,000 and the last, 3,999, still 250, so the sums rise strictly and every word can be
        // drawn.
        total += 1'000'000 / (rank + 1);
        cumulative.push_back(total);
    }
    const auto pick = [&]() -> const std::string& {
        const std::uint64_t x = rng.next() % total;
        // Binary search for the first running sum above x. The sums begin 1,000,000 and 1,500,000,
        // so x = 999,999 gives word 0 and x = 1,000,000 gives word 1. As x is below the total, the
        // last index always qualifies.
        std::size_t lo = 0, hi = cumulative.size() - 1;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (cumulative[mid] > x)
                hi = mid;
            else
                lo = mid + 1;
        }
        return vocabulary[lo];
    };

    std::vector<std::uint8_t> out;
    // The loop passes size by less than one separator and one word, which the 64 spare bytes
    // cover, so the buffer never regrows.
    out.reserve(size + 64);
    std::size_t column = 0;
    unsigned words_left = 0;
    bool sentence_start = true;
    while (out.size() < size) {
        if (words_left == 0) words_left = 6 + rng.below(14);
        // A copy, because the capital and the punctuation below must not get into the vocabulary.
        std::string word = pick();
        // Plain ASCII arithmetic, which holds because every vocabulary word starts with a
        // lower-case letter.
        if (sentence_start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        sentence_start = false;
        if (--words_left == 0) {
            word += rng.below(8) == 0 ? "?" : ".";
            sentence_start = true;
        } else if (rng.below(9) == 0) {
            word += ",";
        }
        // The 1 is the space before the word: at column 66 a five-character word ends exactly at
        // 72 and stays, a six-character one wraps. Punctuation is already part of the word here.
        if (column + 1 + word.size() > 72) {
            out.push_back('\n');
            if (sentence_start && rng.below(5) == 0) out.push_back('\n');
            column = 0;
        } else if (column > 0) {
            out.push_back(' ');
            ++column;
        }
        out.insert(out.end(), word.begin(), word.end());
        column += word.size();
    }
    // Cuts the overshoot, in mid-word if need be; this is what makes a shorter text a prefix of a
    // longer one.
    out.resize(size);
    return out;
}

// Machine-code-like bytes: functions of x86-64 instruction patterns (prologues, moves with
// ModRM bytes, calls to earlier functions, short jumps, epilogues, padding), with now and then a
// table of 64-bit addresses or a run of string constants between them.
inline std::vector<std::uint8_t> make_binary(std::size_t size) {
    Rng rng{0xB1A2};
    std::vector<std::uint8_t> out;
    out.reserve(size + 4096);
    // Start offsets of the functions so far. Each is added before its body is made, so a call
    // always has a target, if only its own function.
    std::vector<std::size_t> functions;
    const auto put32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Repeated entries act as weights: 0x48 fills four of the eight places and so comes up half
    // the time.
    static constexpr std::array<std::uint8_t, 8> REX = {0x48, 0x48, 0x48, 0x4C,
                                                        0x49, 0x48, 0x4D, 0x40};
    static constexpr std::array<std::uint8_t, 10> OPS = {0x89, 0x8B, 0x01, 0x29, 0x31,
                                                         0x39, 0x85, 0x8D, 0x89, 0x8B};
    static constexpr std::array<std::uint8_t, 8> DISP = {0x08, 0x10, 0x18, 0x20,
                                                         0xF8, 0xF0, 0xE8, 0x28};
    while (out.size() < size) {
        // One round in 16 gives an address table, one gives strings and the other 14 give a
        // function.
        const unsigned kind = rng.below(16);
        if (kind == 0) {
            // A table of addresses in one region.
            const std::uint64_t base = 0x401000 + rng.below(0x10000) * 16;
            for (unsigned n = 4 + rng.below(28); n > 0; --n) {
                put32(static_cast<std::uint32_t>(base + rng.below(4096) * 8));
                // The high half of the 64-bit entry; the addresses stay far below 4 GiB, so it is
                // always zero.
                put32(0);
            }
            continue;
        }
        if (kind == 1) {
            for (unsigned n = 2 + rng.below(6); n > 0; --n) {
                for (unsigned m = 3 + rng.below(20); m > 0; --m)
                    out.push_back(static_cast<std::uint8_t>('a' + rng.below(26)));
                out.push_back(0);
            }
            // Strings are not padded, so a function after them may start off a 16-byte boundary.
            continue;
        }
        functions.push_back(out.size());
        out.insert(out.end(), {0x55, 0x48, 0x89, 0xE5});
        if (rng.below(2))
            out.insert(out.end(), {0x48, 0x83, 0xEC, std::uint8_t(8 * (1 + rng.below(8)))});
        for (unsigned n = 5 + rng.below(40); n > 0; --n) {
            const unsigned op = rng.below(10);
            // Of ten draws, five give a ModRM instruction, two a call, and one each a short jump,
            // an immediate move and a load relative to the instruction pointer.
            if (op < 5) {
                out.push_back(REX[rng.below(8)]);
                out.push_back(OPS[rng.below(10)]);
                const unsigned mode = rng.below(3);
                const std::uint8_t reg = static_cast<std::uint8_t>(rng.below(8) << 3);
                if (mode == 0) {
                    out.push_back(static_cast<std::uint8_t>(0xC0 | reg | rng.below(8)));
                } else {
                    // 0x45 selects the base pointer plus an 8-bit displacement, so one more byte
                    // must follow; the register form above has none.
                    out.push_back(static_cast<std::uint8_t>(0x45 | reg));
                    out.push_back(DISP[rng.below(8)]);
                }
            } else if (op < 7) {
                out.push_back(0xE8);
                const std::size_t target =
                    functions[rng.below(static_cast<unsigned>(functions.size()))];
                // The displacement counts from the end of the four operand bytes. With the opcode
                // at 100 and a target at 40 it is 40 - 105 = -65, stored by unsigned wrap as
                // 0xFFFFFFBF.
                put32(static_cast<std::uint32_t>(target - (out.size() + 4)));
            } else if (op == 7) {
                out.push_back(static_cast<std::uint8_t>(0x70 + rng.below(16)));
                out.push_back(static_cast<std::uint8_t>(rng.below(64)));
            } else if (op == 8) {
                out.push_back(static_cast<std::uint8_t>(0xB8 + rng.below(8)));
                // Three values in four are below 16, which leaves three zero bytes in the operand.
                put32(rng.below(4) == 0 ? rng.below(65536) : rng.below(16));
            } else {
                out.insert(out.end(), {0x48, 0x8B, 0x05});
                // Subtracting the position gives loads of one address different bytes at different
                // places.
                put32(static_cast<std::uint32_t>(0x200000 + rng.below(0x4000) * 8 - out.size()));
            }
        }
        out.insert(out.end(), {0xC9, 0xC3});
        while (out.size() % 16 != 0) out.push_back(rng.below(2) ? 0xCC : 0x90);
    }
    out.resize(size);
    return out;
}

// Bytes are taken from each draw by shifts, low byte first, so byte order of the machine does not
// matter. For size 13 the second draw supplies only five bytes.
inline std::vector<std::uint8_t> make_random(std::size_t size) {
    Rng rng{0x5EED};
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng.next();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return out;
}

// A plain function pointer lets the list be constexpr; each call builds a new vector of exactly
// `size` bytes.
struct CorpusFile {
    std::string_view name;
    std::vector<std::uint8_t> (*make)(std::size_t size);
};

// The one corpus list: the benchmark runs it at full size, the codec tests pin its prefixes.
inline constexpr std::array<CorpusFile, 3> CORPUS = {{
    {"text", make_text},
    {"binary", make_binary},
    {"random", make_random},
}};

// Real files joined in name order up to `limit` bytes: the text files below /usr/share/doc (no
// compressed ones, none holding a zero byte) or the programs of /usr/bin (ELF files). What they
// hold depends on the machine; the benchmarks say how much they gathered.
inline std::vector<std::uint8_t> real_files(bool programs, std::size_t limit) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    const auto take = [&](const fs::directory_entry& e) {
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
    };
    if (programs) {
        for (const auto& e : fs::directory_iterator("/usr/bin", ec)) take(e);
    } else {
        for (const auto& e : fs::recursive_directory_iterator(
                 "/usr/share/doc", fs::directory_options::skip_permission_denied, ec))
            take(e);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::uint8_t> out;
    for (const fs::path& file : files) {
        if (out.size() >= limit) break;
        if (!programs && file.extension() == ".gz") continue;
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
        const bool wanted =
            programs ? data.size() > 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' &&
                           data[3] == 'F'
                     : !data.empty() && std::find(data.begin(), data.end(), 0) == data.end();
        if (!wanted) continue;
        const std::size_t n = std::min(data.size(), limit - out.size());
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

}  // namespace hako::bench
