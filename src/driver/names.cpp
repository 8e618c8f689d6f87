// names.cpp -- the Shift-JIS helpers, name patterns and member selection.
#include "driver/names.h"

#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::driver {

namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}

}  // namespace

std::string& sjis_upper(std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<std::uint8_t>(text[i]);
        if (is_lead_byte(b)) {
            ++i;  // the second byte stays as it is
        } else if (b >= 'a' && b <= 'z') {
            text[i] = static_cast<char>(b - 'a' + 'A');
        }
    }
    return text;
}

int sjis_compare(std::string_view a, std::string_view b) {
    bool second = false;
    for (std::size_t i = 0;; ++i) {
        std::uint8_t x = byte_at(a, i), y = byte_at(b, i);
        if (x != y || x == 0) {
            if (second) return int{x} - int{y};
            if (is_lead_byte(x) && !is_lead_byte(y)) return 1;
            if (is_lead_byte(y) && !is_lead_byte(x)) return -1;
            return int{x} - int{y};
        }
        second = !second && is_lead_byte(x);
    }
}

std::optional<std::size_t> sjis_find(std::string_view text, char c) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == c) return i;
        if (is_lead_byte(static_cast<std::uint8_t>(text[i]))) {
            if (i + 1 >= text.size()) return std::nullopt;
            ++i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> sjis_find_last(std::string_view text, char c) {
    std::optional<std::size_t> last;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto hit = sjis_find(text.substr(from), c);
        if (!hit) break;
        last = from + *hit;
        from = *last + 1;
    }
    return last;
}

std::size_t name_part_start(std::string_view path) {
    if (auto slash = sjis_find_last(path, '\\')) return *slash + 1;
    if (auto colon = sjis_find(path, ':')) return *colon + 1;
    return 0;
}

NamePattern make_name_pattern(std::string& path) {
    NamePattern pattern;
    std::size_t start = name_part_start(path);
    std::string_view name = std::string_view(path).substr(start);
    std::size_t i = 0;
    // Positions [from, to): the end of the text (and, in the name, a dot) pads with blanks and
    // '*' fills with '?', both without being consumed; any other byte is copied.
    auto fill = [&](int from, int to, bool dot_ends) {
        for (int k = from; k < to; ++k) {
            const char c = i < name.size() ? name[i] : '\0';
            if (c == '\0' || (dot_ends && c == '.')) {
                pattern.bytes[k] = ' ';
            } else if (c == '*') {
                pattern.bytes[k] = '?';
            } else {
                pattern.bytes[k] = c;
                ++i;
            }
        }
    };
    fill(0, 8, true);
    while (i < name.size() && name[i] != '.') ++i;
    if (i < name.size()) ++i;  // past the dot
    fill(8, 11, false);
    path.resize(start);
    return pattern;
}

std::string pattern_to_name(const NamePattern& pattern) {
    std::string name;
    for (int k = 0; k < 8; ++k)
        if (pattern.bytes[k] != ' ') name += pattern.bytes[k];
    name += '.';
    for (int k = 8; k < 11; ++k)
        if (pattern.bytes[k] != ' ') name += pattern.bytes[k];
    if (name.back() == '.') name.pop_back();
    return name;
}

bool pattern_matches(const NamePattern& wanted, const NamePattern& candidate) {
    for (std::size_t k = 0; k < wanted.bytes.size(); ++k)
        if (wanted.bytes[k] != '?' && wanted.bytes[k] != candidate.bytes[k]) return false;
    return true;
}

std::size_t cut_to_directory(std::string& path) {
    std::size_t cut = name_part_start(path);
    path.resize(cut);
    return cut;
}

void to_backslashes(std::string& text) {
    for (char& c : text)
        if (c == '/') c = '\\';
}

namespace {

// A stored name cut into its directory prefix and its pattern, as match_member compares them.
struct MemberName {
    std::string directory;
    NamePattern pattern;
};

MemberName split_member_name(std::string name) {
    MemberName member;
    member.pattern = make_name_pattern(name);
    member.directory = std::move(name);
    return member;
}

bool selects(const FileArgument& arg, const MemberName& member) {
    if ((settings.match_full_path || !arg.directory.empty()) &&
        sjis_compare(member.directory, arg.directory) != 0)
        return false;
    return pattern_matches(arg.pattern, member.pattern);
}

}  // namespace

bool match_member(std::string_view stored_name) {
    // The whole path, of any length: later headers hold names of thousands of bytes.
    std::string name(stored_name);
    const MemberName as_stored = split_member_name(name);
    // Arguments are upper-cased, so a name stored in lower or mixed case (as archives made on
    // other systems hold them) is also tried upper-cased by the same rule. Trying the stored
    // spelling first keeps every match that byte-exact comparison gives.
    std::string upper = name;
    sjis_upper(upper);
    const std::optional<MemberName> upper_cased =
        upper == name ? std::nullopt : std::optional(split_member_name(std::move(upper)));
    bool matched = false;
    for (FileArgument& arg : settings.file_args) {
        if (selects(arg, as_stored) || (upper_cased && selects(arg, *upper_cased))) {
            // The count is 16 bits; stopping at its top keeps a busy argument from reading as
            // one that matched nothing.
            if (arg.match_count != UINT16_MAX) ++arg.match_count;
            matched = true;
        }
    }
    return matched;
}

std::uint16_t get_attributes(std::string_view path) {
    return platform::get_attributes(path);
}

void set_attributes(std::string_view path, std::uint16_t attributes) {
    platform::set_attributes(path, attributes);
}

char get_switch_char() {
    return platform::get_switch_char();
}

}  // namespace hako::driver
