// stub_layout.cpp -- recognising the files that S writes by the fixed parts of their stubs.
#include "sfx/stub_layout.h"

#include <algorithm>

#include "sfx/stub_images.h"

namespace hako::sfx {

namespace {

std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Whether `file` holds the image's bytes over [from, to).
bool same(std::span<const std::uint8_t> file, std::span<const std::uint8_t> image, std::size_t from,
          std::size_t to) {
    return std::equal(image.begin() + static_cast<std::ptrdiff_t>(from),
                      image.begin() + static_cast<std::ptrdiff_t>(to),
                      file.begin() + static_cast<std::ptrdiff_t>(from));
}

// Stub A at the start of `file`: its short jump, its texts and position-code bytes (offset 2
// holds the paragraph count that S fills in, which must fit the data behind the image).
bool is_stub_a(std::span<const std::uint8_t> file, std::uint64_t data_size) {
    const auto image = stub_a_image();
    if (file.size() < STUB_A_SIZE) return false;
    return same(file, image, 0, 2) && same(file, image, 4, 0x62) &&
           word(file, STUB_A_PARAGRAPH_OFFSET) == (data_size + STUB_A_SIZE + 271) / 16;
}

// Stub B: its near jump, its texts, position-code bytes and auto-run buffer; the name field at
// 0x34..0x3F, which S fills in, is not looked at.
bool is_stub_b(std::span<const std::uint8_t> file) {
    const auto image = stub_b_image();
    return file.size() >= STUB_B_SIZE && same(file, image, 0, STUB_B_NAME_OFFSET) &&
           same(file, image, STUB_B_NAME_OFFSET + STUB_B_NAME_LENGTH, 0x8F);
}

// The EXE header that S writes, declaring `declared` bytes and `paragraphs` of work memory,
// with the stack pointer of the header template or `stack_pointer`.
bool is_exe_header(std::span<const std::uint8_t> head, std::uint32_t declared,
                   std::uint16_t paragraphs, std::uint16_t stack_pointer) {
    for (std::size_t at : {0, 6, 8, 12, 14, 18, 20, 22, 24, 26, 28, 30})
        if (word(head, at) != word(SFX_EXE_HEADER, at)) return false;
    const std::uint16_t sp = word(head, 16);
    return (sp == word(SFX_EXE_HEADER, 16) || sp == stack_pointer) &&
           word(head, 2) == declared % 512 && word(head, 4) == (declared + 511) / 512 &&
           word(head, 10) == paragraphs;
}

}  // namespace

std::optional<std::uint64_t> archive_data_offset(std::span<const std::uint8_t> head,
                                                 std::uint64_t file_size) {
    head = head.first(std::min<std::size_t>(head.size(), file_size));
    if (is_stub_a(head, file_size - std::min<std::uint64_t>(file_size, STUB_A_SIZE)))
        return STUB_A_SIZE;
    if (head.size() < 32 || file_size > UINT32_MAX) return std::nullopt;
    const auto image = head.subspan(32);
    const auto total = static_cast<std::uint32_t>(file_size - 32);
    if (is_exe_header(head, 32 + total, STUB_A_WORK_PARAGRAPHS, STUB_A_STACK_POINTER) &&
        is_stub_a(image, total - std::min<std::uint32_t>(total, STUB_A_SIZE)))
        return 32 + STUB_A_SIZE;
    // Stub B's stack pointer was 0x100 in the files of earlier builds.
    if (is_exe_header(head, 32 + STUB_B_SIZE, STUB_B_WORK_PARAGRAPHS, STUB_B_STACK_POINTER) &&
        is_stub_b(image)) {
        // The text behind the image ends with its zero; the archive data follow.
        const auto text = head.subspan(std::min<std::size_t>(head.size(), STUB_B_TEXT_OFFSET));
        const auto zero = std::find(text.begin(), text.end(), 0);
        if (zero != text.end()) return STUB_B_TEXT_OFFSET + (zero - text.begin()) + 1;
    }
    return std::nullopt;
}

}  // namespace hako::sfx
