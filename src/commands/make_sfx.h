// make_sfx.h -- the S command: a self-extracting DOS program made from an archive.
#pragma once

#include <array>
#include <cstdint>

#include "sfx/stub_images.h"

namespace hako::commands {

inline constexpr std::uint32_t COM_LIMIT = 65152;  // the largest .COM file, stub and data
inline constexpr std::size_t SFX_TEXT_LIMIT = 78;  // what stub B's buffer holds, without its zero
inline constexpr std::size_t STUB_A_NAME_LIMIT = 12;  // stub A's header buffer holds no longer name
// The largest header size byte each stub takes: its header buffer (36 and 150 bytes) holds the
// size and checksum bytes, the header and the zero put behind the name (stub A: a name of 13
// bytes at most).
inline constexpr std::size_t STUB_A_HEADER_LIMIT = 34;
inline constexpr std::size_t STUB_A_NAME_FIELD = 13;
inline constexpr std::size_t STUB_B_HEADER_LIMIT = 147;

// Stub A runs with its prefix, its image, the archive data and its work area in one block of
// memory. A DOS of the era on a 640 KB machine leaves a program about 560 KB (35,840
// paragraphs) once its kernel, buffers, drivers and command interpreter are loaded; the largest
// stub A file (image and data) whose block fits in that is this long.
inline constexpr std::uint32_t DOS_FREE_PARAGRAPHS = 35840;
inline constexpr std::uint32_t STUB_A_TOTAL_LIMIT =
    (DOS_FREE_PARAGRAPHS - sfx::STUB_A_WORK_PARAGRAPHS) * 16 - 256;

// sfx::SFX_EXE_HEADER for a file that declares `declared_size` bytes, needs `extra_paragraphs`
// of memory behind its image and starts with `stack_pointer`.
std::array<std::uint8_t, 32> sfx_exe_header(std::uint32_t declared_size,
                                            std::uint16_t extra_paragraphs,
                                            std::uint16_t stack_pointer);

// Writes base_dir + the archive's stem + ".COM" or ".EXE" from the archive at
// settings.archive_path: stub A with bare names (keep_paths off) or stub B with stored names.
void make_sfx();

}  // namespace hako::commands
