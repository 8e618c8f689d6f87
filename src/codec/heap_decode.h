// heap_decode.h -- the entry shared by the decoders whose state is too large for a small stack.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "codec/byte_io.h"

namespace hako::codec {

// Makes a Decoder from `args` on the heap and runs it, unless `original_size` is 0, then calls
// out.finish(). Decoder has run() and a `damaged` flag. The state is taken without an
// exception, so that the caller can say there is no memory: no_memory when it cannot be had,
// with nothing read or written and `out` not finished.
template <class Decoder, class... Args>
DecodeResult decode_on_heap(ByteSink& out, std::uint32_t original_size, Args&&... args) {
    bool damaged = false;
    if (original_size > 0) {
        const std::unique_ptr<Decoder> decoder(new (std::nothrow)
                                                   Decoder(std::forward<Args>(args)...));
        if (!decoder) return DecodeResult::no_memory;
        decoder->run();
        damaged = decoder->damaged;
    }
    out.finish();
    return damaged ? DecodeResult::damaged : DecodeResult::complete;
}

}  // namespace hako::codec
