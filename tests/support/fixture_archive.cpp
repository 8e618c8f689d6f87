// fixture_archive.cpp -- the test-side writer of level-0 headers and archives.
#include "support/fixture_archive.h"

namespace hako::test {

// Builds small archives in memory for tests. A FixtureMember carries the fields and data of one
// entry; stored_member fills one from plain text, using the CRC below, fixture_header turns it
// into header bytes, and fixture_archive joins headers and data. Fields are copied as given, so a
// test can set a wrong CRC, size or level on a member before it is written.
std::uint16_t fixture_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::uint16_t dos_date(int year, int month, int day) {
    // Seven bits of year, four of month, five of day: 2000-01-01 gives 20 << 9 | 1 << 5 | 1 =
    // 0x2821.
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

std::uint16_t dos_time(int hour, int minute, int second) {
    // Seconds are kept in steps of two, so 59 is stored as 29 and reads back as 58. Noon gives 12
    // << 11 = 0x6000.
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

FixtureMember stored_member(const std::string& name, const std::string& content, std::uint16_t date,
                            std::uint16_t time, const std::string& method) {
    FixtureMember m;
    m.method = method;
    m.name = name;
    m.packed.assign(content.begin(), content.end());
    m.original_size = static_cast<std::uint32_t>(content.size());
    m.date = date;
    m.time = time;
    // Another method name changes only the label: the data stays uncompressed and the CRC covers
    // it as it is.
    m.crc = fixture_crc16(m.packed);
    return m;
}

static void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

std::vector<std::uint8_t> fixture_header(const FixtureMember& m) {
    std::vector<std::uint8_t> h;
    std::size_t n = m.name.size();
    // The size byte leaves out itself and the checksum: 20 bytes of fixed fields, the name, and
    // two for the CRC. "A.TXT" with a CRC gives 27, for a header of 29 bytes.
    h.push_back(static_cast<std::uint8_t>(n + (m.with_crc ? 22 : 20)));
    h.push_back(0);
    for (int i = 0; i < 5; ++i) h.push_back(static_cast<std::uint8_t>(m.method[i]));
    std::uint32_t packed = static_cast<std::uint32_t>(m.packed.size());
    put16(h, packed & 0xFFFF);
    // The low word goes first, so 70000 (0x11170) is written as 70 11 01 00.
    put16(h, packed >> 16);
    put16(h, m.original_size & 0xFFFF);
    put16(h, m.original_size >> 16);
    put16(h, m.time);
    put16(h, m.date);
    h.push_back(m.attribute);
    h.push_back(m.level);
    h.push_back(static_cast<std::uint8_t>(n));
    h.insert(h.end(), m.name.begin(), m.name.end());
    if (m.with_crc) put16(h, m.crc);
    std::uint8_t sum = 0;
    // The sum starts after the size and checksum bytes, wraps at 256, and must come last, once
    // every other byte is in place.
    for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
    h[1] = sum;
    return h;
}

std::vector<std::uint8_t> fixture_archive(const std::vector<FixtureMember>& members,
                                          bool end_mark) {
    std::vector<std::uint8_t> out;
    for (const auto& m : members) {
        auto h = fixture_header(m);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), m.packed.begin(), m.packed.end());
    }
    if (end_mark) out.push_back(0);
    return out;
}

}  // namespace hako::test
