// gather.cpp -- the directory searches behind A, U and M, and the order of every archive.
#include "commands/gather.h"

#include <algorithm>

#include "archive/member_header.h"
#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace hako::commands {

using driver::settings;

namespace {

// The longest path the host takes (its PATH_MAX less the terminator). Host paths may be longer
// than the 79 characters of a DOS buffer; only this and the stored name's 76 bytes limit them.
constexpr std::size_t HOST_PATH_LIMIT = 4095;

std::uint8_t search_mask() {
    std::uint8_t mask = settings.include_hidden ? platform::ATTR_READ_ONLY | platform::ATTR_HIDDEN |
                                                      platform::ATTR_SYSTEM
                                                : 0;
    if (settings.recurse != 0) mask |= platform::ATTR_DIRECTORY;
    return mask;
}

// The archive is read where it lies and the temporary archive exists before gathering starts:
// neither is a file the user asked for.
bool is_own_file(const Gathered& gathered, std::string_view path, std::string_view name) {
    if (name != gathered.archive_name && name != driver::TEMP_FILE_NAME) return false;
    const std::string full = std::string(path) + std::string(name);
    return std::any_of(gathered.own.begin(), gathered.own.end(),
                       [&](platform::File* file) { return file->is_named(full, true); });
}

}  // namespace

int compare_sources(std::string_view file_a, std::string_view file_b, std::string_view stored_a,
                    std::string_view stored_b) {
    if (int d = driver::sjis_compare(file_a, file_b); d != 0) return d;
    if (stored_a.size() != stored_b.size()) return stored_a.size() < stored_b.size() ? -1 : 1;
    return driver::sjis_compare(stored_a, stored_b);
}

namespace {

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3u;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9u;
    return h ^ (h >> 29);
}

}  // namespace

std::optional<SourceEntry> SourceList::insert(const SourceEntry& entry) {
    const std::string_view stored = entry.stored_name();
    if (!table_.empty()) {
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = name_hash(stored) & mask; table_[i] != 0; i = (i + 1) & mask)
            if (stored_of(records_[table_[i] - 1]) == stored) return (*this)[table_[i] - 1];
    }
    // At most three slots in four in use keep the runs of probes short.
    if ((records_.size() + 1) * 4 > table_.size() * 3) grow_table();
    if (block_used_ + entry.path.size() > BLOCK) {
        // Past 4 GiB of paths the offsets no longer fit: as far as the list goes, memory ran out.
        if (blocks_.size() >= UINT32_MAX / BLOCK) driver::fatal_error(driver::ERR_NAME_MEMORY);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
        block_used_ = 0;
    }
    Record record;
    record.at = static_cast<std::uint32_t>((blocks_.size() - 1) * BLOCK + block_used_);
    record.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size, UINT32_MAX));
    record.length = static_cast<std::uint16_t>(entry.path.size());
    record.name_offset = static_cast<std::uint16_t>(entry.name_offset);
    record.stored_offset = static_cast<std::uint16_t>(entry.stored_offset);
    records_.push_back(record);
    std::copy(entry.path.begin(), entry.path.end(), blocks_.back().get() + block_used_);
    block_used_ += entry.path.size();
    const std::size_t mask = table_.size() - 1;
    std::size_t i = name_hash(stored) & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = static_cast<std::uint32_t>(records_.size());
    return std::nullopt;
}

void SourceList::grow_table() {
    std::size_t size = 64;
    while (size < 2 * (records_.size() + 1)) size *= 2;
    std::vector<std::uint32_t> table(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t r = 0; r < records_.size(); ++r) {
        std::size_t i = name_hash(stored_of(records_[r])) & mask;
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = static_cast<std::uint32_t>(r + 1);
    }
    table_ = std::move(table);
}

void SourceList::sort() {
    table_ = {};
    std::sort(records_.begin(), records_.end(), [&](const Record& a, const Record& b) {
        const std::string_view path_a = path_of(a);
        const std::string_view path_b = path_of(b);
        return compare_sources(path_a.substr(a.name_offset), path_b.substr(b.name_offset),
                               path_a.substr(a.stored_offset), path_b.substr(b.stored_offset)) < 0;
    });
}

SourceEntry SourceList::operator[](std::size_t index) const {
    const Record& record = records_[index];
    return {path_of(record), record.name_offset, record.stored_offset, record.size};
}

