// stub_inputs.cpp -- generated and real member contents for the stubs' differential test.
#include "sfx/stub_inputs.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>

#include "codec/huffman_model.h"

namespace hako::test {

using Bytes = std::vector<std::uint8_t>;

namespace {

// Produces the member contents on which the stubs' decoding is compared with hako's own. The
// generators draw from a seeded mt19937, so a failing input can be made again from its seed, and
// they give exactly the requested number of bytes. deep_codes goes further and encodes its
// literals itself, to control which symbols reach the model. stub_corpus gathers the inputs in a
// short or a long list, and lh1_symbol_count tells a test whether a packed stream is long enough
// to reach the model's rebuild.
std::array<std::uint8_t, 256> shuffled_values(std::mt19937& gen) {
    std::array<std::uint8_t, 256> values;
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), gen);
    return values;
}

void put_text(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

}  // namespace

// Value number i has the weight ratio^i, and the distribution scales the weights to a sum of 1.
// With ratio 0.5 the first value takes about half of the bytes, the second a quarter; near 1 the
// values are almost equally common. The shuffle keeps the frequent values from being simply the
// lowest bytes.
Bytes skewed_bytes(std::size_t n, double ratio, unsigned seed) {
    std::mt19937 gen(seed);
    const auto values = shuffled_values(gen);
    std::vector<double> weights(256);
    for (std::size_t i = 0; i < 256; ++i) weights[i] = std::pow(ratio, static_cast<double>(i));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    Bytes b(n);
    for (auto& x : b) x = values[static_cast<std::size_t>(pick(gen))];
    return b;
}

// Draws from the first k shuffled values, so k must lie in 1 to 256: 0 would wrap in k - 1, and
// more would index past the array.
Bytes uniform_bytes(std::size_t n, unsigned k, unsigned seed) {
    std::mt19937 gen(seed);
    const auto values = shuffled_values(gen);
    std::uniform_int_distribution<unsigned> pick(0, k - 1);
    Bytes b(n);
    for (auto& x : b) x = values[pick(gen)];
    return b;
}

Bytes text_like(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    // A vocabulary of made-up words, used with Zipf's frequencies as words of a language are.
    std::vector<std::string> words;
    std::uniform_int_distribution<int> length(1, 11), letter(0, 25);
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int j = length(gen); j > 0; --j) w += static_cast<char>('a' + letter(gen));
        words.push_back(w);
    }
    std::vector<double> weights(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
    std::uniform_int_distribution<int> roll(0, 99);
    Bytes b;
    std::size_t line = 0;
    bool sentence_start = true;
    while (b.size() < n) {
        std::string w = words[word(gen)];
        // The words are lower-case letters, at least one long, so taking 32 off gives the capital:
        // 'q' (113) becomes 'Q' (81). This has to come before a number may be put in front of the
        // word.
        if (sentence_start) w[0] = static_cast<char>(w[0] - 32);
        sentence_start = false;
        const int r = roll(gen);
        // Of 100 rolls, 6 end the sentence, 6 add a comma and 1 puts a number in front.
        if (r < 6) {
            w += '.';
            sentence_start = true;
        } else if (r < 12) {
            w += ',';
        } else if (r < 13) {
            w = std::to_string(gen() % 2000) + w;
        }
        // The test leaves out the blank that may follow: at column 60 a word of 12 still fits and
        // brings the line to 73, while one of 13 starts a new line.
        if (line + w.size() > 72) {
            put_text(b, "\r\n");
            line = 0;
        } else if (line > 0) {
            b.push_back(' ');
            ++line;
        }
        put_text(b, w);
        line += w.size();
        if (sentence_start && roll(gen) < 10) {
            put_text(b, "\r\n\r\n");
            line = 0;
        }
    }
    // The loop stops at or beyond n, so the last word or line break may be cut here.
    b.resize(n);
    return b;
}

