// extract_bench.cpp -- E and T of one large "-lh1-" member, against the bare decoder from memory.
//
// Usage: extract_bench [megabytes] [runs]. Prints the best time of each and how much longer it
// takes than the decoder as the codec benchmark runs it ("vs mem") and than the decoder into a
// sink that keeps nothing ("vs none"); the extraction path (archive stream, CRC, progress,
// output file) should cost at most 10% more than the decoder alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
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
#include "bench/discard_sink.h"
#include "codec/byte_io.h"
#include "codec/lh1.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using hako::bench::DiscardSink;

std::uint16_t crc16(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

void put16(Bytes& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// One level-0 member with its CRC, then the end mark.
Bytes archive_of(const std::string& name, const Bytes& packed, const Bytes& original) {
    Bytes body = {'-', 'l', 'h', '1', '-'};
    put16(body, static_cast<std::uint32_t>(packed.size()));
    put16(body, static_cast<std::uint32_t>(packed.size() >> 16));
    put16(body, static_cast<std::uint32_t>(original.size()));
    put16(body, static_cast<std::uint32_t>(original.size() >> 16));
    put16(body, 0x6000);
    put16(body, 0x2821);
    body.push_back(0x20);
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    put16(body, crc16(original));
    std::uint8_t sum = 0;
    for (std::uint8_t b : body) sum = static_cast<std::uint8_t>(sum + b);
    Bytes archive = {static_cast<std::uint8_t>(body.size()), sum};
    archive.insert(archive.end(), body.begin(), body.end());
    archive.insert(archive.end(), packed.begin(), packed.end());
    archive.push_back(0);
    return archive;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Runs hako with `command` in `dir`, its output thrown away; the shell is left out of the time.
void run_or_die(const fs::path& dir, const char* command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(HAKO_BINARY), const_cast<char*>(command),
                          const_cast<char*>("arc"), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, HAKO_BINARY, &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: hako %s arc\n", command);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const Bytes original = hako::bench::make_text(megabytes << 20);

    Bytes packed;
    {
        hako::codec::Lh1EncoderRun run;
        hako::codec::MemorySource in(original);
        hako::codec::VectorSink out(packed);
        hako::codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(original.size()));
    }

    const fs::path dir = fs::temp_directory_path() /
                         ("hako-extract-bench-" + std::to_string(std::random_device{}()));
    fs::create_directory(dir);
    {
        const Bytes archive = archive_of("BIG.TXT", packed, original);
        std::ofstream(dir / "arc.lzh", std::ios::binary)
            .write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
    }

    // The decoder runs as the codec benchmark runs it (4,096-byte reads, its windows copied into
    // a buffer the size of the member) and into a sink that keeps nothing. All four are taken in
    // turn, so that a busy spell of the machine weighs on all alike.
    Bytes decoded;
    decoded.reserve(original.size());
    double into_memory = 1e30, discarding = 1e30, test = 1e30, extract = 1e30;
    for (int i = 0; i < runs; ++i) {
        into_memory = std::min(into_memory, seconds_of([&] {
                                   hako::codec::MemorySource in(packed, 4096);
                                   decoded.clear();
                                   hako::codec::VectorSink sink(decoded);
                                   static_cast<void>(hako::codec::lh1_decode(
                                       in, sink, static_cast<std::uint32_t>(original.size()),
                                       static_cast<std::uint32_t>(packed.size())));
                               }));
        discarding = std::min(discarding, seconds_of([&] {
                                  hako::codec::MemorySource in(packed, 4096);
                                  DiscardSink sink;
                                  static_cast<void>(hako::codec::lh1_decode(
                                      in, sink, static_cast<std::uint32_t>(original.size()),
                                      static_cast<std::uint32_t>(packed.size())));
                              }));
        test = std::min(test, seconds_of([&] { run_or_die(dir, "t"); }));
        fs::remove(dir / "BIG.TXT");
        extract = std::min(extract, seconds_of([&] { run_or_die(dir, "e"); }));
    }
    if (decoded != original) {
        std::fprintf(stderr, "the decoder did not restore the member\n");
        return 1;
    }
    fs::remove_all(dir);

    std::printf("member: %zu bytes, %zu packed (best of %d runs)\n", original.size(), packed.size(),
                runs);
    const auto line = [&](const char* what, double seconds) {
        std::printf("%-22s %7.3f s  %7.1f MB/s  %+6.1f%%  %+6.1f%%\n", what, seconds,
                    original.size() / seconds / 1e6, (seconds / into_memory - 1) * 100,
                    (seconds / discarding - 1) * 100);
    };
    std::printf("%-22s %9s  %12s  %7s  %7s\n", "", "time", "speed", "vs mem", "vs none");
    line("decoder into memory", into_memory);
    line("decoder keeping none", discarding);
    line("hako t", test);
    line("hako e", extract);
    return 0;
}
