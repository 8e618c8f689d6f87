// member_header.h -- member headers of every level: reading and checking them, and making,
// writing and finishing the level-0 headers that hako writes.
// doc/format.md, sections 1 and 5, describes the levels and where a walk stops.
//
// Level 0 (little-endian): 0 size h (bytes after offset 1), 1 checksum of offsets 2..h+1,
// 2 method (5 chars), 7 packed size, 11 original size, 15 time, 17 date, 19 attribute,
// 20 level, 21 name length n, 22 name, 22+n CRC-16 (present when h - n >= 22), then an
// extension area. Levels 1 to 3 keep the method, the sizes and the level byte at those offsets
// and add a chain of extended headers; the level byte at offset 20 tells them apart.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/streams.h"

namespace hako::archive {

inline constexpr std::size_t MAX_NAME_LENGTH = 76;  // the longest name hako stores
// The longest level-0 name read: what the size byte leaves beside the fixed fields and the CRC.
// Later writers fill it; hako itself writes no more than MAX_NAME_LENGTH.
inline constexpr std::size_t MAX_LEVEL0_NAME = 233;
// The most header bytes taken for one member (a level-1 base header with its extended headers,
// a level-3 header): their size fields would allow gigabytes that no header needs.
inline constexpr std::size_t MAX_LONG_HEADER = 1u << 20;
// The most extended headers one member may have: a level-1 chain is looked at anew as each of
// its headers is read, and no writer needs more than a handful.
inline constexpr std::size_t MAX_EXTENSIONS = 4096;
// Offsets 0..21 lie within every header that can be sound, at any level.
inline constexpr std::size_t HEADER_PREFIX = 22;

inline constexpr std::array<std::string_view, 9> METHODS = {
    "-lz4-", "-lz5-", "-lh0-", "-lh1-", "-lhd-", "-lh4-", "-lh5-", "-lh6-", "-lh7-"};
inline constexpr int METHOD_LZ4 = 0;
inline constexpr int METHOD_LZ5 = 1;
inline constexpr int METHOD_LH0 = 2;
inline constexpr int METHOD_LH1 = 3;
inline constexpr int METHOD_LHD = 4;  // a directory entry: no data
inline constexpr int METHOD_LH4 = 5;
inline constexpr int METHOD_LH5 = 6;
inline constexpr int METHOD_LH6 = 7;
inline constexpr int METHOD_LH7 = 8;

// The three Windows times, each in 100 ns since 1601-01-01 UTC.
struct WindowsTimes {
    std::uint64_t creation = 0;
    std::uint64_t last_write = 0;
    std::uint64_t last_access = 0;
};

// A moment in seconds since 1970-01-01 UTC, to the nanosecond.
struct UnixMoment {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// One member's header: its bytes exactly as they lie in the archive, and what they say.
// parse_header fills every field; make_header and finish_header keep a level-0 header's fields
// in step with its bytes.
struct MemberHeader {
    // Level 0: the h + 2 bytes; level 1: the base header and its extended headers; levels 2
    // and 3: all of the header's total size. The member's data follow them.
    std::vector<std::uint8_t> bytes;
    std::uint8_t level = 0;
    std::uint8_t os = 0;  // the system that wrote it (levels 1-3), 0 at level 0
    // The MS-DOS attribute: the base field at levels 0 and 1, extension 0x40 at any level.
    std::uint8_t attribute = 0x20;
    bool has_dos_attribute = true;
    bool has_crc = true;
    std::uint16_t crc = 0;
    std::uint32_t original_size = 0;
    std::uint32_t data_size = 0;                // data bytes after `bytes`
    std::optional<std::uint32_t> unix_time;     // levels 2, 3; extension 0x54; level 0's 'U' area
    std::optional<WindowsTimes> windows_times;  // extension 0x41
    std::optional<std::uint16_t> unix_mode;     // extension 0x50, level 0's 'U' area

    std::uint8_t size() const { return bytes[0]; }
    std::size_t total_size() const { return bytes.size(); }
    std::string_view method() const { return {reinterpret_cast<const char*>(&bytes[2]), 5}; }
    // The level-0 fields as they lie at their offsets.
    std::uint16_t time() const { return get16(15); }
    std::uint16_t date() const { return get16(17); }
    std::uint8_t name_length() const { return bytes[21]; }
    // The attribute byte and the level byte as one value, as handed to the file system.
    std::uint16_t attribute_word() const {
        return level == 0 ? get16(19) : std::uint16_t{attribute};
    }
    // The best time the header gives: the Windows last-write time, else the Unix time, else
    // nothing (the DOS stamp is all there is).
    std::optional<UnixMoment> best_moment() const;
    // The member's date and time as a DOS stamp in local time (date high, time low), from the
    // best time it gives: what its files are compared with.
    std::uint32_t stamp() const;

