// lh1_decode.cpp -- restores "-lh1-" members: adaptive Huffman symbols, fixed-code positions.
#include <array>

#include "codec/huffman_model.h"
#include "codec/lh1.h"

namespace hako::codec {

namespace {

// The coded bits, most significant first, in a 16-bit buffer. The fill pattern decides which
// filler byte stands in past the end of the data, so it is kept exactly.
struct BitReader {
    ByteSource& in;
    std::uint16_t bit_buffer = 0;
    unsigned bit_count = 0;

    int packed_byte(int filler) {
        const int c = in.get();
        return c == END_OF_INPUT ? filler : c;
    }

    void load_two() {
        const int high = packed_byte(0xFF);
        bit_buffer = static_cast<std::uint16_t>(high << 8 | packed_byte(0xFF));
        bit_count = 16;
    }

    // One bit for decode_symbol. The buffer is empty only before a member's first symbol; after
    // that it is reloaded the moment its last bit is taken.
    unsigned next_bit() {
        if (bit_count == 0) load_two();
        const unsigned bit = bit_buffer >> 15;
        bit_buffer = static_cast<std::uint16_t>(bit_buffer << 1);
        if (--bit_count == 0) load_two();
        return bit;
    }

    // The next n bits, 1 <= n <= 8.
    unsigned take_bits(unsigned n) {
        if (bit_count <= 8) {
            bit_buffer =
                static_cast<std::uint16_t>(bit_buffer | packed_byte(0x00) << (8 - bit_count));
            bit_count += 8;
        }
        const unsigned bits = bit_buffer >> (16 - n);
        bit_buffer = static_cast<std::uint16_t>(bit_buffer << n);
        bit_count -= n;
        return bits;
    }
};

unsigned decode_position(BitReader& bits) {
    const unsigned v = bits.take_bits(8);
    const unsigned n = POSITION_DECODE_LENGTH[v];
    const unsigned e = bits.take_bits(n - 2);
    return unsigned{POSITION_DECODE_HIGH[v]} << 6 | (((v << (n - 2)) + e) & 63);
}

}  // namespace

void lh1_decode(ByteSource& in, ByteSink& out, std::uint32_t original_size) {
    if (original_size == 0) {
        out.finish();
        return;
    }
    HuffmanModel model;
    model_reset(model);
    std::array<std::uint8_t, RING_SIZE> window;
    ring_fill(window);
    BitReader bits{in};
    unsigned r = RING_SIZE - MAX_MATCH;
    // Unsigned, so that members up to 4 GiB - 1 restore.
    std::uint32_t remaining = original_size;
    do {
        const int c = decode_symbol(model, bits);
        if (c < 256) {
            out.put(static_cast<std::uint8_t>(c));
            window[r] = static_cast<std::uint8_t>(c);
            r = (r + 1) % RING_SIZE;
            --remaining;
        } else {
            unsigned s = (r - decode_position(bits) - 1) % RING_SIZE;
            // A last match that runs past the original size (damaged data) is cut there, so
            // the sink never gets more than the member's bytes.
            std::uint32_t length = static_cast<std::uint32_t>(c - 253);
            if (length > remaining) length = remaining;
            remaining -= length;
            while (length-- > 0) {
                const std::uint8_t b = window[s];
                window[r] = b;
                out.put(b);
                s = (s + 1) % RING_SIZE;
                r = (r + 1) % RING_SIZE;
            }
        }
    } while (remaining > 0);
    out.finish();
}

}  // namespace hako::codec
