// list_bench.cpp -- listing an archive of 100,000 members, whose time must not grow with the
// members' sizes: the listing seeks past member data instead of reading it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes `count` stored members of `member_size` bytes each. The data is left as holes of a
// sparse file: the listing never reads it.
void write_archive(const std::filesystem::path& path, int count, std::uint32_t member_size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t position = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = "F" + std::to_string(i) + ".DAT";
        // 22 fixed bytes, the name and two CRC bytes. The CRC stays zero, which is also the CRC-16
        // of the zeros that a hole reads as.
        std::vector<std::uint8_t> h(name.size() + 24, 0);
        // Counts the header without its first two bytes: "F0.DAT" gives 30 bytes in all and 28
        // here.
        h[0] = static_cast<std::uint8_t>(name.size() + 22);
        std::string method = "-lh0-";
        std::copy(method.begin(), method.end(), h.begin() + 2);
        // Packed and original size, low byte first; they are equal because the data is stored.
        for (int k = 0; k < 4; ++k) {
            h[7 + k] = static_cast<std::uint8_t>(member_size >> (8 * k));
            h[11 + k] = static_cast<std::uint8_t>(member_size >> (8 * k));
        }
        h[17] = 0x21;
        h[18] = 0x28;
        h[19] = 0x20;
        h[21] = static_cast<std::uint8_t>(name.size());
        std::copy(name.begin(), name.end(), h.begin() + 22);
        std::uint8_t sum = 0;
        // The sum covers everything from byte 2 on, modulo 256, so it must come after all other
        // fields are set.
        for (std::size_t k = 2; k < h.size(); ++k) sum = static_cast<std::uint8_t>(sum + h[k]);
        h[1] = sum;
        // Seeking beyond the end leaves the previous member's data as a hole. The position needs
        // 64 bits: 100,000 members of 1 MiB pass 4 GiB.
        out.seekp(static_cast<std::streamoff>(position));
        out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
        position += h.size() + member_size;
    }
    out.seekp(static_cast<std::streamoff>(position));
    // The end mark. Writing it also gives the file its full length, since a seek alone does not
    // extend it.
    out.put('\0');
}

// Wall time of the whole command, the start of the shell and of the program included. A failed run
// is reported but its time is still returned.
double time_listing(const std::string& hako, const std::filesystem::path& archive) {
    std::string command = "'" + hako + "' l '" + archive.string() + "' >/dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "listing failed\n");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string hako = argc > 1 ? argv[1] : HAKO_BINARY;
    auto dir = std::filesystem::temp_directory_path() / "hako-list-bench";
    std::filesystem::create_directories(dir);
    std::printf("%-28s %10s\n", "archive of 100,000 members", "listing s");
    // Count and names stay the same, so the headers differ only in their size fields and checksum,
    // and the times can be compared directly.
    for (std::uint32_t size : {0u, 4096u, 1u << 20}) {
        auto archive = dir / ("A" + std::to_string(size) + ".LZH");
        write_archive(archive, 100000, size);
        time_listing(hako, archive);  // warm the cache
        double best = 1e9;
        for (int i = 0; i < 3; ++i) best = std::min(best, time_listing(hako, archive));
        std::printf("members of %-10u bytes    %10.3f\n", size, best);
        // Each archive goes before the next is written, so only one takes up disk space at a time.
        std::filesystem::remove(archive);
    }
    std::filesystem::remove_all(dir);
}
