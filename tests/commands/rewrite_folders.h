// rewrite_folders.h -- the small folder that the rewrite tests update: an old archive and files
// that compress, that are stored again after trying, and that replace a member.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "commands/update_support.h"

namespace hako::test {

inline std::string prose(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const char* words[] = {"uno ", "dos ", "tres ", "cuatro ", "\n", "cinco "};
    std::string s;
    while (s.size() < n) s += words[gen() % 6];
    return s;
}

// A file with a fixed modification time, its folders made first.
inline void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    set_mtime(path, 2001, 2, 3, 4, 5, 6);
}

inline const std::vector<std::uint8_t> OLD_ARCHIVE =
    fixture_archive({stored_member("B.TXT", "old b", dos_date(1990, 1, 1), 0),
                     stored_member("KEEP.TXT", "kept member", dos_date(1990, 1, 1), 0),
                     stored_member("Z.TXT", "old z", dos_date(1990, 1, 1), 0)});

// The old archive and a few files: one that compresses, one that is stored again after trying.
inline void small_folder(const fs::path& dir) {
    write_bytes(dir / "arc.lzh", OLD_ARCHIVE);
    put(dir / "a.txt", prose(9000, 1));
    put(dir / "b.txt", "new b");
    put(dir / "c.bin", random_bytes(5000, 2));
}

}  // namespace hako::test
