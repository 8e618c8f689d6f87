// stub_inputs.h -- member contents for comparing the stubs' decoding with hako's own: generated
// byte distributions and real files, each long enough to take the model through its rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hako::test {

struct StubInput {
    std::string what;  // kind, parameters and size, for failure messages
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> packed;  // when given, the member's data instead of hako's encoding
};

// Bytes drawn with probability falling by `ratio` from one value to the next (values in random
// order): a few values dominate, the rest turn up rarely and sit deep in the tree.
std::vector<std::uint8_t> skewed_bytes(std::size_t n, double ratio, unsigned seed);
// Bytes drawn uniformly from k distinct values.
std::vector<std::uint8_t> uniform_bytes(std::size_t n, unsigned k, unsigned seed);
// Words, punctuation and line ends with the frequencies of prose.
std::vector<std::uint8_t> text_like(std::size_t n, unsigned seed);
// Records of small numbers, zeros, repeated opcodes and addresses, as in programs and tables.
std::vector<std::uint8_t> binary_like(std::size_t n, unsigned seed);
// 25 values whose counts grow like Fibonacci numbers, shuffled: a steep tree (matches take
// most of the bytes, so its codes stay within 15 bits).
std::vector<std::uint8_t> fibonacci_bytes(std::size_t n, unsigned seed);
// "-lh1-" data written symbol by symbol, literals only, whose counts climb in a Fibonacci chain
// above the leaves never seen: the symbols still unseen get codes of 17 bits, which no encoder's
// choice of matches reaches; twice over, before and after the rebuild.
StubInput deep_codes(unsigned seed);
// The files named, one after the other, repeated until `n` bytes; empty when none can be read.
std::vector<std::uint8_t> real_files(const std::vector<std::string>& paths, std::size_t n);

// The license texts of /usr/share/common-licenses that every Debian machine has.
std::vector<std::string> license_files();

// The number of symbols (literals and matches) in "-lh1-" data that restores `original_size`
// bytes: tells whether a member takes the model through one or more rebuilds.
std::size_t lh1_symbol_count(std::span<const std::uint8_t> packed, std::uint32_t original_size);

// The symbol whose count takes the root to the limit: the first rebuild runs in its update.
inline constexpr std::size_t FIRST_REBUILD_SYMBOL = 32455;

// The differential corpus: `long_run` gives the benchmark-sized one (every kind over many
// parameters, up to 1 MB); otherwise a short set that covers each kind once past a rebuild.
std::vector<StubInput> stub_corpus(bool long_run);

}  // namespace hako::test
