// decode_method.cpp -- which decoder restores which method.
#include "commands/decode_method.h"

#include <array>

#include "archive/member_header.h"
#include "codec/lh1.h"
#include "codec/lh5.h"
#include "codec/lz5.h"

namespace hako::commands {

// The range test spans the same methods that decode_method looks up in its dictionary table, so
// the two must change together.
bool is_coded_method(int method) {
    return method == archive::METHOD_LH1 || method == archive::METHOD_LZ5 ||
           (method >= archive::METHOD_LH4 && method <= archive::METHOD_LH7);
}

codec::DecodeResult decode_method(int method, codec::ByteSource& in, codec::ByteSink& out,
                                  std::uint32_t original_size, std::uint32_t packed_size) {
    // The later methods differ in their dictionary's size alone.
    constexpr std::array<unsigned, 4> DICTIONARY_BITS = {
        codec::LH4_DICTIONARY_BITS, codec::LH5_DICTIONARY_BITS, codec::LH6_DICTIONARY_BITS,
        codec::LH7_DICTIONARY_BITS};
    // The table is indexed by distance from METHOD_LH4, so its entries must stay in method order.
    // This check catches a wrong number of entries, not a wrong order.
    static_assert(archive::METHOD_LH7 - archive::METHOD_LH4 + 1 == DICTIONARY_BITS.size());
    if (method >= archive::METHOD_LH4 && method <= archive::METHOD_LH7)
        return codec::lh5_decode(
            in, out, original_size, packed_size,
            DICTIONARY_BITS[static_cast<std::size_t>(method - archive::METHOD_LH4)]);
    if (method == archive::METHOD_LZ5)
        return codec::lz5_decode(in, out, original_size, packed_size);
    // Reached for every value not matched above, not METHOD_LH1 alone, so is_coded_method must
    // hold for the method before the call.
    return codec::lh1_decode(in, out, original_size, packed_size);
}

}  // namespace hako::commands
