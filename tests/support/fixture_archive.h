// fixture_archive.h -- level-0 archives written byte by byte, independent of hako's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hako::test {

// CRC-16 with the reflected constant 0xA001 and initial value 0, computed bit by bit.
std::uint16_t fixture_crc16(std::span<const std::uint8_t> bytes);

struct FixtureMember {
    std::string method = "-lh0-";      // five characters as stored
    std::string name;                  // stored name, '\' between directories
    std::vector<std::uint8_t> packed;  // the data bytes as they follow the header
    std::uint32_t original_size = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint8_t attribute = 0x20;
    std::uint8_t level = 0;
    bool with_crc = true;  // h - n = 22; without it h - n = 20
    std::uint16_t crc = 0;
};

// A stored ("-lh0-" or `method`) member holding `content`, with its CRC.
FixtureMember stored_member(const std::string& name, const std::string& content,
                            std::uint16_t date = 0x2821, std::uint16_t time = 0x6000,
                            const std::string& method = "-lh0-");

// DOS date and time words.
std::uint16_t dos_date(int year, int month, int day);
std::uint16_t dos_time(int hour, int minute, int second);

// The header's bytes (size byte, checksum, fields, name, CRC when present).
std::vector<std::uint8_t> fixture_header(const FixtureMember& member);
// Headers and data of all members, then the end mark when `end_mark`.
std::vector<std::uint8_t> fixture_archive(const std::vector<FixtureMember>& members,
                                          bool end_mark = true);

}  // namespace hako::test
