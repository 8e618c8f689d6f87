// listing.cpp -- the member table of L and V, with totals.
#include "commands/listing.h"

#include <algorithm>
#include <string>

#include "archive/member_header.h"
#include "commands/archive_end.h"
#include "commands/extract.h"
#include "commands/sfx_archive.h"
#include "driver/errors.h"
#include "driver/names.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::format_text;
using driver::settings;

namespace {

// Reads an archive header by header and prints one table row per selected member, then a row of
// totals. Each pass reads a header, formats its row if the name matches, and skips the packed data
// to reach the next header. Rows are built from a fixed-width template and then overwritten at
// fixed offsets, so the heading, the rules, the template and those offsets must change together.
constexpr std::string_view HEADING =
    "                     Datos generales del fichero                          \n";
constexpr std::string_view RULE =
    "--------------  --------  -------- ------ -------- -------- ---- ----- ----\n";
constexpr std::string_view TOTALS_RULE = "--------------  --------  -------- ------\n";
constexpr std::string_view NO_MEMBERS = "Ningun fichero\n";
constexpr std::size_t NAME_AREA = 12;  // columns 2..13

// The ratio field, six columns wide ("%3d.%1d%%"); wider values keep the columns in place.
std::string ratio_field(std::uint32_t r) {
    // With r = 1234 this gives "123.4%"; from 10000 on the decimal is dropped, so 12345 gives "
    // 1234%".
    if (r < 10000) return format_text("%3u.%1u%%", r / 10, r % 10);
    if (r / 10 < 100000) return format_text("%5u%%", r / 10);
    return "*****%";
}

// The member's date and time as the columns show them: its DOS stamp as it stands, or the local
// time of the Unix or Windows time that it carries.
platform::LocalTime shown_time(const archive::MemberHeader& h) {
    if (const auto moment = h.best_moment()) return platform::local_time_at(moment->seconds);
    const std::uint16_t date = h.date(), time = h.time();
    return {((date >> 9) & 0x7F) + 1980, (date >> 5) & 0x0F, date & 0x1F,
            (time >> 11) & 0x1F,         (time >> 5) & 0x3F, (time & 0x1F) * 2};
}

std::string member_line(const archive::MemberHeader& h, const archive::HeaderRead& read) {
    const platform::LocalTime t = shown_time(h);
    std::string line = format_text(
        "              %10u%10u %s %2d-%02d-%02d %2d:%02d:%02d ---w       %04X\n", h.original_size,
        h.data_size, ratio_field(ratio_per_mille(h.data_size, h.original_size)).c_str(),
        t.year % 100, t.month, t.day, t.hour, t.minute, t.second, h.crc);
    // A method field is five bytes of the header like any others: shown as names are, a control
    // byte in it reaches no terminal (a wider field moves only the CRC behind it).
    line.replace(65, 5, driver::visible(h.method()));
    constexpr std::string_view LETTERS = "ohs--a";
    // As the file would be restored: a member that carries only a Unix mode shows its owner's
    // write bit.
    const std::uint16_t attribute = restored_attributes(h);
    for (int k = 0; k < 6; ++k) {
        if (!(attribute & (1 << k))) continue;
        line[static_cast<std::size_t>(k < 3 ? 63 - k : 60)] = LETTERS[static_cast<std::size_t>(k)];
    }
    if (!h.has_crc) line.replace(line.size() - 5, 4, "****");

    std::string prefix;
    if (settings.keep_paths) {
        prefix = driver::visible(read.stored_name) + "\n";
        return prefix + line;
    }
    // A name part too long for the name area stands on its own line, so no byte of it is lost.
    const std::string bare = driver::visible(read.bare_name);
    if (bare.size() > NAME_AREA) {
        prefix = bare + "\n";
    } else {
        std::copy(bare.begin(), bare.end(), line.begin() + 2);
    }
    if (read.bare_name.size() != read.stored_name.size()) line[0] = '+';
    return prefix + line;
}

}  // namespace

std::uint32_t ratio_per_mille(std::uint32_t a, std::uint32_t b) {
    if (b == 0) return 0;
    const std::uint32_t original_a = a, original_b = b;
    int k = 0;
    // Multiplies by 1000 in 32 bits: a takes each factor of ten while it cannot overflow, and b is
    // divided by the rest. For 500 of 1000, a becomes 500000 and the result is 500, or 50.0%.
    while (k < 3 && a < 0x19999999u) {
        a *= 10;
        ++k;
    }
    while (k < 3) {
        b /= 10;
        ++k;
    }
    if (b == 0) {
        // The divisor lost all its digits: take the exact ratio instead of dividing by zero.
        std::uint64_t exact = (std::uint64_t{original_a} * 1000 + original_b / 2) / original_b;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(exact, UINT32_MAX));
    }
    // The sum is taken in 64 bits: with a near 2^32 it would wrap and give a ratio near 0.
    return static_cast<std::uint32_t>((std::uint64_t{a} + (b >> 1)) / b);
}

void list_archive() {
    archive::Stream stream = archive::open_archive_read();
    driver::open_streams.archive = &stream.file();
    seek_archive_data(stream);
    driver::out(format_text("Listado del archivo: '%s'\n\n",
                            driver::visible(settings.archive_path).c_str()));
    driver::out(HEADING);
    driver::out(RULE);

    std::uint32_t count = 0, original_sum = 0, packed_sum = 0;
    archive::MemberHeader header;
    std::uint64_t next_header = 0;
    while (auto read = archive::read_header(stream, header)) {
        next_header = read->data_start + header.data_size;
        if (driver::match_member(read->stored_name)) {
            driver::out(member_line(header, *read));
            ++count;
            original_sum += header.original_size;
            packed_sum += header.data_size;
        }
        if (!stream.skip(header.data_size)) break;
    }

    if (count != 0) {
        const std::uint32_t r = ratio_per_mille(packed_sum, original_sum);
        driver::out(TOTALS_RULE);
        driver::out(format_text("   %3u        %10u%10u %s\n", count, original_sum, packed_sum,
                                ratio_field(r).c_str()));
    } else {
        driver::out(NO_MEMBERS);
    }
    warn_unless_whole(stream, next_header);
    driver::open_streams.archive = nullptr;
    stream.close();
}

}  // namespace hako::commands