bool insert_source(Gathered& gathered, std::string_view path, std::size_t relative,
                   const platform::DirEntry& found) {
    const std::string_view name = found.name;
    if (is_own_file(gathered, path, name)) return false;
    if (name.find(driver::BACKUP_FILE_NAME) != std::string_view::npos ||
        name.find(driver::TEMP_FILE_NAME) != std::string_view::npos)
        return true;
    {
        // Growing the list past its first name is message 9; the first name, like any other
        // memory, is error 15.
        const driver::RefusalMessage refusal(gathered.sources.empty() ? driver::ERR_MEMORY
                                                                      : driver::ERR_NAME_MEMORY);
        std::string full;
        full.reserve(path.size() + name.size());
        full.append(path).append(name);
        SourceEntry entry;
        entry.path = full;
        entry.name_offset = static_cast<std::uint32_t>(path.size());
        entry.stored_offset =
            static_cast<std::uint32_t>(settings.keep_paths ? relative : path.size());
        entry.size = found.size;
        // A longer name does not fit a header and a longer path cannot be opened: the file is
        // left out with a warning, never stored under a name cut short.
        if (entry.path.size() > HOST_PATH_LIMIT ||
            entry.stored_name().size() > archive::MAX_NAME_LENGTH) {
            driver::warn(driver::ERR_PATH_TOO_LONG, entry.path);
            return false;
        }

        // The same path is the same file found again; another path is another file.
        if (const std::optional<SourceEntry> listed = gathered.sources.insert(entry);
            listed && driver::sjis_compare(listed->path, entry.path) != 0)
            driver::fatal_error(driver::ERR_SAME_NAME, entry.stored_name());
        return true;
    }
}

namespace {

// The directory search of `path`; a directory the host would not let be read is named in a
// warning, since its files are missing from the archive.
std::vector<platform::DirEntry> search_warning_of_gaps(const std::string& path) {
    platform::Matches found = platform::find_matching(path, search_mask());
    if (found.incomplete) {
        const std::string directory = path.substr(0, driver::name_part_start(path));
        driver::warn(driver::ERR_READ, directory.empty() ? "." : directory);
    }
    return std::move(found.entries);
}

}  // namespace

std::uint64_t search_flat(Gathered& gathered, std::string& path, std::size_t relative) {
    const std::vector<platform::DirEntry> entries = search_warning_of_gaps(path);
    driver::cut_to_directory(path);
    std::uint64_t count = 0;
    for (const platform::DirEntry& entry : entries)
        if (insert_source(gathered, path, relative, entry)) ++count;
    return count;
}

std::uint64_t search_tree(Gathered& gathered, std::string& path, std::size_t relative,
                          const driver::NamePattern* pattern) {
    {
        const std::string_view below = std::string_view(path).substr(relative);
        const auto slash = driver::sjis_find_last(below, '\\');
        if (settings.recurse == 1 || (slash && *slash + 1 == below.size())) path += "*.*";
    }
    const std::vector<platform::DirEntry> entries = search_warning_of_gaps(path);
    // Cut below the base directory only: a base directory such as "C:" has no backslash.
    std::string below = path.substr(relative);
    const std::size_t cut = relative + driver::cut_to_directory(below);
    path.resize(cut);

    std::uint64_t count = 0;
    for (const platform::DirEntry& entry : entries) {
        if ((entry.attributes & platform::ATTR_DIRECTORY) == 0) {
            if (settings.recurse == 1) {
                std::string name = entry.name;
                if (!driver::pattern_matches(*pattern, driver::make_name_pattern(name))) continue;
            }
            if (insert_source(gathered, path, relative, entry)) ++count;
            continue;
        }
        // Hidden directories and links to directories are never walked: no tree is walked twice
        // and no loop is followed.
        if (entry.name.starts_with('.') || entry.linked_directory) continue;
        path.append(entry.name).push_back('\\');
        // Deeper than the host can reach: named, and the search goes on beside it.
        if (path.size() + 3 > HOST_PATH_LIMIT) {
            driver::warn(driver::ERR_PATH_TOO_LONG, path);
        } else {
            count += search_tree(gathered, path, relative, pattern);
        }
        path.resize(cut);
    }
    return count;
}

Gathered gather_sources(std::vector<platform::File*> own) {
    Gathered gathered;
    gathered.own = std::move(own);
    gathered.archive_name =
        settings.archive_path.substr(driver::name_part_start(settings.archive_path));
    for (driver::FileArgument& arg : settings.file_args) {
        std::string path;
        std::size_t relative = 0;
        const std::string& directory = arg.directory;
        if (directory.size() >= 2 && directory[1] == ':' &&
            !driver::is_lead_byte(static_cast<std::uint8_t>(directory[0]))) {
            path = directory;
            relative = 2;
        } else {
            path = settings.base_dir + directory;
            relative = settings.base_dir.size();
        }
        // Typed that long, the argument itself is at fault: nothing is searched.
        if (path.size() + driver::pattern_to_name(arg.pattern).size() > HOST_PATH_LIMIT)
            driver::fatal_error(driver::ERR_PATH_TOO_LONG, path);
        std::uint64_t count = 0;
        if (settings.recurse == 1) {
            count = search_tree(gathered, path, relative, &arg.pattern);
        } else {
            path += driver::pattern_to_name(arg.pattern);
            count = settings.recurse == 0 ? search_flat(gathered, path, relative)
                                          : search_tree(gathered, path, relative, nullptr);
        }
        // The count is 16 bits wide; it must never wrap round to "matched nothing".
        arg.match_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF));
        gathered.total += count;
    }
    gathered.sources.sort();
    return gathered;
}

}  // namespace hako::commands
