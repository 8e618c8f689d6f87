// lz5_decode.cpp -- restores "-lz5-" members: flag groups of literals and absolute matches.
#include <array>

#include "codec/huffman_model.h"
#include "codec/lz5.h"

namespace hako::codec {

DecodeResult lz5_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size,
                        std::uint32_t packed_size) {
    if (original_size == 0) {
        out.finish();
        return DecodeResult::complete;
    }
    std::array<std::uint8_t, RING_SIZE> window;
    ring_fill(window);
    // Every item is read whole before the next, so sound data ends within its packed bytes and
    // before the end of the input, whatever the packed size says.
    std::uint32_t left = packed_size;
    bool damaged = false;
    const auto packed_byte = [&] {
        const int c = left == 0 ? END_OF_INPUT : in.get();
        if (c == END_OF_INPUT) {
            damaged = true;
            return 0xFFu;
        }
        --left;
        return static_cast<unsigned>(c);
    };
    unsigned r = RING_SIZE - 18;
    unsigned flags = 0;
    unsigned mask = 0x80;
    // Unsigned, so that members up to 4 GiB - 1 restore.
    std::uint32_t remaining = original_size;
    do {
        mask = (mask << 1 | mask >> 7) & 0xFF;
        if (mask == 0x01) flags = packed_byte();
        const unsigned c = packed_byte();
        if (flags & mask) {
            out.put(static_cast<std::uint8_t>(c));
            window[r] = static_cast<std::uint8_t>(c);
            r = (r + 1) % RING_SIZE;
            --remaining;
        } else {
            const unsigned c2 = packed_byte();
            unsigned i = c + 16 * (c2 & 0xF0);
            // A last match that runs past the original size (damaged data) is cut there, so
            // the sink never gets more than the member's bytes.
            std::uint32_t length = (c2 & 0x0F) + 3;
            if (length > remaining) length = remaining;
            remaining -= length;
            while (length-- > 0) {
                const std::uint8_t b = window[i];
                window[r] = b;
                out.put(b);
                i = (i + 1) % RING_SIZE;
                r = (r + 1) % RING_SIZE;
            }
        }
    } while (remaining > 0 && !damaged);
    out.finish();
    return damaged ? DecodeResult::damaged : DecodeResult::complete;
}

}  // namespace hako::codec
