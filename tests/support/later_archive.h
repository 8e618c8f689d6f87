// later_archive.h -- members with headers of levels 0 to 3 and their extended headers, written
// byte by byte for the tests, independent of hako's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hako::test {

using LaterBytes = std::vector<std::uint8_t>;

// One extended header: its type and content (the size fields are the writer's).
struct Extension {
    std::uint8_t type = 0;
    LaterBytes content;
};

struct LaterMember {
    int level = 2;
    std::string method = "-lh0-";
    // The base header's name field (levels 0 and 1); levels 2 and 3 have none.
    std::string base_name;
    // Extension 0x01 and 0x02 (0xFF after each directory), when given.
    std::optional<std::string> file_name;
    std::optional<std::string> directory;
    LaterBytes data;  // the member's data as they follow the header
    std::uint32_t original_size = 0;
    std::uint16_t crc = 0;
    std::uint16_t dos_time = 0;  // levels 0 and 1
    std::uint16_t dos_date = 0;
    std::uint32_t unix_time = 0;    // the base field of levels 2 and 3
    std::uint8_t attribute = 0x20;  // the base field (levels 2 and 3: the reserved byte)
    std::uint8_t os = 'U';
    // Extended headers after those of the name, in order (levels 1 to 3); level 0's extension
    // area after its CRC.
    std::vector<Extension> extensions;
    LaterBytes level0_area;
    bool header_crc = true;  // levels 2 and 3: extension 0x00 first
};

// A member holding `content` stored ("-lh0-" unless `method` says otherwise), its CRC and
// original size set; a name with '\' goes into extensions 0x02 and 0x01 at levels 1 to 3 and
// into the base field at level 0.
LaterMember later_member(int level, const std::string& path, const std::string& content,
                         const std::string& method = "-lh0-");

Extension windows_times_extension(std::uint64_t creation, std::uint64_t last_write,
                                  std::uint64_t last_access);
Extension unix_mode_extension(std::uint16_t mode);
Extension unix_time_extension(std::uint32_t time);
Extension attribute_extension(std::uint16_t attribute);

// The header's bytes, every size, checksum and header CRC worked out (level 1's packed size
// counts its extended headers; level 2's total gets a padding byte when its low byte is 0).
LaterBytes later_header(const LaterMember& member);
// Headers and data of all members, then the end mark when `end_mark`.
LaterBytes later_archive(const std::vector<LaterMember>& members, bool end_mark = true);
// The CRC-16 of the bytes (as the archives hold it).
std::uint16_t later_crc16(const LaterBytes& bytes);

}  // namespace hako::test
