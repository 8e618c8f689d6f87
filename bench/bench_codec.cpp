// bench_codec.cpp -- throughput, ratio and peak memory of the "-lh1-" coders next to zlib
// (level 6 compress, and uncompress) and the gzip program (gzip -6, gzip -d, as users run it,
// file in and output to /dev/null) over the fixed corpus of corpus.h.
//
// Usage: bench_codec [MiB per corpus file, default 16]. The coders run over memory through
// 4,096-byte windows, as they do over the archive streams; memory is measured in a child
// process as the growth of its peak resident set over its size before the run.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "codec/lh1.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hako::codec::VectorSink;

double seconds_of(const std::function<void()>& run, int repeats) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

// Runs `work` in a child and gives the growth of its peak resident set, in KiB.
long peak_growth_kib(const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const long before = status_kib("VmRSS:");
        work();
        const long growth = status_kib("VmHWM:") - before;
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return growth;
}

// MiB/s of the shell command over `mib` MiB of original bytes, best of `repeats`.
double command_speed(const std::string& command, double mib, int repeats) {
    return mib / seconds_of(
                     [&] {
                         if (std::system(command.c_str()) != 0)
                             std::fprintf(stderr, "failed: %s\n", command.c_str());
                     },
                     repeats);
}

struct Row {
    std::string name;
    double size_mib;
    double lh1_ratio, zlib_ratio;
    double enc, zenc, dec, zdec;  // MiB/s of original bytes
    double genc, gdec;            // the gzip program, MiB/s of original bytes
    long enc_kib, dec_kib;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    const std::size_t size = mib << 20;
    const int repeats = 2;
    std::vector<Row> rows;
    for (const auto& file : hako::bench::CORPUS) {
        const Bytes data = file.make(size);
        Row row{std::string(file.name), double(size) / (1 << 20), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

        // Capacity is taken once, so the runs copy each window into memory and never regrow.
        Bytes coded;
        coded.reserve(size + size / 8 + 64);
        std::size_t coded_size = 0;
        const auto encode = [&] {
            hako::codec::Lh1EncoderRun run;
            hako::codec::MemorySource in(data, 4096);
            coded.clear();
            VectorSink out(coded);
            const auto written =
                hako::codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(size));
            out.finish();
            coded_size = written.value_or(0);
        };
        row.enc = row.size_mib / seconds_of(encode, repeats);
        Bytes decoded;
        decoded.reserve(size);
        const auto decode = [&] {
            hako::codec::MemorySource in(std::span(coded.data(), coded_size), 4096);
            decoded.clear();
            VectorSink out(decoded);
            static_cast<void>(hako::codec::lh1_decode(in, out, static_cast<std::uint32_t>(size),
                                                      static_cast<std::uint32_t>(coded_size)));
        };
        row.dec = row.size_mib / seconds_of(decode, repeats);
        if (decoded != data) {
            std::fprintf(stderr, "%s: -lh1- round trip FAILED\n", row.name.c_str());
            return 1;
        }
        row.lh1_ratio = double(coded_size) / double(size);

        Bytes zcoded(compressBound(size));
        uLongf zsize = 0;
        row.zenc = row.size_mib / seconds_of(
                                      [&] {
                                          zsize = zcoded.size();
                                          compress2(zcoded.data(), &zsize, data.data(), size, 6);
                                      },
                                      repeats);
        Bytes zdecoded(size);
        row.zdec = row.size_mib / seconds_of(
                                      [&] {
                                          uLongf n = size;
                                          uncompress(zdecoded.data(), &n, zcoded.data(), zsize);
                                      },
                                      repeats);
        if (zdecoded != data) {
            std::fprintf(stderr, "%s: zlib round trip FAILED\n", row.name.c_str());
            return 1;
        }
        row.zlib_ratio = double(zsize) / double(size);

        const std::string plain = "/tmp/hako-bench-" + std::to_string(getpid());
        std::ofstream(plain, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
        row.genc =
            command_speed("gzip -6 -c " + plain + " > " + plain + ".gz", row.size_mib, repeats);
        row.gdec = command_speed("gzip -d -c " + plain + ".gz > /dev/null", row.size_mib, repeats);
        std::remove(plain.c_str());
        std::remove((plain + ".gz").c_str());

        // Memory: the coder's own, with input and output already resident.
        row.enc_kib = peak_growth_kib(encode);
        row.dec_kib = peak_growth_kib(decode);
        rows.push_back(row);
    }

    std::printf("%-7s %5s | %6s %6s | %9s %9s %6s | %9s %9s %6s | %8s %8s\n", "file", "MiB", "lh1",
                "zlib", "lh1 enc", "zlib enc", "x zlib", "lh1 dec", "zlib dec", "x zlib", "enc KiB",
                "dec KiB");
    std::printf("%-7s %5s | %6s %6s | %9s %9s %6s | %9s %9s %6s | %8s %8s\n", "", "", "ratio",
                "ratio", "MiB/s", "MiB/s", "", "MiB/s", "MiB/s", "", "peak+", "peak+");
    for (const Row& r : rows) {
        std::printf(
            "%-7s %5.0f | %6.3f %6.3f | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f | %8ld %8ld\n",
            r.name.c_str(), r.size_mib, r.lh1_ratio, r.zlib_ratio, r.enc, r.zenc, r.enc / r.zenc,
            r.dec, r.zdec, r.dec / r.zdec, r.enc_kib, r.dec_kib);
    }
    std::printf("\n%-7s | %9s %9s %6s | %9s %9s %6s\n", "file", "lh1 enc", "gzip -6", "x gzip",
                "lh1 dec", "gzip -d", "x gzip");
    for (const Row& r : rows)
        std::printf("%-7s | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f\n", r.name.c_str(), r.enc, r.genc,
                    r.enc / r.genc, r.dec, r.gdec, r.dec / r.gdec);
    std::printf(
        "targets (x zlib or x gzip): encode text 0.6, binary 1.0, random 0.6; decode text 0.6, "
        "binary 0.45, random 0.25; peak+ at most 4096 KiB each\n");
    return 0;
}
