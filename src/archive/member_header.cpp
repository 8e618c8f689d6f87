// member_header.cpp -- reading and checking headers of every level; making and finishing
// level-0 ones.
#include "archive/member_header.h"

#include <algorithm>
#include <utility>

#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"

namespace hako::archive {

using driver::settings;

void MemberHeader::set_method(std::string_view method) {
    std::copy_n(method.begin(), 5, bytes.begin() + 2);
}

namespace {

// The checksum of a header's `h` + 2 bytes: the sum of those from offset 2 on, modulo 256.
std::uint8_t checksum_of(std::span<const std::uint8_t> header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 2; i < header.size(); ++i) sum += header[i];
    return static_cast<std::uint8_t>(sum);
}

// The CRC-16 of a header with its two bytes at `crc_at` taken as 0, bit by bit: a parse over
// memory needs no table built first, and headers are short.
std::uint16_t header_crc_of(std::span<const std::uint8_t> bytes, std::size_t crc_at) {
    std::uint32_t crc = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        crc ^= k == crc_at || k == crc_at + 1 ? 0 : bytes[k];
        for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}
std::uint32_t le_width(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
    return width == 2 ? le16(b, at) : le32(b, at);
}

// Where the extended headers of levels 1 to 3 start and how wide their size fields are.
struct ChainStart {
    std::size_t at = 0;
    std::size_t width = 2;
    std::uint32_t first_size = 0;
};

// What the extended headers say, where they say it.
struct Extensions {
    std::optional<std::span<const std::uint8_t>> name;        // 0x01
    std::optional<std::span<const std::uint8_t>> directory;   // 0x02
    std::optional<std::size_t> crc_at;                        // 0x00: where its two bytes lie
    std::optional<std::uint8_t> attribute;                    // 0x40
    std::optional<WindowsTimes> windows_times;                // 0x41
    std::optional<std::uint64_t> packed_size, original_size;  // 0x42
    std::optional<std::uint16_t> unix_mode;                   // 0x50
    std::optional<std::uint32_t> unix_time;                   // 0x54
    std::size_t end = 0;                                      // just past the last extended header
};

// Walks the chain from `start` within `fields`; nothing for a size below its least (1 + W), one
// that runs past them, or more than MAX_EXTENSIONS headers. An extension too short for its fields
// is passed over; of two of one type the last counts.
std::optional<Extensions> read_extensions(std::span<const std::uint8_t> fields, ChainStart start) {
    Extensions ext;
    std::size_t at = start.at;
    std::uint32_t size = start.first_size;
    for (std::size_t count = 0; size != 0; ++count) {
        if (size < 1 + start.width || size > fields.size() - at || count == MAX_EXTENSIONS)
            return std::nullopt;
        const std::span<const std::uint8_t> content =
            fields.subspan(at + 1, size - 1 - start.width);
        switch (fields[at]) {
            case 0x00:
                if (content.size() >= 2) ext.crc_at = at + 1;
                break;
            case 0x01:
                ext.name = content;
                break;
            case 0x02:
                ext.directory = content;
                break;
            case 0x40:
                if (content.size() >= 2) ext.attribute = content[0];
                break;
            case 0x41:
                if (content.size() >= 24)
                    ext.windows_times =
                        WindowsTimes{le64(content, 0), le64(content, 8), le64(content, 16)};
                break;
            case 0x42:
                if (content.size() >= 16) {
                    ext.packed_size = le64(content, 0);
                    ext.original_size = le64(content, 8);
                }
                break;
            case 0x50:
                if (content.size() >= 2)
                    ext.unix_mode = static_cast<std::uint16_t>(le16(content, 0));
                break;
            case 0x54:
                if (content.size() >= 4) ext.unix_time = le32(content, 0);
                break;
            default:
                break;
        }
        at += size;
        size = le_width(fields, at - start.width, start.width);
    }
    ext.end = at;
    return ext;
}

// The path of a level 1-3 member: the directories of extension 0x02, then its name (of 0x01,
// else of the base field), with 0xFF and '/' as separators like '\'.
std::string later_path(const Extensions& ext, std::span<const std::uint8_t> base_name) {
    std::string path;
    if (ext.directory && !ext.directory->empty()) {
        path.assign(ext.directory->begin(), ext.directory->end());
        // The last directory is normally followed by its 0xFF already.
        if (ext.directory->back() != 0xFF) path += '\\';
    }
    const std::span<const std::uint8_t> name = ext.name ? *ext.name : base_name;
    path.append(name.begin(), name.end());
    for (char& c : path)
        if (c == '/' || static_cast<std::uint8_t>(c) == 0xFF) c = '\\';
    return path;
}

// A directory entry names its directory without the separator that may close it.
void drop_closing_separator(std::string& path) {
    if (const auto last = driver::sjis_find_last(path, '\\'); last && *last + 1 == path.size())
        path.pop_back();
}

}  // namespace

