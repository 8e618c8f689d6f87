// lh5_encoder.h -- a small encoder of "-lh4-" to "-lh7-" data for tests and benchmarks: lazy
// LZSS over hash chains, blocks with length-limited Huffman tables, and options that force each
// form of block header a decoder must read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hako::test {

// What the encoder wrote, for tests that must know they reached a form.
struct Lh5EncodeStats {
    std::size_t blocks = 0;
    // Tables of each kind sent in the single-code form.
    std::size_t single_t = 0, single_c = 0, single_p = 0;
    // Tables of each kind sent with lengths: bit l set when a code of length l was sent.
    std::uint32_t t_lengths = 0, c_lengths = 0, p_lengths = 0;
    // Zero runs of the literal/length table by their code-length symbol: 0 (one zero), 1 (3 to
    // 18), 2 (20 and more), and runs of exactly 19 (sent as 0 then 1).
    std::array<std::size_t, 3> zero_runs{};
    std::size_t runs_of_19 = 0;
    // Code-length-code tables whose 2-bit skip of zero lengths was not zero.
    std::size_t t_skips = 0;
    unsigned longest_copy = 0;
    std::uint32_t farthest_copy = 0;
    std::size_t literals = 0, copies = 0;
};

struct Lh5EncodeOptions {
    // The most symbols (literals and copies) a block holds: 1..65,535.
    std::size_t block_symbols = 65535;
    // Literals only: every position table is the single-code 0 of a block without copies.
    bool literals_only = false;
    // With literals_only: give all 256 literals a code of 8 bits, so that the code-length code
    // holds one symbol and takes the single-code form.
    bool flat_literals = false;
    // Codes as deep as the tables allow instead of Huffman codes: each table holds as many of the
    // lengths 16 down to 1 as a complete code of its used symbols can, the most frequent symbols
    // taking the shortest.
    bool deep_codes = false;
    // The farthest copy the match finder takes (0: the method's dictionary).
    std::uint32_t max_distance = 0;
    // How many earlier positions the match finder tries at each byte.
    unsigned chain = 64;
    Lh5EncodeStats* stats = nullptr;
};

// The coded data of `data` for the method of `dictionary_bits` (12, 13, 15 or 16), padded with
// zero bits to a whole byte. Empty data gives no bytes.
std::vector<std::uint8_t> lh5_encode(std::span<const std::uint8_t> data, unsigned dictionary_bits,
                                     const Lh5EncodeOptions& options = {});

}  // namespace hako::test
