// later_archive.cpp -- the test-side writer of headers of every level.
#include "support/later_archive.h"

#include "support/fixture_archive.h"

namespace hako::test {

namespace {

// Low byte first: put(v, 0x1234, 2) appends 34 12. The value is 64 bits wide so that shifts stay
// in range for 8-byte fields.
void put(LaterBytes& v, std::uint64_t x, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// Overwrites a field already in the vector, in put's byte order; at + width must lie within its
// size, since nothing is appended.
void set(LaterBytes& v, std::size_t at, std::uint64_t x, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

LaterBytes bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The extended headers of the member in order, the header CRC first at levels 2 and 3.
std::vector<Extension> chain_of(const LaterMember& m) {
    std::vector<Extension> chain;
    // Two zero bytes hold the place of the header CRC, which later_header fills in once the other
    // bytes stand.
    if (m.level >= 2 && m.header_crc) chain.push_back({0x00, {0, 0}});
    if (m.file_name) chain.push_back({0x01, bytes(*m.file_name)});
    if (m.directory) chain.push_back({0x02, bytes(*m.directory)});
    chain.insert(chain.end(), m.extensions.begin(), m.extensions.end());
    return chain;
}

// The chain as it follows the first size field: each header with the size of the next.
LaterBytes chain_bytes(const std::vector<Extension>& chain, std::size_t width) {
    LaterBytes out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        out.push_back(chain[i].type);
        out.insert(out.end(), chain[i].content.begin(), chain[i].content.end());
        // A size counts the next header's type byte, its content and its closing size field, so 5
        // bytes of content at width 2 give 1 + 5 + 2 = 8. The last header writes 0, which ends the
        // chain.
        put(out, i + 1 < chain.size() ? 1 + chain[i + 1].content.size() + width : 0, width);
    }
    return out;
}

std::size_t first_size(const std::vector<Extension>& chain, std::size_t width) {
    return chain.empty() ? 0 : 1 + chain[0].content.size() + width;
}

void put_method_and_sizes(LaterBytes& h, const LaterMember& m, std::uint64_t packed) {
    // Exactly five characters are copied, so the method must hold at least five.
    h.insert(h.end(), m.method.begin(), m.method.begin() + 5);
    put(h, packed, 4);
    put(h, m.original_size, 4);
}

void put_checksum(LaterBytes& h, std::size_t end) {
    std::uint8_t sum = 0;
    // The sum leaves out the size byte and the checksum's own place, and wraps at 256.
    for (std::size_t i = 2; i < end; ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
    h[1] = sum;
}

}  // namespace

std::uint16_t later_crc16(const LaterBytes& data) {
    return fixture_crc16(data);
}

LaterMember later_member(int level, const std::string& path, const std::string& content,
                         const std::string& method) {
    LaterMember m;
    m.level = level;
    m.method = method;
    m.data = bytes(content);
    m.original_size = static_cast<std::uint32_t>(content.size());
    m.crc = fixture_crc16(m.data);
    m.dos_date = dos_date(2008, 1, 1);
    m.unix_time = 1199145600;  // 2008-01-01 00:00:00 UTC
    const std::size_t cut = path.rfind('\\');
    if (level == 0) {
        m.base_name = path;
        return m;
    }
    if (cut != std::string::npos) {
        // The path "a\b\c.txt" gives the directory "a", 0xFF, "b", 0xFF and the name "c.txt".
        // Without a backslash the directory stays unset and chain_of adds no 0x02 header.
        std::string directory = path.substr(0, cut);
        for (char& c : directory)
            if (c == '\\') c = '\xFF';
        m.directory = directory + '\xFF';
    }
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (level == 1) {
        m.base_name = name;
    } else {
        m.file_name = name;
    }
    return m;
}

Extension windows_times_extension(std::uint64_t creation, std::uint64_t last_write,
                                  std::uint64_t last_access) {
    Extension e{0x41, {}};
    put(e.content, creation, 8);
    put(e.content, last_write, 8);
    put(e.content, last_access, 8);
    return e;
}

Extension unix_mode_extension(std::uint16_t mode) {
    Extension e{0x50, {}};
    put(e.content, mode, 2);
    return e;
}

Extension unix_time_extension(std::uint32_t time) {
    Extension e{0x54, {}};
    put(e.content, time, 4);
    return e;
}

Extension attribute_extension(std::uint16_t attribute) {
    Extension e{0x40, {}};
    put(e.content, attribute, 2);
    return e;
}

LaterBytes later_header(const LaterMember& m) {
    LaterBytes h;
    const std::size_t n = m.base_name.size();
    if (m.level == 0) {
        // The fixed fields after the first two bytes take 22 bytes, CRC included. One byte holds
        // the size, so name and area may take 233 bytes together before it wraps.
        h.push_back(static_cast<std::uint8_t>(22 + n + m.level0_area.size()));
        h.push_back(0);
        put_method_and_sizes(h, m, m.data.size());
        put(h, m.dos_time, 2);
        put(h, m.dos_date, 2);
        h.push_back(m.attribute);
        h.push_back(0);
        h.push_back(static_cast<std::uint8_t>(n));
        h.insert(h.end(), m.base_name.begin(), m.base_name.end());
        put(h, m.crc, 2);
        h.insert(h.end(), m.level0_area.begin(), m.level0_area.end());
        put_checksum(h, h.size());
        return h;
    }
    const std::vector<Extension> chain = chain_of(m);
    const std::size_t width = m.level == 3 ? 4 : 2;
    const LaterBytes tail = chain_bytes(chain, width);
    if (m.level == 1) {
        // Level 0's 22 plus one byte of OS and two of first size. The extended headers are counted
        // in the packed size instead.
        h.push_back(static_cast<std::uint8_t>(25 + n));
        h.push_back(0);
        put_method_and_sizes(h, m, m.data.size() + tail.size());
        put(h, m.dos_time, 2);
        put(h, m.dos_date, 2);
        h.push_back(m.attribute);
        h.push_back(1);
        h.push_back(static_cast<std::uint8_t>(n));
        h.insert(h.end(), m.base_name.begin(), m.base_name.end());
        put(h, m.crc, 2);
        h.push_back(m.os);
        put(h, first_size(chain, width), 2);
        // Summed before the tail is appended, so the checksum covers the base header alone.
        put_checksum(h, h.size());
        h.insert(h.end(), tail.begin(), tail.end());
        return h;
    }
    put(h, m.level == 2 ? 0 : 4, 2);  // level 2: the total, set below
    put_method_and_sizes(h, m, m.data.size());
    put(h, m.unix_time, 4);
    h.push_back(m.attribute);
    h.push_back(static_cast<std::uint8_t>(m.level));
    put(h, m.crc, 2);
    h.push_back(m.os);
    if (m.level == 3) {
        // The fields before this one take 2 + 5 + 4 + 4 + 4 + 1 + 1 + 2 + 1 = 24 bytes, the offset
        // that set uses below.
        put(h, 0, 4);  // the total, set below
        put(h, first_size(chain, width), 4);
    } else {
        put(h, first_size(chain, width), 2);
    }
    h.insert(h.end(), tail.begin(), tail.end());
    // A total whose low byte is 0 would read as the end mark.
    if (m.level == 2 && (h.size() & 0xFF) == 0) h.push_back(0);
    // Padding has to come first so that the total counts it: 256 bytes grow to 257, stored as 01
    // 01.
    if (m.level == 2) {
        set(h, 0, h.size(), 2);
    } else {
        set(h, 24, h.size(), 4);
    }
    if (m.level >= 2 && m.header_crc) {
        // The CRC header leads the chain, so its content follows the first size field and a type
        // byte: 24 + 2 + 1 = 27 at level 2, 28 + 4 + 1 = 33 at level 3. The CRC is taken with
        // these two bytes still zero and the total in place; changing h afterwards would make it
        // wrong.
        const std::size_t at = m.level == 2 ? 27 : 33;
        set(h, at, fixture_crc16(h), 2);
    }
    return h;
}

LaterBytes later_archive(const std::vector<LaterMember>& members, bool end_mark) {
    LaterBytes out;
    for (const LaterMember& m : members) {
        const LaterBytes h = later_header(m);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    // The mark stands where the first byte of another header would be.
    if (end_mark) out.push_back(0);
    return out;
}

}  // namespace hako::test
