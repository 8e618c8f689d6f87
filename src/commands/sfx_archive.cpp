// sfx_archive.cpp -- finding the archive data behind a self-extracting program's stub.
#include "commands/sfx_archive.h"

#include <array>
#include <span>

#include "driver/errors.h"
#include "sfx/stub_layout.h"

namespace hako::commands {

// Judges the file by its first bytes and its length.
std::uint64_t seek_archive_data(archive::Stream& archive) {
    std::array<std::uint8_t, sfx::SFX_HEAD_SIZE> head;
    const std::size_t n = archive.read(head);
    const auto length = archive.length();
    // Only the `n` bytes read are examined, as the rest of `head` is uninitialised; an unknown
    // length gives 0.
    const std::uint64_t start =
        length ? sfx::archive_data_offset(std::span(head).first(n), *length).value_or(0) : 0;
    // Needed even when `start` is 0, because the read above moved the stream.
    if (!archive.seek(start)) driver::fatal_error(driver::ERR_READ, archive::checked.reading_name);
    return start;
}

}  // namespace hako::commands