std::optional<UnixMoment> MemberHeader::best_moment() const {
    // A writer that has no last-write time leaves it 0.
    if (windows_times && windows_times->last_write != 0) {
        constexpr std::uint64_t TICKS = 10'000'000;         // 100 ns in a second
        constexpr std::int64_t FROM_1601 = 11'644'473'600;  // seconds to 1970
        const std::uint64_t t = windows_times->last_write;
        return UnixMoment{static_cast<std::int64_t>(t / TICKS) - FROM_1601,
                          static_cast<std::uint32_t>(t % TICKS * 100)};
    }
    if (unix_time) return UnixMoment{*unix_time, 0};
    return std::nullopt;
}

std::uint32_t MemberHeader::stamp() const {
    if (const auto moment = best_moment()) return platform::dos_stamp_at(moment->seconds).value();
    return std::uint32_t{date()} << 16 | time();
}

std::uint8_t header_checksum(const MemberHeader& header) {
    return checksum_of(std::span(header.bytes).first(header.total_size()));
}

std::optional<std::size_t> header_extent(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] == 0) return std::nullopt;
    if (bytes.size() < HEADER_PREFIX) return HEADER_PREFIX;
    switch (bytes[20]) {
        case 0: {
            const std::size_t h = bytes[0];
            if (h < 20) return std::nullopt;
            return h + 2;
        }
        case 1: {
            const std::size_t base = std::size_t{bytes[0]} + 2;
            if (base < 27) return std::nullopt;
            if (bytes.size() < base) return base;
            // The extended headers lie within the packed size and are read one at a time.
            const std::uint64_t packed = le32(bytes, 7);
            std::size_t at = base;
            std::uint32_t size = le16(bytes, base - 2);
            for (std::size_t count = 0; size != 0; ++count) {
                if (size < 3 || count == MAX_EXTENSIONS ||
                    at - base + size > std::min<std::uint64_t>(packed, MAX_LONG_HEADER))
                    return std::nullopt;
                at += size;
                if (bytes.size() < at) return at;
                size = le16(bytes, at - 2);
            }
            return at;
        }
        case 2: {
            const std::size_t total = le16(bytes, 0);
            if (total < 26) return std::nullopt;
            return total;
        }
        case 3: {
            if (le16(bytes, 0) != 4) return std::nullopt;
            if (bytes.size() < 32) return 32;
            const std::size_t total = le32(bytes, 24);
            if (total < 32 || total > MAX_LONG_HEADER) return std::nullopt;
            return total;
        }
        default:
            return std::nullopt;
    }
}

