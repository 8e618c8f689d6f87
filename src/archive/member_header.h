// member_header.h -- the level-0 member header: reading, making, writing and finishing it.
// doc/format.md, section 1, describes the header and where a walk stops.
//
// Layout (little-endian): 0 size h (bytes after offset 1), 1 checksum of offsets 2..h+1,
// 2 method (5 chars), 7 packed size, 11 original size, 15 time, 17 date, 19 attribute,
// 20 level, 21 name length n, 22 name, 22+n CRC-16 (present when h - n == 22).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/streams.h"

namespace hako::archive {

inline constexpr std::size_t MAX_HEADER_SIZE = 98;  // the largest size byte accepted
inline constexpr std::size_t MAX_NAME_LENGTH = 76;
inline constexpr std::array<std::string_view, 4> METHODS = {"-lz4-", "-lz5-", "-lh0-", "-lh1-"};
inline constexpr int METHOD_LZ4 = 0;
inline constexpr int METHOD_LZ5 = 1;
inline constexpr int METHOD_LH0 = 2;
inline constexpr int METHOD_LH1 = 3;

// One header exactly as it lies in the archive; byte k is the header byte at offset k.
struct MemberHeader {
    std::array<std::uint8_t, 101> bytes{};

    std::uint8_t size() const { return bytes[0]; }
    std::size_t total_size() const { return std::size_t{bytes[0]} + 2; }
    std::string_view method() const { return {reinterpret_cast<const char*>(&bytes[2]), 5}; }
    std::uint32_t packed_size() const { return get32(7); }
    std::uint32_t original_size() const { return get32(11); }
    std::uint16_t time() const { return get16(15); }
    std::uint16_t date() const { return get16(17); }
    std::uint32_t stamp() const { return std::uint32_t{date()} << 16 | time(); }
    std::uint8_t attribute() const { return bytes[19]; }
    // The attribute byte and the level byte as one value, as handed to the file system.
    std::uint16_t attribute_word() const { return get16(19); }
    std::uint8_t name_length() const { return bytes[21]; }
    bool has_crc() const { return size() - name_length() == 22; }
    // 0 for the older form without a CRC field (whose name may run up to offset 99).
    std::uint16_t crc() const { return has_crc() ? get16(22 + std::size_t{name_length()}) : 0; }

    void set_method(std::string_view method);
    void set_packed_size(std::uint32_t v) { put32(7, v); }
    void set_original_size(std::uint32_t v) { put32(11, v); }
    void set_crc(std::uint16_t crc) {
        if (has_crc()) put16(22 + std::size_t{name_length()}, crc);
    }

    std::uint16_t get16(std::size_t at) const {
        return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    }
    std::uint32_t get32(std::size_t at) const {
        return get16(at) | std::uint32_t{get16(at + 2)} << 16;
    }
    void put16(std::size_t at, std::uint32_t v) {
        bytes[at] = static_cast<std::uint8_t>(v);
        bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::size_t at, std::uint32_t v) {
        put16(at, v);
        put16(at + 2, v >> 16);
    }
};

// What a header gives for one member.
struct HeaderRead {
    std::string stored_name;  // the full stored name (up to its first zero byte)
    std::string bare_name;    // after the last '\', else after the first ':', else all of it
    // Where the member's first data byte lies: the header's length (h + 2) from parse_header,
    // the archive offset from read_header.
    std::uint64_t data_start = 0;
};

// Checks the header at the start of `bytes` and copies it into `header` (zero-filled past its
// end). Nothing, leaving `header` as it was, for the end mark, no bytes at all, a size byte
// above 98, fewer bytes than the size byte claims, a checksum mismatch, or a name length that
// does not fit the header (n > h - 20). Bytes after the header are never looked at.
std::optional<HeaderRead> parse_header(std::span<const std::uint8_t> bytes, MemberHeader& header);

// Reads the next header from `archive` and parses it; nothing where parse_header gives nothing.
// The stream then stands at the member's first data byte.
std::optional<HeaderRead> read_header(Stream& archive, MemberHeader& header);

std::uint8_t header_checksum(const MemberHeader& header);

// Fills the header for the file open as `source`: the name, its size (seeking to its end and
// rewinding), its date and time, the attribute word, method "-lh1-"; checksum and CRC 0. A
// source of 4 GiB or more is refused with error 24 naming `source_path`.
void make_header(std::string_view name, std::uint16_t attribute_word, MemberHeader& header,
                 Stream& source, std::string_view source_path);

// Writes the header at the current end of `archive`; returns where it was written.
std::uint64_t write_header(Stream& archive, const MemberHeader& header);

// Completes the header of the member just encoded: packed size, running CRC, checksum; when
// compression did not pay (original size <= packed), re-stores the member as "-lh0-" by
// copying `source` from its start. Rewrites the header at `header_position` (error 14 when that
// fails) and leaves `archive` at the end of the member's data.
void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   Stream& source, Stream& archive);

// 0..3 for a method of METHODS, -1 for any other identifier.
int method_index(const MemberHeader& header);

// Opens `settings.archive_path` for reading (error 5, or 25 when access is denied);
// `checked.reading_name` becomes the archive path.
Stream open_archive_read();

}  // namespace hako::archive
