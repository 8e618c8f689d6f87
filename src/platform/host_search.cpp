// host_search.cpp -- the DOS directory search: 8.3 wildcard match, attribute mask, upper-cased
// names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform {

namespace {

using NameKey = std::array<char, 11>;

// The 11 positions of a name as DOS compares them: 8 of the name, 3 of the extension, blank
// padded; '*' fills the rest of its part with '?'. A long name keeps its first 8 and 3.
NameKey name_key(std::string_view name) {
    NameKey key{};
    std::size_t i = 0;
    for (std::size_t position = 0; position < 8; ++position) {
        if (i >= name.size() || name[i] == '.') {
            key[position] = ' ';
        } else if (name[i] == '*') {
            key[position] = '?';
        } else {
            key[position] = name[i++];
        }
    }
    while (i < name.size() && name[i] != '.') ++i;
    if (i < name.size()) ++i;
    for (std::size_t position = 8; position < 11; ++position) {
        if (i >= name.size()) {
            key[position] = ' ';
        } else if (name[i] == '*') {
            key[position] = '?';
        } else {
            key[position] = name[i++];
        }
    }
    return key;
}

bool key_matches(const NameKey& pattern, const NameKey& name) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    }
    return true;
}

// Where the name part of a pattern starts: after its last separator, else after a drive.
std::size_t name_start(std::string_view pattern) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (host::is_lead_byte(static_cast<unsigned char>(pattern[i]))) {
            ++i;
        } else if (pattern[i] == '\\' || pattern[i] == '/') {
            start = i + 1;
        }
    }
    if (start == 0 && pattern.size() >= 2 && pattern[1] == ':' &&
        !host::is_lead_byte(static_cast<unsigned char>(pattern[0])))
        start = 2;
    return start;
}

// The listing key of the directory that a pattern's directory part names.
std::string search_directory(std::string_view dos_directory) {
    if (dos_directory.empty()) return "";
    std::string dir = host::resolve(dos_directory).full;
    if (dir == ".") return "";
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// An entry that the host would not let be looked at (as against one gone or dangling).
bool withheld_by(int error) {
    return error != ENOENT && error != ENOTDIR && error != ELOOP;
}

// The entry for `name` in `dir` when the mask lets it through; `withheld` is set when it is
// there but could not be looked at.
std::optional<DirEntry> make_entry(const std::string& dir, const std::string& name,
                                   std::uint8_t mask, bool& withheld) {
    // Below a directory whose path is near the host's limit the entry's own path may pass it:
    // it is then looked at from the directory, so that it is still seen (and named by the
    // caller) instead of vanishing.
    const std::string path = host::join(dir, name);
    int at = AT_FDCWD;
    const char* looked_up = path.c_str();
    if (path.size() >= PATH_MAX) {
        at = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0) {
            withheld = withheld || withheld_by(errno);
            return std::nullopt;
        }
        looked_up = name.c_str();
    }
    struct stat info {};
    const bool found = fstatat(at, looked_up, &info, AT_SYMLINK_NOFOLLOW) == 0;
    const bool link = found && S_ISLNK(info.st_mode);
    // A link counts as what it points to; a dangling one is nothing.
    const bool usable = found && (!link || fstatat(at, looked_up, &info, 0) == 0);
    if (!usable) withheld = withheld || withheld_by(errno);
    if (at != AT_FDCWD) ::close(at);
    if (!usable) return std::nullopt;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return std::nullopt;
    const std::uint8_t attributes = host::attributes_of(name, info);
    if ((attributes & ATTR_HIDDEN) != 0 && (mask & ATTR_HIDDEN) == 0) return std::nullopt;
    if ((attributes & ATTR_DIRECTORY) != 0 && (mask & ATTR_DIRECTORY) == 0) return std::nullopt;
    DirEntry entry;
    entry.name = host::dos_upper(name);
    entry.attributes = attributes;
    entry.stamp = host::stamp_from_time(info.st_mtime);
    entry.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    entry.linked_directory = link && S_ISDIR(info.st_mode);
    return entry;
}