std::optional<HeaderRead> parse_header(std::span<const std::uint8_t> bytes, MemberHeader& header) {
    const auto extent = header_extent(bytes);
    if (!extent || *extent > bytes.size()) return std::nullopt;
    const std::span<const std::uint8_t> fields = bytes.first(*extent);
    const std::uint8_t level = fields[20];

    MemberHeader parsed;
    parsed.level = level;
    parsed.original_size = le32(fields, 11);
    std::uint64_t packed = le32(fields, 7);
    HeaderRead read;
    std::optional<Extensions> ext;
    if (level == 0) {
        const std::size_t h = fields[0];
        const std::size_t n = fields[21];
        if (checksum_of(fields) != fields[1]) return std::nullopt;
        // A name that does not fit its header would reach beyond it; one stray byte after the
        // name is no form of the header. A name with its CRC fills the size byte at 233 bytes;
        // the older form without a CRC makes no room for a longer one.
        if (n > h - 20 || h - n == 21 || n > MAX_LEVEL0_NAME) return std::nullopt;
        parsed.attribute = fields[19];
        parsed.has_crc = h - n >= 22;
        if (parsed.has_crc) parsed.crc = static_cast<std::uint16_t>(le16(fields, 22 + n));
        // Unix writers put 'U', a version byte, the time and the mode in the extension area.
        const std::span<const std::uint8_t> area = fields.subspan(std::min(24 + n, fields.size()));
        if (area.size() >= 6 && area[0] == 'U') {
            parsed.unix_time = le32(area, 2);
            if (area.size() >= 8) parsed.unix_mode = static_cast<std::uint16_t>(le16(area, 6));
        }
        const char* name = reinterpret_cast<const char*>(fields.data() + 22);
        read.stored_name.assign(name, std::find(name, name + n, '\0'));
    } else if (level == 1) {
        const std::size_t h = fields[0];
        const std::size_t n = fields[21];
        if (checksum_of(fields.first(h + 2)) != fields[1] || h < 25 + n) return std::nullopt;
        parsed.attribute = fields[19];
        parsed.crc = static_cast<std::uint16_t>(le16(fields, 22 + n));
        parsed.os = fields[24 + n];
        ext = read_extensions(fields, {h + 2, 2, le16(fields, h)});
        if (!ext || ext->end != fields.size()) return std::nullopt;
        read.stored_name = later_path(*ext, fields.subspan(22, n));
    } else {
        const ChainStart start =
            level == 2 ? ChainStart{26, 2, le16(fields, 24)} : ChainStart{32, 4, le32(fields, 28)};
        parsed.has_dos_attribute = false;
        parsed.unix_time = le32(fields, 15);
        parsed.crc = static_cast<std::uint16_t>(le16(fields, 21));
        parsed.os = fields[23];
        ext = read_extensions(fields, start);
        if (!ext) return std::nullopt;
        // The header's own CRC covers all its bytes, its own two taken as zero.
        if (ext->crc_at && header_crc_of(fields, *ext->crc_at) != le16(fields, *ext->crc_at))
            return std::nullopt;
        read.stored_name = later_path(*ext, {});
    }
    if (ext) {
        if (ext->attribute) {
            parsed.attribute = *ext->attribute;
            parsed.has_dos_attribute = true;
        }
        parsed.windows_times = ext->windows_times;
        parsed.unix_mode = ext->unix_mode;
        if (ext->unix_time) parsed.unix_time = ext->unix_time;
        if (ext->packed_size) {
            // Sizes of 4 GiB or more cannot be followed here: nothing behind them is found.
            if (*ext->packed_size > UINT32_MAX || *ext->original_size > UINT32_MAX)
                return std::nullopt;
            packed = *ext->packed_size;
            parsed.original_size = static_cast<std::uint32_t>(*ext->original_size);
        }
        // Level 1's packed size holds its extended headers too.
        if (level == 1) {
            const std::size_t chain = fields.size() - (std::size_t{fields[0]} + 2);
            if (chain > packed) return std::nullopt;
            packed -= chain;
        }
    }
    parsed.data_size = static_cast<std::uint32_t>(packed);
    if (std::string_view(reinterpret_cast<const char*>(fields.data() + 2), 5) ==
        METHODS[METHOD_LHD]) {
        drop_closing_separator(read.stored_name);
        if (!parsed.has_dos_attribute) parsed.attribute = platform::ATTR_DIRECTORY;
    }

    parsed.bytes = std::move(header.bytes);
    parsed.bytes.assign(fields.begin(), fields.end());
    header = std::move(parsed);
    read.bare_name = read.stored_name.substr(driver::name_part_start(read.stored_name));
    read.data_start = fields.size();
    return read;
}

std::optional<HeaderRead> read_header_from(const ByteReader& next, MemberHeader& header) {
    std::vector<std::uint8_t> buffer(HEADER_PREFIX);
    std::size_t have = next(buffer);
    for (;;) {
        const auto extent = header_extent(std::span(buffer).first(have));
        if (!extent) return std::nullopt;
        if (*extent <= have) break;
        // The file ended within the header.
        if (have < buffer.size()) return std::nullopt;
        // What is held grows with what the file gives, never by a size field alone.
        buffer.resize(std::min(*extent, have + (std::size_t{64} << 10)));
        have += next(std::span(buffer).subspan(have));
    }
    return parse_header(std::span(buffer).first(have), header);
}

std::optional<HeaderRead> read_header(Stream& archive, MemberHeader& header) {
    // The first byte of each step comes through the stream's buffer, which then holds the rest
    // of a short header: a read straight from the file per header would cost a call each.
    auto read = read_header_from(
        [&](std::span<std::uint8_t> into) -> std::size_t {
            if (into.empty()) return 0;
            const int first = archive.get_byte();
            if (first < 0) return 0;
            into[0] = static_cast<std::uint8_t>(first);
            return 1 + archive.read(into.subspan(1));
        },
        header);
    if (read) {
        const auto position = archive.tell();
        read->data_start = position ? *position : 0;
    }
    return read;
}

