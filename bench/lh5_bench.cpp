// lh5_bench.cpp -- "-lh5-" and "-lh7-" decoding of real files next to the gzip program's
// decoding of the same files, on one processor.
//
// Usage: lh5_bench [runs, default 7] [MiB per corpus, default 16] [processor, default the last
// one this process may use]. Joins the text of /usr/share/doc and the programs of /usr/bin,
// codes each with the test encoder (both methods) and with gzip -6, then, pinned to the one
// processor (gzip inherits it), times in turns: the decoder over memory through 4,096-byte
// windows into a sink that keeps nothing, and `gzip -d -c FILE.gz > /dev/null` as users run it.
// Prints the median of each; the target is at least gzip's speed.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/discard_sink.h"
#include "codec/lh5.h"
#include "support/lh5_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using hako::bench::DiscardSink;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

long file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(in.tellg());
}

struct Row {
    std::string name;
    unsigned bits;
    Bytes original;
    Bytes coded;
    std::string gz;
    std::vector<double> decode, gunzip;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16) << 20;
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpu = c;
    if (argc > 3) cpu = std::atoi(argv[3]);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "cannot keep to processor %d\n", cpu);
        return 1;
    }

    const std::string work = "/tmp/hako-lh5-bench-" + std::to_string(getpid());
    std::vector<Row> rows;
    for (const bool programs : {false, true}) {
        const Bytes data = hako::bench::real_files(programs, size);
        const std::string name = programs ? "binaries" : "text";
        const std::string plain = work + "-" + name;
        write_file(plain, data);
        if (std::system(("gzip -6 -c " + plain + " > " + plain + ".gz").c_str()) != 0) return 1;
        std::remove(plain.c_str());
        for (const unsigned bits :
             {hako::codec::LH5_DICTIONARY_BITS, hako::codec::LH7_DICTIONARY_BITS}) {
            std::fprintf(stderr, "coding %s (%zu bytes) with %u-bit dictionary\n", name.c_str(),
                         data.size(), bits);
            rows.push_back(
                {name, bits, data, hako::test::lh5_encode(data, bits), plain + ".gz", {}, {}});
            // Checked once, whole, before it is timed.
            Bytes back;
            {
                hako::codec::MemorySource in(rows.back().coded, 4096);
                hako::codec::VectorSink out(back);
                if (hako::codec::lh5_decode(in, out, static_cast<std::uint32_t>(data.size()),
                                            static_cast<std::uint32_t>(rows.back().coded.size()),
                                            bits) != hako::codec::DecodeResult::complete)
                    back.clear();
            }
            if (back != data) {
                std::fprintf(stderr, "%s: round trip FAILED\n", name.c_str());
                return 1;
            }
        }
    }

    // In turns, so that a busy moment of the shared machine falls on both alike.
    for (int r = 0; r < runs; ++r) {
        for (Row& row : rows) {
            auto start = std::chrono::steady_clock::now();
            hako::codec::MemorySource in(row.coded, 4096);
            DiscardSink out;
            static_cast<void>(
                hako::codec::lh5_decode(in, out, static_cast<std::uint32_t>(row.original.size()),
                                        static_cast<std::uint32_t>(row.coded.size()), row.bits));
            row.decode.push_back(seconds_since(start));
            start = std::chrono::steady_clock::now();
            if (std::system(("gzip -d -c " + row.gz + " > /dev/null").c_str()) != 0) return 1;
            row.gunzip.push_back(seconds_since(start));
        }
    }
    std::printf("processor %d, %d runs, medians\n", cpu, runs);
    std::printf("%-8s %-6s %6s | %7s %7s | %9s %9s %7s\n", "file", "method", "MiB", "ratio",
                "gzip -6", "MiB/s", "gzip -d", "x gzip");
    for (const Row& row : rows) {
        const double mib = double(row.original.size()) / (1 << 20);
        const double ours = mib / median(row.decode);
        const double theirs = mib / median(row.gunzip);
        std::printf("%-8s %-6s %6.1f | %7.3f %7.3f | %9.1f %9.1f %7.2f\n", row.name.c_str(),
                    row.bits == hako::codec::LH5_DICTIONARY_BITS ? "-lh5-" : "-lh7-", mib,
                    double(row.coded.size()) / double(row.original.size()),
                    double(file_size(row.gz)) / double(row.original.size()), ours, theirs,
                    ours / theirs);
    }
    std::printf("target: x gzip at least 1.00 for each\n");
    for (const Row& row : rows) std::remove(row.gz.c_str());
    return 0;
}