// Names that only case tells apart get one DOS name; say once which host entry it stands for.
void warn_case_twins(const std::string& dir, const std::string& key,
                     const std::vector<std::string>& group) {
    if (group.size() < 2 || !host::state.case_warnings.insert(dir + '\0' + key).second) return;
    const std::string used = visible(host::join(dir, group.front()));
    std::string text;
    for (std::size_t i = 1; i < group.size(); ++i) {
        text += "Aviso : '" + visible(host::join(dir, group[i])) + "' y '" + used +
                "' difieren solo en mayusculas; se usa '" + used + "'\n";
    }
    // Written directly: the warning is part of this call, not a platform call of its own.
    host::flush_out_buffer();
    host::write_all(2, text);
}

// Every entry of `dir` whose 8.3 key matches `name`'s, in byte order of the host names.
Matches match_keys(const std::string& dir, const std::string& name, std::uint8_t attribute_mask) {
    Matches found;
    const NameKey pattern = name_key(name);
    const host::Listing& names = host::listing(dir);
    found.incomplete = names.unreadable;
    const std::vector<std::string_view> sorted = names.sorted();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::string host_name(sorted[i]);
        const std::string upper = host::dos_upper(host_name);
        // Only the first of names that differ in case is ever answered.
        if (!key_matches(pattern, name_key(upper))) continue;
        const std::vector<std::string> group = names.group(upper);
        if (group.front() != host_name) continue;
        if (auto entry = make_entry(dir, host_name, attribute_mask, found.incomplete)) {
            warn_case_twins(dir, upper, group);
            found.entries.push_back(std::move(*entry));
        }
    }
    return found;
}

Matches search(std::string_view dos_pattern, std::uint8_t attribute_mask, bool by_key) {
    host::enter_call();
    const std::size_t start = name_start(dos_pattern);
    const std::string dir = search_directory(dos_pattern.substr(0, start));
    const std::string name = host::dos_upper(dos_pattern.substr(start));
    Matches found;
    if (name.empty()) return found;

    if (name.find_first_of("*?") == std::string::npos) {
        // One name: the entry that it stands for, as when it is opened.
        if (name == "." || name == "..") {
            // An existence test of a directory reached through "." or "..".
            auto entry = make_entry(dir, name, attribute_mask | ATTR_HIDDEN, found.incomplete);
            if (entry && (entry->attributes & ATTR_DIRECTORY) != 0) {
                entry->attributes &= static_cast<std::uint8_t>(~ATTR_HIDDEN);
                found.entries.push_back(*entry);
            }
            return found;
        }
        const host::Listing& names = host::listing(dir);
        std::string host_name = std::string(dos_pattern.substr(start));
        const std::vector<std::string> group = names.group(name);
        if (!group.empty() && !names.contains(host_name)) host_name = group.front();
        if (auto entry = make_entry(dir, host_name, attribute_mask, found.incomplete)) {
            if (!group.empty() && group.front() == host_name) warn_case_twins(dir, name, group);
            found.entries.push_back(*entry);
        }
        // A name cut to its 8.3 form stands for the long host names that begin so.
        if (found.entries.empty() && by_key) {
            Matches keyed = match_keys(dir, name, attribute_mask);
            keyed.incomplete = keyed.incomplete || found.incomplete;
            return keyed;
        }
        // The name itself was found, or could be looked for without the listing.
        return found;
    }
    return match_keys(dir, name, attribute_mask);
}

}  // namespace

std::vector<DirEntry> find_files(std::string_view dos_pattern, std::uint8_t attribute_mask) {
    return search(dos_pattern, attribute_mask, false).entries;
}

Matches find_matching(std::string_view dos_pattern, std::uint8_t attribute_mask) {
    return search(dos_pattern, attribute_mask, true);
}

}  // namespace hako::platform
