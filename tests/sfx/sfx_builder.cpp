// sfx_builder.cpp -- the test-side layout of self-extracting files.
#include "sfx/sfx_builder.h"

#include <algorithm>

#include "sfx/stub_images.h"

namespace hako::test {

namespace {

// Lays out a self-extracting file in one byte vector from copies of the stub images, so the images
// themselves stay unchanged. make_sfx_file puts the EXE header first where the form has one, then
// the patched stub, then the archive data. put16 patches header and stub words low byte first, as
// the 8086 reads them.
void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}

std::vector<std::uint8_t> exe_header(std::uint32_t declared, std::uint16_t work_paragraphs) {
    std::vector<std::uint8_t> h(sfx::SFX_EXE_HEADER.begin(), sfx::SFX_EXE_HEADER.end());
    put16(h, 2, declared % 512);
    // Pages of 512 bytes, the last one counted whole: 1000 declared bytes give 2 pages with 488 in
    // the last. An exact multiple leaves 0 at offset 2, which DOS takes as a full last page.
    put16(h, 4, (declared + 511) / 512);
    put16(h, 10, work_paragraphs);
    return h;
}

}  // namespace

std::vector<std::uint8_t> make_sfx_file(SfxForm form, std::span<const std::uint8_t> data,
                                        const std::string& own_name, const std::string& text) {
    std::vector<std::uint8_t> out;
    const auto size = static_cast<std::uint32_t>(data.size());
    if (form == SfxForm::EXE_B) {
        out = exe_header(32 + sfx::STUB_B_SIZE, sfx::STUB_B_WORK_PARAGRAPHS);
        std::vector<std::uint8_t> stub(sfx::stub_b_image().begin(), sfx::stub_b_image().end());
        std::copy_n(own_name.begin(), std::min(own_name.size(), sfx::STUB_B_NAME_LENGTH),
                    stub.begin() + sfx::STUB_B_NAME_OFFSET);
        out.insert(out.end(), stub.begin(), stub.end());
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    } else {
        if (form == SfxForm::EXE_A)
            out = exe_header(32 + sfx::STUB_A_SIZE + size, sfx::STUB_A_WORK_PARAGRAPHS);
        std::vector<std::uint8_t> stub(sfx::stub_a_image().begin(), sfx::stub_a_image().end());
        // Paragraphs from the prefix to the end of the data, rounded up: 271 is the 256-byte
        // prefix plus 15.
        put16(stub, sfx::STUB_A_PARAGRAPH_OFFSET, (size + sfx::STUB_A_SIZE + 271) / 16);
        out.insert(out.end(), stub.begin(), stub.end());
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace hako::test
