// stub_images.h -- the two DOS stub images that a self-extracting file begins with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hako::sfx {

inline constexpr std::size_t STUB_A_SIZE = 1263;  // bare names; data in memory behind it
inline constexpr std::size_t STUB_B_SIZE = 1837;  // stored names; reads its own file

// The images as assembled, byte for byte; the S command fills in their few variable fields.
std::span<const std::uint8_t> stub_a_image();
std::span<const std::uint8_t> stub_b_image();

}  // namespace hako::sfx