    void set_method(std::string_view method);
    void set_packed_size(std::uint32_t v) {
        put32(7, v);
        data_size = v;
    }
    void set_original_size(std::uint32_t v) {
        put32(11, v);
        original_size = v;
    }
    void set_crc(std::uint16_t value) {
        if (!has_crc) return;
        put16(22 + std::size_t{name_length()}, value);
        crc = value;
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
    // The whole path, '\' between directories. Level 0: the stored name up to its first zero
    // byte, as stored. Levels 1-3: the directories of extension 0x02 and the name of extension
    // 0x01 (else of the base field), every 0xFF and '/' made a '\', every other byte kept (a zero
    // byte too, which extraction refuses). At any level, a directory entry's without its
    // closing '\'.
    std::string stored_name;
    std::string bare_name;  // after the last '\', else after the first ':', else all of it
    // Where the member's first data byte lies: the header's length from parse_header, the
    // archive offset from read_header.
    std::uint64_t data_start = 0;
};

// How many bytes from its first one the header at the start of `bytes` takes, as far as they
// show it: its whole length once they hold it all, a greater count while more are needed (the
// next step of a level-1 chain). Nothing when they show no header that parse_header could
// take: the end mark, no bytes at all, a size that cannot be, an unknown level, a header longer
// than MAX_LONG_HEADER, more than MAX_EXTENSIONS extended headers. Call it again with at least the
// count it gave.
std::optional<std::size_t> header_extent(std::span<const std::uint8_t> bytes);

// Checks the header at the start of `bytes` (levels 0 to 3, every check of the format's sizes,
// checksum, header CRC and extended headers) and copies it into `header`. Nothing, leaving
// `header` as it was, where header_extent gives nothing or more than `bytes` holds, or any check
// fails. Bytes after the header are never looked at.
std::optional<HeaderRead> parse_header(std::span<const std::uint8_t> bytes, MemberHeader& header);

// Gives the bytes that follow those given before into the span; fewer than it holds only at the
// end of the file (or on a failure).
using ByteReader = std::function<std::size_t(std::span<std::uint8_t>)>;

// Reads the header that `next` gives and parses it, as read_header does from a stream; its
// data_start is the header's length. What is held grows only with what the file gives.
std::optional<HeaderRead> read_header_from(const ByteReader& next, MemberHeader& header);

// Reads the next header from `archive` and parses it; nothing where parse_header gives nothing.
// What is held grows only with what the file gives. The stream then stands at the member's
// first data byte.
std::optional<HeaderRead> read_header(Stream& archive, MemberHeader& header);

std::uint8_t header_checksum(const MemberHeader& header);

// Fills the header for the file open as `source`: the name, its size (seeking to its end and
// rewinding), its date and time, the attribute word, method "-lh1-"; checksum and CRC 0. A
// source of 4 GiB or more is refused with error 24 naming `source_path`.
void make_header(std::string_view name, std::uint16_t attribute_word, MemberHeader& header,
                 Stream& source, std::string_view source_path);
// The same for a file of `size` bytes (below 4 GiB) whose stamp was seen elsewhere.
void make_header(std::string_view name, std::uint16_t attribute_word, std::uint32_t size,
                 platform::DosStamp stamp, MemberHeader& header);

// Writes the header at the current end of `archive`; returns where it was written.
std::uint64_t write_header(Stream& archive, const MemberHeader& header);

// Completes the header of the member just encoded: packed size, running CRC, checksum; when
// compression did not pay (original size <= packed), re-stores the member as "-lh0-" by
// copying `source` from its start. Rewrites the header at `header_position` (error 14 when that
// fails) and leaves `archive` at the end of the member's data.
void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   Stream& source, Stream& archive);
// The same for a source whose bytes are at hand: a member stored after all is written from them.
void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   std::span<const std::uint8_t> original, Stream& archive);

// The index in METHODS of the header's method, -1 for any other identifier.
int method_index(const MemberHeader& header);

// Opens `settings.archive_path` for reading (error 5, or 25 when access is denied);
// `checked.reading_name` becomes the archive path.
Stream open_archive_read();

}  // namespace hako::archive
