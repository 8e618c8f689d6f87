// crc16.cpp -- CRC-16 over a run of bytes: tables eight bytes a step, or carry-less folding.
//
// Member data of tens of megabytes pass through the CRC on every extraction and test, so the
// CRC has to stay far below the decoder's cost. Folding reduces 64 bytes at a time to a 16-byte
// value with the same remainder, which the tables then finish.
#include "archive/crc16.h"

#include <array>

#include "archive/streams.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HAKO_CRC16_FOLDING 1
#endif

namespace hako::archive {

namespace {

// crc_tables[0] is the byte table; crc_tables[k][x] is the CRC of byte x followed by k zero
// bytes, so that eight bytes are taken in one step.
std::array<std::array<std::uint16_t, 256>, 8> crc_tables{};

}  // namespace

void crc16_build_table() {
    auto& base = crc_tables[0];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xA001 : v >> 1;
        base[i] = static_cast<std::uint16_t>(v);
    }
    for (std::size_t k = 1; k < crc_tables.size(); ++k)
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint16_t v = crc_tables[k - 1][i];
            crc_tables[k][i] = static_cast<std::uint16_t>((v >> 8) ^ base[v & 0xFF]);
        }
}

std::uint16_t crc16_by_tables(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
    const auto& t = crc_tables;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        crc = static_cast<std::uint16_t>(
            t[7][(crc ^ p[0]) & 0xFF] ^ t[6][((crc >> 8) ^ p[1]) & 0xFF] ^ t[5][p[2]] ^ t[4][p[3]] ^
            t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n != 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
    return crc;
}

#ifdef HAKO_CRC16_FOLDING

namespace {

// Below this many bytes the tables are as quick as setting up the fold.
constexpr std::size_t FOLD_MINIMUM = 128;

// The processor's answer is read at start-up by the compiler's runtime; asking costs a load.
bool folding_available() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// The bytes are the polynomial with the first byte's bit 0 as its highest term. Loaded little-
// endian, bit i of a 64-bit lane stands for x^(63-i) within the lane, and a 128-bit block's
// first lane is its upper half. A carry-less product of two such lanes, read as a block, is the
// product times x; hence each constant is x^(n-1) mod P for a shift of n.
constexpr std::uint64_t reflected_power(unsigned n) {
    std::uint32_t r = 1;  // x^0 in plain form, P = x^16 + x^15 + x^2 + 1
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    std::uint64_t k = 0;
    for (unsigned d = 0; d < 16; ++d)
        if (r >> d & 1) k |= std::uint64_t{1} << (63 - d);
    return k;
}

// Shifting a block by `bits`: its upper lane moves by bits + 64, its lower lane by bits.
constexpr std::uint64_t UPPER_512 = reflected_power(512 + 64 - 1);
constexpr std::uint64_t LOWER_512 = reflected_power(512 - 1);
constexpr std::uint64_t UPPER_128 = reflected_power(128 + 64 - 1);
constexpr std::uint64_t LOWER_128 = reflected_power(128 - 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i block, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00),
                         _mm_clmulepi64_si128(block, constants, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) std::uint16_t fold_crc16(std::uint16_t crc,
                                                                  const std::uint8_t* p,
                                                                  std::size_t n) {
    // The running CRC enters as the message's first sixteen bits.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    __m128i a1 = load(p + 16);
    __m128i a2 = load(p + 32);
    __m128i a3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i by_512 =
        _mm_set_epi64x(static_cast<long long>(LOWER_512), static_cast<long long>(UPPER_512));
    for (; n >= 64; n -= 64, p += 64) {
        a0 = _mm_xor_si128(fold(a0, by_512), load(p));
        a1 = _mm_xor_si128(fold(a1, by_512), load(p + 16));
        a2 = _mm_xor_si128(fold(a2, by_512), load(p + 32));
        a3 = _mm_xor_si128(fold(a3, by_512), load(p + 48));
    }
    const __m128i by_128 =
        _mm_set_epi64x(static_cast<long long>(LOWER_128), static_cast<long long>(UPPER_128));
    __m128i a = _mm_xor_si128(fold(a0, by_128), a1);
    a = _mm_xor_si128(fold(a, by_128), a2);
    a = _mm_xor_si128(fold(a, by_128), a3);
    for (; n >= 16; n -= 16, p += 16) a = _mm_xor_si128(fold(a, by_128), load(p));

    // The 16-byte value leaves the same remainder as everything folded into it.
    alignas(16) std::array<std::uint8_t, 16> rest;
    _mm_store_si128(reinterpret_cast<__m128i*>(rest.data()), a);
    return crc16_by_tables(crc16_by_tables(0, rest), std::span(p, n));
}

}  // namespace

std::optional<std::uint16_t> crc16_by_folding(std::uint16_t crc,
                                              std::span<const std::uint8_t> bytes) {
    if (!folding_available()) return std::nullopt;
    if (bytes.size() < 64) return crc16_by_tables(crc, bytes);
    return fold_crc16(crc, bytes.data(), bytes.size());
}

#else

std::optional<std::uint16_t> crc16_by_folding(std::uint16_t, std::span<const std::uint8_t>) {
    return std::nullopt;
}

#endif

std::uint16_t crc16_of(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
#ifdef HAKO_CRC16_FOLDING
    if (bytes.size() >= FOLD_MINIMUM && folding_available())
        return fold_crc16(crc, bytes.data(), bytes.size());
#endif
    return crc16_by_tables(crc, bytes);
}

}  // namespace hako::archive
