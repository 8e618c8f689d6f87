// gather.h -- turning the file arguments into the sorted, duplicate-free list of files to add.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/names.h"
#include "platform/platform.h"

namespace hako::commands {

// One file to add, as the list holds it. The file name and the stored name are tails of the one
// path, which lies in the list's buffer.
struct SourceEntry {
    std::string_view path;            // the search directory followed by the name found
    std::uint32_t name_offset = 0;    // the file name: after the last directory separator
    std::uint32_t stored_offset = 0;  // the stored name: the file name, or with keep_paths the
                                      // path below the base directory (or below the drive)
    std::uint64_t size = 0;           // when found: the file may change before it is read

    std::string_view file_name() const { return path.substr(name_offset); }
    std::string_view stored_name() const { return path.substr(stored_offset); }
};

// The order of every archive this program writes: bare file name (Shift-JIS aware), then the
// length of the stored name (shorter first), then the stored name. Negative, zero or positive.
int compare_sources(std::string_view file_a, std::string_view file_b, std::string_view stored_a,
                    std::string_view stored_b);

// The files to add. A folder may hold very many, all known before the first is written, so each
// takes a few bytes beside its path: the paths lie end to end in blocks that never move, and a
// table of their stored names finds a name found twice. compare_sources is a total order on stored
// names (equal only for the same bytes), so once sorted the list has the order of the archive.
class SourceList {
  public:
    // The entry already listed under the stored name of `entry`; else `entry` is added (its
    // path copied) and nothing is given. A refusal of memory is left to the caller's handler.
    std::optional<SourceEntry> insert(const SourceEntry& entry);
    // Puts the entries in archive order; nothing more may be added.
    void sort();

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    SourceEntry operator[](std::size_t index) const;

  private:
    // A path of at most 4,095 bytes, at block `at` / BLOCK; the size as found, held to 32 bits
    // (a larger file is far beyond anything read ahead, and its size is asked again when it is
    // opened).
    static constexpr std::size_t BLOCK = 1u << 16;
    struct Record {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
        std::uint16_t length = 0;
        std::uint16_t name_offset = 0;
        std::uint16_t stored_offset = 0;
    };
    std::string_view path_of(const Record& record) const {
        return {blocks_[record.at / BLOCK].get() + record.at % BLOCK, record.length};
    }
    std::string_view stored_of(const Record& record) const {
        return path_of(record).substr(record.stored_offset);
    }
    void grow_table();

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = BLOCK;
    std::deque<Record> records_;        // grows without moving what it holds
    std::vector<std::uint32_t> table_;  // 0 or 1 + the index of a record, by stored name
};

// What gathering found: the list, and the sum of the arguments' match counts.
struct Gathered {
    SourceList sources;
    std::uint64_t total = 0;
    // This run's own files (the archive being rewritten, its temporary archives): no files of
    // the user's, so never gathered and never counted, under whatever path they are found.
    std::vector<platform::File*> own;
    std::string archive_name;  // with the temporary's name, the only ones worth comparing with
};

// Searches for the files that the file arguments name below settings.base_dir (or below a drive
// an argument names), as settings.recurse, keep_paths and include_hidden say, and sets each
// argument's match count. Never gathers the backup file, a temporary archive or one of `own`
// (this run's open files: the archive being rewritten and its temporaries; these are not even
// counted). A name or path too long is a
// warning (message 10) and is left out; a long host name is found by its 8.3 form. Fatal errors:
// 8 (two files under one stored name), 9 and 15 (memory).
Gathered gather_sources(std::vector<platform::File*> own = {});

// The directory search of one argument without recursion; gives the number of entries found.
std::uint64_t search_flat(Gathered& gathered, std::string& path, std::size_t relative);
// The recursive search; `pattern` filters the files of every directory (recurse 1) or, when
// absent, the path's own name selects files and directories at the top (recurse 2).
std::uint64_t search_tree(Gathered& gathered, std::string& path, std::size_t relative,
                          const driver::NamePattern* pattern);
// Enters one found file: `path` is its directory, `relative` where the part below the base
// directory starts. A file whose stored name would pass 76 bytes, or whose path the host cannot
// open, is left out with a warning (status 1): then false, and it counts as not found.
bool insert_source(Gathered& gathered, std::string_view path, std::size_t relative,
                   const platform::DirEntry& found);

}  // namespace hako::commands
