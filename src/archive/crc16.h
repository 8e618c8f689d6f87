// crc16.h -- the two ways the CRC-16 (reflected constant 0xA001) is computed.
//
// crc16_of (streams.h) picks one; both are declared here so that tests and benchmarks can hold
// each against the bitwise definition.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace hako::archive {

// Eight bytes a step from tables derived from the byte table. REQUIRES: crc16_build_table().
std::uint16_t crc16_by_tables(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// Folds 64 bytes a step with carry-less multiplication and finishes through the tables; nothing
// when the processor has no carry-less multiply. REQUIRES: crc16_build_table().
std::optional<std::uint16_t> crc16_by_folding(std::uint16_t crc,
                                              std::span<const std::uint8_t> bytes);

}  // namespace hako::archive