void make_header(std::string_view name, std::uint16_t attribute_word, MemberHeader& header,
                 Stream& source, std::string_view source_path) {
    if (name.size() > MAX_NAME_LENGTH) driver::fatal_error(driver::ERR_PATH_TOO_LONG, name);
    auto size = source.length();
    if (!size) driver::fatal_error(driver::ERR_READ, source_path);
    // The size fields hold 32 bits; a larger file would be stored with a wrong size.
    if (*size > UINT32_MAX) driver::fatal_error(driver::ERR_TOO_LARGE, source_path);
    if (!source.seek(0)) driver::fatal_error(driver::ERR_READ, source_path);
    const platform::DosStamp stamp = source.file().get_stamp().value_or(platform::DosStamp{});
    make_header(name, attribute_word, static_cast<std::uint32_t>(*size), stamp, header);
}

void make_header(std::string_view name, std::uint16_t attribute_word, std::uint32_t size,
                 platform::DosStamp stamp, MemberHeader& header) {
    if (name.size() > MAX_NAME_LENGTH) driver::fatal_error(driver::ERR_PATH_TOO_LONG, name);
    header = MemberHeader{};
    header.bytes.assign(name.size() + 24, 0);
    header.attribute = static_cast<std::uint8_t>(attribute_word);
    const auto n = static_cast<std::uint8_t>(name.size());
    header.bytes[21] = n;
    std::copy(name.begin(), name.end(), header.bytes.begin() + 22);
    header.bytes[0] = static_cast<std::uint8_t>(n + 22);
    header.set_original_size(size);
    header.set_packed_size(0);
    header.put16(15, stamp.time);
    header.put16(17, stamp.date);
    header.put16(19, attribute_word);
    header.set_method(METHODS[METHOD_LH1]);
}

std::uint64_t write_header(Stream& archive, const MemberHeader& header) {
    auto position = archive.tell();
    if (!position) driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
    archive.write(std::span(header.bytes.data(), header.total_size()));
    return *position;
}

namespace {

// Where the finished header was put: a member stored after all has its coding dropped and the
// archive left just past its header for the copy, in the buffer or on disk.
enum class Placed { coded, stored_in_buffer, stored_on_disk };

Placed place_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                    Stream& archive) {
    header.set_packed_size(packed_count);
    header.set_crc(checked.running_crc);
    const bool restore = header.original_size <= packed_count;
    if (restore) {
        header.set_method(METHODS[METHOD_LH0]);
        header.set_packed_size(header.original_size);
    }
    header.bytes[1] = header_checksum(header);

    const std::span<const std::uint8_t> bytes(header.bytes.data(), header.total_size());
    // A short member still has its header in the buffer: it is put right there (and a member
    // stored after all drops its coding there), without a seek back and forth.
    if (archive.overwrite_buffered(header_position, bytes) &&
        (!restore || archive.cut_buffered(header_position + bytes.size())))
        return restore ? Placed::stored_in_buffer : Placed::coded;
    const std::optional<std::uint64_t> end = archive.tell();
    // A header left as its placeholder would spoil the archive: a failed rewrite is error 14.
    if (!end || !archive.seek(header_position))
        driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
    archive.write(bytes);
    archive.flush();
    if (restore) return Placed::stored_on_disk;
    if (!archive.seek(*end)) driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
    return Placed::coded;
}

}  // namespace

void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   Stream& source, Stream& archive) {
    if (place_header(header, header_position, packed_count, archive) == Placed::coded) return;
    if (!source.seek(0)) driver::fatal_error(driver::ERR_READ, checked.reading_name);
    checked.copy_crc_mode = false;
    checked.copy_crc_only = true;
    stored_copy(source, archive, header.original_size);
    checked.copy_crc_only = false;
    // The bytes are read a second time: a file changed in between would be stored damaged.
    if (checked.running_crc != header.crc)
        driver::fatal_error(driver::ERR_READ, checked.reading_name);
}

void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   std::span<const std::uint8_t> original, Stream& archive) {
    const Placed placed = place_header(header, header_position, packed_count, archive);
    if (placed == Placed::coded) return;
    archive.write(original);
    // The coding written out before lies past the stored bytes: the file is cut after them.
    if (placed == Placed::stored_on_disk) {
        archive.flush();
        if (!archive.file().truncate_here())
            driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
    }
}

int method_index(const MemberHeader& header) {
    for (int i = static_cast<int>(METHODS.size()) - 1; i >= 0; --i)
        if (header.method() == METHODS[static_cast<std::size_t>(i)]) return i;
    return -1;
}

Stream open_archive_read() {
    checked.reading_name = settings.archive_path;
    return Stream(
        driver::open_or_fail(settings.archive_path, platform::OpenMode::read, driver::ERR_ARCHIVE));
}

}  // namespace hako::archive
