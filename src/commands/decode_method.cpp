// decode_method.cpp -- which decoder restores which method.
#include "commands/decode_method.h"

#include "archive/member_header.h"
#include "codec/lh1.h"
#include "codec/lh5.h"
#include "codec/lz5.h"

namespace hako::commands {

bool is_coded_method(int method) {
    return method == archive::METHOD_LH1 || method == archive::METHOD_LZ5 ||
           (method >= archive::METHOD_LH4 && method <= archive::METHOD_LH7);
}

codec::DecodeResult decode_method(int method, codec::ByteSource& in, codec::ByteSink& out,
                                  std::uint32_t original_size, std::uint32_t packed_size) {
    switch (method) {
        case archive::METHOD_LZ5:
            return codec::lz5_decode(in, out, original_size, packed_size);
        case archive::METHOD_LH4:
            return codec::lh5_decode(in, out, original_size, packed_size,
                                     codec::LH4_DICTIONARY_BITS);
        case archive::METHOD_LH5:
            return codec::lh5_decode(in, out, original_size, packed_size,
                                     codec::LH5_DICTIONARY_BITS);
        case archive::METHOD_LH6:
            return codec::lh5_decode(in, out, original_size, packed_size,
                                     codec::LH6_DICTIONARY_BITS);
        case archive::METHOD_LH7:
            return codec::lh5_decode(in, out, original_size, packed_size,
                                     codec::LH7_DICTIONARY_BITS);
        default:
            return codec::lh1_decode(in, out, original_size, packed_size);
    }
}

}  // namespace hako::commands
