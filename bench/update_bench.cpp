// update_bench.cpp -- A and U of many small files (gathering timed on its own), and A and E of
// one large file next to gzip -6 and gzip -d on the same bytes.
//
// Usage: update_bench [files] [megabytes]. Defaults: 100,000 files of 100 to 400 bytes, and a
// 32 MB text file. Prints wall-clock seconds of each step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "commands/gather.h"
#include "driver/errors.h"
#include "driver/settings.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The steady clock keeps a change of the system time from distorting a step. For the command
// steps, the figure includes starting the shell and the program.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Ends the run at the first non-zero status, because later steps read the files that earlier ones
// leave behind.
void run_or_die(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The stream is a temporary, closed at the end of the statement, so a command started afterwards
// finds all the bytes in the file.
void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The gathering step alone, in this process: the same search and list as `hako a ARC` makes.
double time_gathering(const fs::path& dir, std::size_t expected) {
    using namespace hako;
    // gather_sources takes no arguments: what to search for is set in these globals first, outside
    // the timed part.
    driver::settings = driver::Settings{};
    driver::settings.command = 'A';
    driver::settings.updating = true;
    driver::settings.base_dir = dir.string() + "/";
    std::string pattern(driver::DEFAULT_PATTERN);
    driver::FileArgument arg;
    arg.pattern = driver::make_name_pattern(pattern);
    driver::settings.file_args = {arg};
    std::size_t found = 0;
    const double took = seconds_of([&] { found = commands::gather_sources().sources.size(); });
    // Another count means a different search was timed, so the run stops without giving a figure.
    if (found != expected) {
        std::fprintf(stderr, "gathered %zu files, expected %zu\n", found, expected);
        std::exit(1);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
    hako::platform::start(&hako::driver::on_break);

    const fs::path root =
        fs::temp_directory_path() / ("hako-update-bench-" + std::to_string(std::random_device{}()));
    const fs::path many = root / "many";
    const fs::path large = root / "large";
    fs::create_directories(many);
    fs::create_directories(large);
    // Each command using this path runs after a cd, so a path relative to the starting directory
    // would not be found.
    const std::string hako = HAKO_BINARY;
    const std::string quiet = " >/dev/null 2>&1";

    // Small files of prose; names in an order unlike the directory's.
    const Bytes text = hako::bench::make_text(1 << 20);
    hako::bench::Rng rng{42};
    for (std::size_t i = 0; i < files; ++i) {
        char name[32];
        // 7919 is prime, so the names are all distinct unless `files` is a multiple of it; a
        // repeated name would fail the count check in time_gathering. With 100,000 files, i = 1
        // gives F0007919.TXT and i = 13 gives F0002947.TXT (102,947 modulo 100,000).
        std::snprintf(name, sizeof name, "F%07zu.TXT", (i * 7919) % files);
        const std::size_t size = 100 + rng.below(301);
        // The size is drawn first because it limits the start: a slice of 400 bytes has to begin
        // at least 400 before the end of the text.
        write_bytes(many / name, text.data() + rng.below(static_cast<unsigned>(text.size() - size)),
                    size);
    }

    const double gather = time_gathering(many, files);
    const std::string in_many = "cd '" + many.string() + "' && " + hako;
    const double add = seconds_of([&] { run_or_die(in_many + " a ../MANY -n" + quiet); });
    // Must follow the `a` step: it updates the archive just made, from files unchanged since. The
    // archive lies beside `many`, not in it, so both steps search the same files.
    const double update = seconds_of([&] { run_or_die(in_many + " u ../MANY -n" + quiet); });
    const auto archive_size = fs::file_size(root / "MANY.LZH");

    // A megabyte is 2^20 bytes here but 10^6 in the printed rates: the default 32 makes 33,554,432
    // bytes, which in 2 s shows as 16.8 MB/s.
    const Bytes big = hako::bench::make_text(megabytes << 20);
    write_bytes(large / "big.txt", big.data(), big.size());
    const std::string in_large = "cd '" + large.string() + "' && ";
    const double hako_add =
        seconds_of([&] { run_or_die(in_large + hako + " a big.lzh big.txt -n" + quiet); });
    // Extracting into a directory of its own keeps the source big.txt intact for the comparison
    // below.
    fs::create_directory(large / "out");
    const double hako_extract = seconds_of(
        [&] { run_or_die(in_large + "cd out && " + hako + " e ../big.lzh -n" + quiet); });
    // With -c gzip leaves its input in place; without it big.txt would be replaced by the packed
    // file.
    const double gzip_add =
        seconds_of([&] { run_or_die(in_large + "gzip -6 -c big.txt > big.txt.gz"); });
    const double gzip_extract =
        seconds_of([&] { run_or_die(in_large + "gzip -d -c big.txt.gz > out/big.gz.txt"); });
    // Looked up in capitals although the command said big.lzh; on a case-sensitive file system
    // this relies on hako writing the name so.
    const auto hako_size = fs::file_size(large / "BIG.LZH");
    const auto gzip_size = fs::file_size(large / "big.txt.gz");
    // cmp exits non-zero on any difference, so no figures are printed for a damaged round trip.
    run_or_die("cmp -s '" + (large / "big.txt").string() + "' '" +
               (large / "out/BIG.TXT").string() + "'");
    // The archive sizes had to be read before this.
    fs::remove_all(root);

    std::printf("%zu small files, archive %ju bytes\n", files,
                static_cast<std::uintmax_t>(archive_size));
    std::printf("  gathering alone      %8.3f s\n", gather);
    std::printf("  hako a (new)         %8.3f s\n", add);
    std::printf("  hako u (none newer)  %8.3f s\n", update);
    std::printf("one file of %zu MB text\n", megabytes);
    std::printf("  hako a               %8.3f s  %7.1f MB/s  %5.1f%% of the size\n", hako_add,
                big.size() / hako_add / 1e6, 100.0 * hako_size / big.size());
    std::printf("  gzip -6              %8.3f s  %7.1f MB/s  %5.1f%% of the size\n", gzip_add,
                big.size() / gzip_add / 1e6, 100.0 * gzip_size / big.size());
    // Extraction rates count unpacked bytes, so they compare directly with the packing rates.
    std::printf("  hako e               %8.3f s  %7.1f MB/s\n", hako_extract,
                big.size() / hako_extract / 1e6);
    std::printf("  gzip -d              %8.3f s  %7.1f MB/s\n", gzip_extract,
                big.size() / gzip_extract / 1e6);
    return 0;
}
