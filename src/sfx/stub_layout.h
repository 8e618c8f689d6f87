// stub_layout.h -- telling a self-extracting file that S wrote by its stub, and where its
// archive data begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hako::sfx {

// The most of a file's first bytes that archive_data_offset looks at: stub B's EXE header and
// image, and the longest text that S writes behind them with its zero.
inline constexpr std::size_t SFX_HEAD_SIZE = 32 + 1837 + 79;

// Where the archive data begin in a file of `file_size` bytes whose first bytes are `head` (up
// to SFX_HEAD_SIZE of them), when the file is one that S writes: stub A alone (COM), or behind
// the EXE header, or stub B behind the EXE header and its text. The stub is recognised by its
// size, its first jump and the fixed fields of its image (texts, position-code bytes, the
// auto-run buffer), and the EXE header by the fields S gives it, never by the code in between,
// so the files of every build that kept those fields are read. Otherwise nothing.
std::optional<std::uint64_t> archive_data_offset(std::span<const std::uint8_t> head,
                                                 std::uint64_t file_size);

}  // namespace hako::sfx