// Strings together blocks of different statistics until n is reached: of 100 rolls, 50 give code,
// 20 an address table and 10 each zeros, names and random bytes. The model thus has to adapt again
// and again within one input.
Bytes binary_like(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> roll(0, 99);
    // A program's opcodes: a few common ones, many rare.
    const Bytes opcodes = skewed_bytes(4096, 0.93, seed + 1);
    std::size_t next_opcode = 0;
    std::uint32_t address = 0x401000;
    Bytes b;
    while (b.size() < n) {
        const int kind = roll(gen);
        if (kind < 50) {  // code: opcodes with displacements and immediates
            for (int i = 0; i < 64; ++i) {
                // The index runs on across code blocks and wraps after 4096 opcodes, so the same
                // opcode sequence returns with other operands between.
                b.push_back(opcodes[next_opcode++ % opcodes.size()]);
                if (roll(gen) < 30) {
                    const std::uint32_t v = gen() % 256;
                    b.push_back(static_cast<std::uint8_t>(v));
                    // Three zeros behind the byte make it a small 32-bit number, low byte first.
                    if (roll(gen) < 40) b.insert(b.end(), {0, 0, 0});
                }
            }
        } else if (kind < 70) {  // a table of rising addresses
            for (int i = 0; i < 32; ++i) {
                // Steps of 4 to 63, carried on from one table to the next. The bytes go out low
                // first: 0x401010 becomes 10 10 40 00, so the upper bytes repeat from entry to
                // entry.
                address += 4 + gen() % 60;
                for (int s = 0; s < 32; s += 8)
                    b.push_back(static_cast<std::uint8_t>(address >> s));
            }
        } else if (kind < 80) {  // zero fill
            b.insert(b.end(), 16 + gen() % 400, 0);
        } else if (kind < 90) {  // symbol names
            const char* parts[] = {"get_",  "set_",   "file",       "name",
                                   "_init", "buffer", "@@GLIBC_2.", "\0"};
            for (int i = 0; i < 8; ++i) {
                const char* p = parts[gen() % 8];
                b.insert(b.end(), p, p + std::char_traits<char>::length(p));
            }
            b.push_back(0);
        } else {  // packed or random data
            for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(gen()));
        }
    }
    b.resize(n);
    return b;
}

// The values 1, 8, 15, ... occur 1, 2, 3, 5, 8, ... times, the frequencies that drive a Huffman
// tree deepest for a given total. The 25 counts add up to 317,809; a smaller n cuts the series
// off.
Bytes fibonacci_bytes(std::size_t n, unsigned seed) {
    Bytes b;
    std::uint32_t f0 = 1, f1 = 1;
    for (int value = 0; value < 25; ++value) {
        for (std::uint32_t i = 0; i < f1 && b.size() < n; ++i)
            b.push_back(static_cast<std::uint8_t>(value * 7 + 1));
        const std::uint32_t f2 = f0 + f1;
        f0 = f1;
        f1 = f2;
    }
    // Beyond the series' total the rest is filled with the value 1, which is then no longer the
    // rarest.
    b.resize(n, 1);
    // Scattered, so that matches do not swallow the literals.
    std::mt19937 gen(seed);
    std::shuffle(b.begin(), b.end(), gen);
    return b;
}

