// update_support.h -- reading archives and folders back for the tests of the updating commands.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/errors.h"
#include "support/console_text.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {

namespace fs = std::filesystem;

// The licence texts every Debian machine has, as files l0, l1, ... of `dir` in directory order.
inline void copy_licences(const fs::path& dir) {
    std::error_code ec;
    int n = 0;
    for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec)) {
        if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
        fs::create_directories(dir);
        fs::copy_file(e.path(), dir / ("l" + std::to_string(n++)), ec);
    }
}

// Bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// One member as it lies in an archive, read back without hako's own code.
struct ParsedMember {
    std::string method;
    std::string name;
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint8_t attribute = 0;
    std::uint8_t level = 0;
    std::uint16_t crc = 0;
    std::vector<std::uint8_t> header;  // the header's bytes as stored
    std::vector<std::uint8_t> data;    // the packed data as stored
    std::uint32_t stamp() const { return std::uint32_t{date} << 16 | time; }
};

struct ParsedArchive {
    std::vector<ParsedMember> members;
    bool end_mark = false;  // the walk ended at a zero byte with nothing behind it
};

inline std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = v << 8 | b[at + static_cast<std::size_t>(k)];
    return v;
}

// Walks the archive header by header; a wrong checksum or a short member fails the test.
inline ParsedArchive parse_archive(const std::vector<std::uint8_t>& bytes) {
    ParsedArchive parsed;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t h = bytes[at];
        if (h == 0) {
            parsed.end_mark = at + 1 == bytes.size();
            break;
        }
        EXPECT_LE(at + h + 2, bytes.size()) << "short header at " << at;
        if (at + h + 2 > bytes.size()) break;
        std::vector<std::uint8_t> header(bytes.begin() + static_cast<long>(at),
                                         bytes.begin() + static_cast<long>(at + h + 2));
        std::uint32_t sum = 0;
        for (std::size_t i = 2; i < h + 2; ++i) sum += header[i];
        EXPECT_EQ(sum & 0xFF, header[1]) << "checksum at " << at;
        ParsedMember m;
        m.method.assign(header.begin() + 2, header.begin() + 7);
        m.packed = le(header, 7, 4);
        m.original = le(header, 11, 4);
        m.time = static_cast<std::uint16_t>(le(header, 15, 2));
        m.date = static_cast<std::uint16_t>(le(header, 17, 2));
        m.attribute = header[19];
        m.level = header[20];
        const std::size_t n = header[21];
        m.name.assign(header.begin() + 22, header.begin() + 22 + static_cast<long>(n));
        if (h - n == 22) m.crc = static_cast<std::uint16_t>(le(header, 22 + n, 2));
        m.header = header;
        at += h + 2;
        EXPECT_LE(at + m.packed, bytes.size()) << "short data of " << m.name;
        if (at + m.packed > bytes.size()) break;
        m.data.assign(bytes.begin() + static_cast<long>(at),
                      bytes.begin() + static_cast<long>(at + m.packed));
        at += m.packed;
        parsed.members.push_back(std::move(m));
    }
    return parsed;
}

inline ParsedArchive parse_archive(const fs::path& path) {
    return parse_archive(read_bytes(path));
}

inline std::vector<std::string> member_names(const fs::path& path) {
    std::vector<std::string> names;
    for (const ParsedMember& m : parse_archive(path).members) names.push_back(m.name);
    return names;
}

// Names in the folder that a rewrite must never leave behind.
inline std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find("HAKO_.)") != std::string::npos) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The DOS stamp of a file's modification time (the tests run with TZ=UTC).
inline std::uint32_t dos_stamp_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    std::tm t{};
    gmtime_r(&info.st_mtime, &t);
    return std::uint32_t{dos_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday)} << 16 |
           dos_time(t.tm_hour, t.tm_min, t.tm_sec);
}

inline std::int64_t mtime_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtime;
}

// What fatal_error writes for `message`, naming `name` when given.
inline std::string error_text(const std::string& message, const std::string& name = "") {
    std::string text = "\n" + message;
    if (!name.empty()) text += " : '" + name + "'";
    return text + "\n";
}

// Every regular file below `dir` (relative path -> content), hako's own files excepted.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
    return files;
}

}  // namespace hako::test
