// member_header.cpp -- reading, checking, making and finishing level-0 headers.
#include "archive/member_header.h"

#include <algorithm>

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

}  // namespace

std::uint8_t header_checksum(const MemberHeader& header) {
    return checksum_of(std::span(header.bytes).first(header.total_size()));
}

std::optional<HeaderRead> parse_header(std::span<const std::uint8_t> bytes, MemberHeader& header) {
    // No size byte at all reads as 255, as at the end of a file.
    const std::size_t h = bytes.empty() ? 255 : bytes[0];
    if (h == 0 || h > MAX_HEADER_SIZE || bytes.size() < h + 2) return std::nullopt;
    const std::span<const std::uint8_t> fields = bytes.first(h + 2);
    if (checksum_of(fields) != fields[1]) return std::nullopt;
    // A header too short for its fixed fields, or a name that does not fit its header, would
    // reach beyond the record: the walk ends here.
    if (h < 20 || fields[21] > h - 20) return std::nullopt;

    header.bytes.fill(0);
    std::copy(fields.begin(), fields.end(), header.bytes.begin());
    HeaderRead read;
    const char* name = reinterpret_cast<const char*>(header.bytes.data() + 22);
    read.stored_name.assign(name, std::find(name, name + header.name_length(), '\0'));
    read.bare_name = read.stored_name.substr(driver::name_part_start(read.stored_name));
    read.data_start = fields.size();
    return read;
}

std::optional<HeaderRead> read_header(Stream& archive, MemberHeader& header) {
    std::array<std::uint8_t, MAX_HEADER_SIZE + 2> buffer{};
    std::size_t length = 0;
    const int first = archive.get_byte();
    if (first >= 0) {
        buffer[length++] = static_cast<std::uint8_t>(first);
        // The rest that the size byte claims; a size that ends the walk reads nothing more.
        if (first != 0 && first <= static_cast<int>(MAX_HEADER_SIZE))
            length +=
                archive.read(std::span(buffer.data() + 1, static_cast<std::size_t>(first) + 1));
    }
    auto read = parse_header(std::span(buffer.data(), length), header);
    if (read) {
        const auto position = archive.tell();
        read->data_start = position ? *position : 0;
    }
    return read;
}

void make_header(std::string_view name, std::uint16_t attribute_word, MemberHeader& header,
                 Stream& source, std::string_view source_path) {
    header.bytes.fill(0);
    if (name.size() > MAX_NAME_LENGTH) driver::fatal_error(driver::ERR_PATH_TOO_LONG, name);
    const auto n = static_cast<std::uint8_t>(name.size());
    header.bytes[21] = n;
    std::copy(name.begin(), name.end(), header.bytes.begin() + 22);
    header.bytes[0] = static_cast<std::uint8_t>(n + 22);
    auto size = source.length();
    if (!size) driver::fatal_error(driver::ERR_READ, source_path);
    // The size fields hold 32 bits; a larger file would be stored with a wrong size.
    if (*size > UINT32_MAX) driver::fatal_error(driver::ERR_TOO_LARGE, source_path);
    header.set_original_size(static_cast<std::uint32_t>(*size));
    header.set_packed_size(0);
    if (!source.seek(0)) driver::fatal_error(driver::ERR_READ, source_path);
    platform::DosStamp stamp = source.file().get_stamp().value_or(platform::DosStamp{});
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

void finish_header(MemberHeader& header, std::uint64_t header_position, std::uint32_t packed_count,
                   Stream& source, Stream& archive) {
    header.set_packed_size(packed_count);
    header.set_crc(checked.running_crc);
    const bool restore = header.original_size() <= packed_count;
    if (restore) {
        header.set_method(METHODS[METHOD_LH0]);
        header.set_packed_size(header.original_size());
    }
    header.bytes[1] = header_checksum(header);

    const std::span<const std::uint8_t> bytes(header.bytes.data(), header.total_size());
    // A short member still has its header in the buffer: it is put right there (and a member
    // stored after all drops its coding there), without a seek back and forth.
    const bool in_buffer = archive.overwrite_buffered(header_position, bytes) &&
                           (!restore || archive.cut_buffered(header_position + bytes.size()));
    std::optional<std::uint64_t> end;
    if (!in_buffer) {
        end = archive.tell();
        // A header left as its placeholder would spoil the archive: a failed rewrite is error 14.
        if (!end || !archive.seek(header_position))
            driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
        archive.write(bytes);
        archive.flush();
    }
    if (restore) {
        if (!source.seek(0)) driver::fatal_error(driver::ERR_READ, checked.reading_name);
        checked.copy_crc_mode = false;
        checked.copy_crc_only = true;
        stored_copy(source, archive, header.original_size());
        checked.copy_crc_only = false;
        // The bytes are read a second time: a file changed in between would be stored damaged.
        if (checked.running_crc != header.crc())
            driver::fatal_error(driver::ERR_READ, checked.reading_name);
    } else if (!in_buffer && !archive.seek(*end)) {
        driver::fatal_error(driver::ERR_WRITE, checked.writing_name);
    }
}

int method_index(const MemberHeader& header) {
    for (int i = 3; i >= 0; --i)
        if (header.method() == METHODS[static_cast<std::size_t>(i)]) return i;
    return -1;
}

Stream open_archive_read() {
    checked.reading_name = settings.archive_path;
    return Stream(
        driver::open_or_fail(settings.archive_path, platform::OpenMode::read, driver::ERR_ARCHIVE));
}

}  // namespace hako::archive