StubInput deep_codes(unsigned seed) {
    // Counts 314, 314, 628, 942, ... for values 1, 8, 15, ...: each above the sum of the two
    // below it, with the unseen leaves' subtree at the bottom.
    std::vector<int> symbols;
    double a = codec::SYMBOL_COUNT, b = codec::SYMBOL_COUNT;
    // The size test comes before the insertion, so a round holds at most 32000 literals; with 314
    // symbols it ends after eight values and 27,318 literals.
    for (int value = 1; symbols.size() + static_cast<std::size_t>(b) <= 32000; value += 7) {
        symbols.insert(symbols.end(), static_cast<std::size_t>(b), value);
        const double next = a + b;
        a = b;
        b = next;
    }
    std::mt19937 gen(seed);
    std::shuffle(symbols.begin(), symbols.end(), gen);
    // Unseen values at the end of each round take the deepest codes; the second round passes
    // the rebuild.
    std::vector<int> stream = symbols;
    // The values in use are 1 more than a multiple of 7, so 0, 2 and 3 have not occurred yet, nor
    // have 4, 5 and 6 when the second round ends.
    stream.insert(stream.end(), {0, 2, 3});
    std::shuffle(symbols.begin(), symbols.end(), gen);
    stream.insert(stream.end(), symbols.begin(), symbols.end());
    stream.insert(stream.end(), {4, 5, 6});

    struct Bits {
        Bytes out;
        std::uint32_t byte = 0;
        int filled = 0;
        // Writes the highest of the `length` bits first, as the decoder reads them: code 5 in 3
        // bits goes out as 1, 0, 1. A byte is stored once its eighth bit arrives.
        void put_bits(std::uint32_t code, int length) {
            for (int i = length - 1; i >= 0; --i) {
                byte = byte << 1 | ((code >> i) & 1);
                if (++filled == 8) {
                    out.push_back(static_cast<std::uint8_t>(byte));
                    byte = 0;
                    filled = 0;
                }
            }
        }
    } bits;
    codec::HuffmanModel model;
    codec::model_reset(model);
    StubInput input;
    for (int symbol : stream) {
        // The symbols go straight to the model, without a search for matches, so the literals stay
        // literals and the counts are as planned.
        codec::encode_symbol(model, symbol, bits);
        input.content.push_back(static_cast<std::uint8_t>(symbol));
    }
    // Seven zeros complete a byte that holds one bit or more, and add none when the stream already
    // ends on a byte boundary; the bits left over are dropped.
    bits.put_bits(0, 7);  // the last byte filled up
    // With `packed` filled, the decoding test uses this stream instead of packing the content with
    // hako's encoder.
    input.packed = std::move(bits.out);
    input.what = "literals with 17-bit codes, seed " + std::to_string(seed);
    return input;
}

