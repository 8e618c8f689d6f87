// stub_images.h -- the two self-extracting stub images and the fields the S command fills in;
// doc/format.md, section 5, gives the layouts, fixed fields and text slots.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hako::sfx {

// Stub A: unpacks archive data loaded into memory right behind it (COM, or EXE behind the header).
inline constexpr std::size_t STUB_A_SIZE = 1263;
// The 16-bit paragraph count from the program segment prefix to the end of the archive data,
// rounded up; the image holds 95, the value for no data.
inline constexpr std::size_t STUB_A_PARAGRAPH_OFFSET = 2;
inline constexpr std::uint16_t STUB_A_EMPTY_PARAGRAPHS = 95;
inline constexpr std::uint16_t STUB_A_WORK_PARAGRAPHS = 598;
// Stub A's EXE form starts its stack where the COM form's image sets it: it reads no command line.
inline constexpr std::uint16_t STUB_A_STACK_POINTER = 0x100;

// Stub B: reads its own file from STUB_B_TEXT_OFFSET (the text, its zero, the archive data).
inline constexpr std::size_t STUB_B_SIZE = 1837;
// Up to 12 bytes of the file's own name, written without terminator over the blank field.
inline constexpr std::size_t STUB_B_NAME_OFFSET = 0x34;
inline constexpr std::size_t STUB_B_NAME_LENGTH = 12;
inline constexpr std::uint16_t STUB_B_WORK_PARAGRAPHS = 1644;
inline constexpr std::uint32_t STUB_B_TEXT_OFFSET = 32 + STUB_B_SIZE;
// Stub B's initial stack pointer, in the prefix's segment: the end of its work memory. DOS leaves
// the program's start address below the initial stack pointer, which at 0x100 would be over the
// end of the command line. Files of earlier builds hold 0x100.
inline constexpr std::uint16_t STUB_B_STACK_POINTER =
    (0x100 + STUB_B_SIZE + 15) / 16 * 16 + STUB_B_WORK_PARAGRAPHS * 16;
// The member that stub B runs after extraction when the command line's plain word equals the
// text; its first eight characters are the command.
inline constexpr std::array<char, 12> STUB_B_AUTO_RUN_NAME = {'E', 'J', 'E', 'C', 'U', 'T',
                                                              'A', 'R', '.', 'B', 'A', 'T'};

// The images exactly as assembled; copy them before filling in a field.
std::span<const std::uint8_t, STUB_A_SIZE> stub_a_image();
std::span<const std::uint8_t, STUB_B_SIZE> stub_b_image();

// The 32-byte EXE header that starts either stub like a COM program (code and stack segments
// relative 0xFFF0, IP = SP = 0x100). Offsets 2, 4, 10 and 16 are set on each use: t mod 512,
// (t + 511) / 512, the stub's work paragraphs and its stack pointer (0x100 for stub A).
inline constexpr std::array<std::uint8_t, 32> SFX_EXE_HEADER = {
    'M',  'Z',  0, 0, 0, 0, 0,    0,    2,    0, 0, 0, 0xFF, 0xFF, 0xF0, 0xFF,
    0x00, 0x01, 0, 0, 0, 1, 0xF0, 0xFF, 0x1E, 0, 0, 0, 0,    0,    0,    0};

}  // namespace hako::sfx
