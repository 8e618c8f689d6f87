// fuzz_parse_header.cpp -- any archive bytes must walk header by header, in memory, without an
// over-read, and every header given must be one that the checks let through.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "archive/member_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hako;
    const std::span<const std::uint8_t> bytes(data, size);
    archive::MemberHeader header;
    std::size_t at = 0;
    while (auto read = archive::parse_header(bytes.subspan(at), header)) {
        const std::size_t length = header.total_size();
        const std::span<const std::uint8_t> given = bytes.subspan(at, std::min(length, size - at));
        // The header lies whole in the input, as the record holds it with nothing of an
        // earlier header behind it, with a sound checksum and a name within it.
        if (read->data_start != length || given.size() != length ||
            !std::equal(given.begin(), given.end(), header.bytes.begin()) ||
            !std::all_of(header.bytes.begin() + static_cast<long>(length), header.bytes.end(),
                         [](std::uint8_t b) { return b == 0; }) ||
            header_checksum(header) != header.bytes[1] ||
            read->stored_name.size() > header.name_length() ||
            std::size_t{header.name_length()} + 20 > header.size() ||
            !read->stored_name.ends_with(read->bare_name))
            std::abort();
        // What a listing reads of every header.
        volatile std::uint32_t sink = header.packed_size() ^ header.original_size() ^ header.crc() ^
                                      header.stamp() ^
                                      static_cast<std::uint32_t>(method_index(header));
        (void)sink;
        if (header.packed_size() > size - at - length) break;
        at += length + header.packed_size();
    }
    return 0;
}