// Joins the files in the given order and repeats the whole until n bytes are there: 30,000 bytes
// asked for 70,000 are laid down three times and cut. A file that cannot be opened adds nothing.
Bytes real_files(const std::vector<std::string>& paths, std::size_t n) {
    Bytes all;
    for (const std::string& p : paths) {
        std::ifstream in(p, std::ios::binary);
        all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Without this return the loop below would not end, as inserting nothing brings b no nearer to
    // n.
    if (all.empty()) return all;
    Bytes b;
    while (b.size() < n) b.insert(b.end(), all.begin(), all.end());
    b.resize(n);
    return b;
}

std::vector<std::string> license_files() {
    return {"/usr/share/common-licenses/GPL-3",    "/usr/share/common-licenses/LGPL-2.1",
            "/usr/share/common-licenses/GFDL-1.3", "/usr/share/common-licenses/Apache-2.0",
            "/usr/share/common-licenses/MPL-2.0",  "/usr/share/common-licenses/Artistic"};
}

// Follows the stream symbol by symbol with a fresh model, as a decoder would, but keeps no output:
// it needs just the length that a symbol stands for.
std::size_t lh1_symbol_count(std::span<const std::uint8_t> packed, std::uint32_t original_size) {
    // A plain reader: only the count of symbols matters here, not the filler past the end.
    struct Bits {
        std::span<const std::uint8_t> data;
        std::size_t bit = 0;
        int next_bit() {
            const std::size_t byte = bit / 8;
            // Bits are taken from the top of a byte: bit 10 is in byte 1, shifted down by 5. Past
            // the end zeros are read, so a short stream still lets the loop finish.
            const int b = byte < data.size() ? (data[byte] >> (7 - bit % 8)) & 1 : 0;
            ++bit;
            return b;
        }
        unsigned take(int n) {
            unsigned v = 0;
            while (n-- > 0) v = v << 1 | static_cast<unsigned>(next_bit());
            return v;
        }
    } bits{packed};
    codec::HuffmanModel model;
    codec::model_reset(model);
    std::size_t symbols = 0;
    // Signed, because a last match longer than what is left takes it below zero, which must end
    // the loop.
    std::int64_t left = original_size;
    while (left > 0) {
        const int c = codec::decode_symbol(model, bits);
        ++symbols;
        if (c < 256) {
            --left;
        } else {
            const unsigned v = bits.take(8);
            // The table gives the code length of the position's upper part, and 6 plain bits
            // follow it. Eight bits are already read, so length + 6 - 8 remain: 1 for a code of 3
            // bits.
            bits.take(codec::POSITION_DECODE_LENGTH[v] - 2);
            // Symbol 256 is a match of 3 bytes, 257 one of 4.
            left -= c - 253;
        }
    }
    return symbols;
}

std::vector<StubInput> stub_corpus(bool long_run) {
    std::vector<StubInput> corpus;
    auto add = [&](std::string what, Bytes content) {
        if (content.empty()) return;  // a real file this machine lacks
        // The size goes into the description before the content is moved away.
        what += ", " + std::to_string(content.size()) + " bytes";
        corpus.push_back({std::move(what), std::move(content)});
    };
    const std::vector<std::string> licenses = license_files();
    if (!long_run) {
        // Each kind once, just past the first rebuild (many distinct values get there soonest).
        add("uniform over 256 values", uniform_bytes(36000, 256, 1));
        add("uniform over 40 values", uniform_bytes(40000, 40, 2));
        add("skewed, ratio 0.97", skewed_bytes(48000, 0.97, 3));
        add("text-like", text_like(150000, 4));
        add("Fibonacci counts", fibonacci_bytes(180000, 5));
        // Added directly rather than through `add`, which would pass on the content without its
        // ready-made packed stream.
        corpus.push_back(deep_codes(1));
        add("binary-like", binary_like(90000, 5));
        add("common licenses", real_files(licenses, 170000));
        add("/usr/bin/bash", real_files({"/usr/bin/bash"}, 120000));
        return corpus;
    }
    for (unsigned k = 2; k <= 256; ++k) {
        // Few values make long matches, so fewer symbols per byte: those inputs are longer.
        std::size_t n = k <= 8 ? 1 << 20 : k <= 32 ? 256 << 10 : 48000 + (k % 8) * 16000;
        // Multiples of 32 get a full megabyte; the other k above 32 vary from 64,000 to 160,000
        // bytes, as k = 33 and k = 39 do.
        if (k % 32 == 0) n = 1 << 20;
        add("uniform over " + std::to_string(k) + " values", uniform_bytes(n, k, 100 + k));
    }
    for (double ratio : {0.995, 0.98, 0.95, 0.9, 0.8, 0.7, 0.5, 0.3}) {
        // Steeper ratios leave fewer values in use: longer inputs for as many symbols.
        const std::size_t shorter = ratio >= 0.9 ? 64 << 10 : 384 << 10;
        for (std::size_t n : {shorter, std::size_t(1) << 20})
            add("skewed, ratio " + std::to_string(ratio), skewed_bytes(n, ratio, 7));
    }
    for (unsigned seed = 1; seed <= 3; ++seed)
        add("Fibonacci counts, seed " + std::to_string(seed),
            fibonacci_bytes(seed * (300 << 10), seed));
    for (unsigned seed = 1; seed <= 4; ++seed) corpus.push_back(deep_codes(seed));
    for (unsigned seed = 1; seed <= 4; ++seed)
        add("text-like, seed " + std::to_string(seed), text_like(seed * (256 << 10), seed));
    for (unsigned seed = 1; seed <= 4; ++seed)
        add("binary-like, seed " + std::to_string(seed), binary_like(seed * (256 << 10), seed));
    add("common licenses", real_files(licenses, 1 << 20));
    for (const char* bin : {"/usr/bin/bash", "/usr/bin/perl", "/usr/bin/dpkg", "/usr/bin/tar",
                            "/usr/bin/ls", "/usr/bin/sort"})
        add(bin, real_files({bin}, std::size_t(1) << 20));
    return corpus;
}

}  // namespace hako::test
