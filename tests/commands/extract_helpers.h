// extract_helpers.h -- members of every method, the expected progress text and file checks for
// the extraction tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/lh1.h"
#include "support/console_text.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The stamp every fixture member carries unless a test says otherwise: 2000-01-01 12:00:00.
inline const std::uint16_t MEMBER_DATE = dos_date(2000, 1, 1);
inline const std::uint16_t MEMBER_TIME = dos_time(12, 0, 0);
inline constexpr std::time_t MEMBER_MTIME = 946728000;

// A member of any method whose data are given as they lie in the archive.
inline FixtureMember coded_member(const std::string& name, const std::string& method,
                                  const Bytes& packed, const Bytes& original) {
    FixtureMember m;
    m.method = method;
    m.name = name;
    m.packed = packed;
    m.original_size = static_cast<std::uint32_t>(original.size());
    m.date = MEMBER_DATE;
    m.time = MEMBER_TIME;
    m.crc = fixture_crc16(original);
    return m;
}

// An "-lh1-" member coded by hako's own encoder.
inline FixtureMember lh1_member(const std::string& name, const Bytes& original) {
    Bytes packed;
    {
        codec::Lh1EncoderRun run;
        codec::MemorySource in(original);
        codec::VectorSink out(packed);
        EXPECT_TRUE(codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(original.size())));
    }
    return coded_member(name, "-lh1-", packed, original);
}

// Text of `size` bytes that compresses well but not trivially: words from a seeded generator.
inline Bytes sample_text(std::size_t size, std::uint32_t seed = 1) {
    static const char* const WORDS[] = {"archivo ",    "fichero ", "datos ",   "de ",  "la ",
                                        "compresion ", "ventana ", "bloque\n", "uno ", "dos "};
    Bytes text;
    std::uint32_t state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        const char* word = WORDS[(state >> 16) % 10];
        while (*word && text.size() < size) text.push_back(static_cast<std::uint8_t>(*word++));
    }
    return text;
}

// What the progress indicator writes for one member of `size` bytes, with the carriage return
// that ends it.
inline std::string progress_text(const std::string& label, std::uint32_t size) {
    const std::size_t blocks = (std::size_t{size} + 4095) / 4096;
    const std::size_t marks = blocks < 66 ? blocks : 66;
    return "\n" + label + " :  " + std::string(marks, '.') + "\r" + label + " :  " +
           std::string(marks, '*') + "\r";
}

inline std::time_t mtime_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    return info.st_mtime;
}

inline bool owner_writable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) != 0;
}

// Every regular file below `root`, relative to it, in order.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            names.push_back(entry.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hako::test
