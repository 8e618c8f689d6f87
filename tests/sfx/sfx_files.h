// sfx_files.h -- self-extracting files for the stub tests, made by running the real `hako s`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace hako::test {

// COM: stub A alone; EXE_A: stub A behind the EXE header (more than 65,152 bytes); EXE_B: stub B
// (the x switch of S).
enum class SfxForm { COM, EXE_A, EXE_B };

struct SfxFile {
    SfxForm form = SfxForm::COM;
    std::string name;                 // as S named it: the stem and "COM" or "EXE"
    std::vector<std::uint8_t> bytes;  // empty when S failed or made another form
    std::size_t data_at = 0;          // where the archive data begin in `bytes`
    std::string out;                  // what S wrote to standard output
};

// Writes `archive` as STEM.LZH into `folder`, runs `hako s STEM.LZH` there (with -x for EXE_B,
// -kTEXT when `text` is not empty) and reads the file it made. A run that fails, or that makes a
// form other than `form`, is reported as a test failure and gives no bytes.
SfxFile hako_sfx(const std::filesystem::path& folder, SfxForm form,
                 std::span<const std::uint8_t> archive, const std::string& text = "",
                 const std::string& stem = "SFX");

// `content` packed with hako's own -lh1- encoder.
std::vector<std::uint8_t> lh1_packed(const std::vector<std::uint8_t>& content);

}  // namespace hako::test
