// ahead_support.h -- the archive that the runs on every processor are compared on, and where
// its members lie.
#pragma once

#include "commands/update_support.h"

namespace hako::test {

// Many small members, real licences, members of a few blocks (the steps of the progress line)
// and, with `large`, one beyond what is decoded ahead, which the main thread streams (last, so
// that the runs that stop early need not decode it).
inline void make_folder(const fs::path& root, bool large = true) {
    for (int i = 0; i < 120; ++i)
        write_file(
            root / "many" / ("m" + std::to_string(i)),
            std::string(static_cast<std::size_t>(i * 11), static_cast<char>('a' + i % 26)) +
                random_bytes(static_cast<std::size_t>(i % 7), 50u + static_cast<unsigned>(i)));
    copy_licences(root / "lic");
    for (std::size_t size : {4095u, 4096u, 8192u, 8193u, 70000u, 300000u}) {
        std::string content = random_bytes(size, static_cast<unsigned>(size));
        for (std::size_t k = 0; k < content.size() / 2; ++k) content[k] = "abcab cab"[k % 9];
        write_file(root / "blocks" / ("b" + std::to_string(size)), content);
    }
    // Restored beyond what is held ahead, yet quick to decode under the sanitizers.
    if (large)
        write_file(root / "big" / "zlarge", random_bytes(4096, 7) + std::string(17u << 20, '\0'));
}

struct Place {
    std::size_t header = 0;  // offset of the header
    std::size_t data = 0;    // of the first data byte
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
    std::string method;
};

inline std::vector<Place> walk(const std::vector<std::uint8_t>& bytes) {
    std::vector<Place> places;
    for (std::size_t at = 0; at < bytes.size() && bytes[at] != 0;) {
        Place p;
        p.header = at;
        p.data = at + bytes[at] + 2;
        p.packed = le(bytes, at + 7, 4);
        p.original = le(bytes, at + 11, 4);
        p.method.assign(bytes.begin() + static_cast<long>(at + 2),
                        bytes.begin() + static_cast<long>(at + 7));
        places.push_back(p);
        at = p.data + p.packed;
    }
    return places;
}

// The member's packed size made `packed`, its checksum mended: its data runs into the next one.
inline void set_packed(std::vector<std::uint8_t>& bytes, const Place& p, std::uint32_t packed) {
    for (int k = 0; k < 4; ++k)
        bytes[p.header + 7 + static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>(packed >> (8 * k));
    std::uint32_t sum = 0;
    for (std::size_t i = p.header + 2; i < p.data; ++i) sum += bytes[i];
    bytes[p.header + 1] = static_cast<std::uint8_t>(sum);
}

// The settings that load the fault library into hako with the reads of t.lzh failing at byte
// `offset` from the `nth` time on: `how` is "eio" or "short".
inline std::vector<std::string> faulty_reads(std::size_t offset, const char* how, int nth = 1) {
    return {
        "LD_PRELOAD=" + std::string(HAKO_FAULT_PRELOAD),
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
        "HAKO_FAULT_READ=t.lzh:" + std::to_string(offset) + ":" + how + ":" + std::to_string(nth)};
}

// The first member of `method` with at least `at_least` packed bytes and an original size from
// `original_from` up to what is decoded ahead.
inline const Place& find_member(const std::vector<Place>& places, std::string_view method,
                                std::uint32_t at_least, std::uint32_t original_from = 0) {
    for (const Place& p : places)
        if (p.method == method && p.packed >= at_least && p.original >= original_from &&
            p.original < (16u << 20))
            return p;
    ADD_FAILURE() << "no member " << method << " of " << at_least;
    return places.front();
}

// A break at the pool's platform call `at` (or a kill at its change of a file) must leave what
// one at some call leaves without helpers, whose calls are others (they read the members' data,
// they write a member's coding or its file in other pieces). The candidates: the runs without
// helpers, stopped at the calls that give `measure` the value that `pooled` has (it only grows
// with the call the stop comes at), found by steps growing from `at` and then by halving.
// `run(call)` runs without helpers, stopped at `call`.
template <typename Outcome, typename Run, typename Measure>
std::vector<Outcome> runs_measuring_the_same(int at, const Outcome& pooled, Run run,
                                             Measure measure) {
    const auto wanted = measure(pooled);
    const auto short_at = [&](int call) { return measure(run(call)) < wanted; };
    // The first call whose run is not short lies in (low, high].
    int low = at;
    int high = at;
    if (short_at(at)) {
        for (int step = 16; short_at(at + step); step *= 2) low = at + step;
        high = low == at ? at + 16 : 2 * low - at;
    } else {
        int step = 16;
        while (at - step > 1 && !short_at(at - step)) step *= 2;
        low = std::max(0, at - step);
        high = step == 16 ? at : at - step / 2;
    }
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (short_at(middle) ? low : high) = middle;
    }
    std::vector<Outcome> candidates;
    for (int call = high; call < high + 64; ++call) {
        Outcome one = run(call);
        if (measure(one) != wanted) break;
        candidates.push_back(std::move(one));
    }
    return candidates;
}

// For breaks: the lengths of standard output and the error stream, which `result(outcome)`
// gives.
template <typename Outcome, typename Run, typename Result>
std::vector<Outcome> breaks_of_same_lengths(int at, const Outcome& pooled, Run run, Result result) {
    return runs_measuring_the_same(at, pooled, run, [&](const Outcome& o) {
        return std::pair{result(o).out.size(), result(o).err.size()};
    });
}

}  // namespace hako::test
