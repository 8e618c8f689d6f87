// fuzz_parse_header.cpp -- any archive bytes must walk header by header, at every level, in
// memory, without an over-read, and every header given must be one that the checks let through.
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
        const std::span<const std::uint8_t> rest = bytes.subspan(at);
        // The header lies whole in the input, as the record holds it, of the length its sizes
        // give, with a sound checksum at the levels that have one.
        if (read->data_start != length || rest.size() < length ||
            !std::equal(header.bytes.begin(), header.bytes.end(), rest.begin()) ||
            archive::header_extent(rest) != length || header.level != rest[20] ||
            header.level > 3 || !read->stored_name.ends_with(read->bare_name))
            std::abort();
        // A level-0 header is at most its size byte's 255 bytes and the two before them.
        if (header.level == 0 &&
            (header_checksum(header) != header.bytes[1] ||
             std::size_t{header.name_length()} + 20 > header.size() || length > 257))
            std::abort();
        // Level 1's extended headers lie within its packed size (the 32-bit field, unless an
        // extension gives 64-bit sizes).
        if (header.level == 1 && std::size_t{header.size()} + 2 > length) std::abort();
        if (header.level >= 2 && length > archive::MAX_LONG_HEADER) std::abort();
        // What a listing and an extraction read of every header.
        const auto moment = header.best_moment();
        volatile std::uint32_t sink = header.original_size ^ header.crc ^ header.stamp() ^
                                      header.attribute_word() ^
                                      static_cast<std::uint32_t>(method_index(header)) ^
                                      static_cast<std::uint32_t>(moment ? moment->seconds : 0);
        (void)sink;
        if (header.data_size > size - at - length) break;
        at += length + header.data_size;
    }
    return 0;
}
