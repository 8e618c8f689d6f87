// sfx_builder.h -- lays out self-extracting files from the stub images and archive data, as the
// S command does; the tests build their files only through make_sfx_file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hako::test {

enum class SfxForm { COM, EXE_A, EXE_B };

// COM: stub A with its paragraph word, then the data. EXE_A: the EXE header declaring the whole
// file, stub A, the data. EXE_B: the EXE header declaring only stub B, stub B with `own_name`
// in its name field, `text` and its zero, the data.
std::vector<std::uint8_t> make_sfx_file(SfxForm form, std::span<const std::uint8_t> data,
                                        const std::string& own_name = "",
                                        const std::string& text = "");

}  // namespace hako::test
