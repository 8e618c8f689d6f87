// names.h -- Shift-JIS aware text helpers, 8.3 name patterns and member selection.
//
// Texts are byte strings (std::string, no embedded zero). A byte in 0x80..0x9F or 0xE0..0xFD
// starts a two-byte character whose second byte is never taken for a backslash, a colon, a dot
// or a letter to upper-case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hako::driver {

constexpr bool is_lead_byte(std::uint8_t b) {
    return (b >= 0x80 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFD);
}

// Upper-cases ASCII letters in place, leaving second bytes alone; returns the text.
std::string& sjis_upper(std::string& text);
// Negative, zero or positive; a double-byte character orders after every single-byte one.
int sjis_compare(std::string_view a, std::string_view b);
// Position of the first (last) occurrence of `c` at a character start, or nothing.
std::optional<std::size_t> sjis_find(std::string_view text, char c);
std::optional<std::size_t> sjis_find_last(std::string_view text, char c);

// 8 name bytes and 3 extension bytes, blank-padded, '?' as the wildcard.
struct NamePattern {
    std::array<char, 11> bytes{};
    std::string_view view() const { return {bytes.data(), bytes.size()}; }
    bool operator==(const NamePattern&) const = default;
};

// Builds the pattern of the path's name part and cuts the path to its directory prefix.
NamePattern make_name_pattern(std::string& path);
// The display name: name bytes without blanks, a dot, extension bytes without blanks; a
// trailing dot is dropped.
std::string pattern_to_name(const NamePattern& pattern);
// Whether every position matches: equal bytes, or '?' in `wanted`.
bool pattern_matches(const NamePattern& wanted, const NamePattern& candidate);
// Cuts the path right after its last '\' (else its first ':'); empties it when it has neither.
// Returns the position of the cut, where a name can be appended.
std::size_t cut_to_directory(std::string& path);
// Where the name part of a path starts: after its last '\', else after its first ':', else 0.
std::size_t name_part_start(std::string_view path);
// Every '/' becomes '\'.
void to_backslashes(std::string& text);

// Whether any file argument selects the stored name; raises the match count of every argument
// that does. The name is tried as stored and upper-cased as `sjis_upper` does it, so that the
// upper-cased arguments select names stored in lower or mixed case; the name is not changed.
bool match_member(std::string_view stored_name);

// The attribute word, or 0x8000 when the file cannot be queried.
std::uint16_t get_attributes(std::string_view path);
void set_attributes(std::string_view path, std::uint16_t attributes);
char get_switch_char();

}  // namespace hako::driver
