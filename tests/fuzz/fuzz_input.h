// fuzz_input.h -- what the codec fuzz targets share: splitting an input into a member size, a
// read piece and the coded bytes, and a sink that checks the decoders' count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/byte_io.h"

namespace hako::fuzz {

// Inputs begin with three bytes of original size (taken below 128 KiB, so every run is short,
// yet long enough for model rebuilds) and one
// byte that sets how many bytes each refill gives (0: all at once).
struct FuzzInput {
    std::uint32_t original_size = 0;
    std::size_t piece = 0;
    std::span<const std::uint8_t> coded;
};

inline FuzzInput split_input(const std::uint8_t* data, std::size_t size) {
    FuzzInput input;
    if (size < 4) {
        input.coded = std::span<const std::uint8_t>(data, size);
        return input;
    }
    input.original_size = (data[0] | data[1] << 8 | std::uint32_t{data[2]} << 16) % (1u << 17);
    input.piece = data[3];
    input.coded = std::span<const std::uint8_t>(data + 4, size - 4);
    return input;
}

// Keeps none of the bytes: counts them, and aborts the run when a decoder gives more bytes than
// the member holds, fewer while it says the member is whole, or never finishes.
class CheckingSink final : public codec::ByteSink {
  public:
    explicit CheckingSink(std::uint32_t expected) : expected_(expected) { reset_window(); }
    void finish() override {
        count_ += static_cast<std::size_t>(next_ - window_);
        ++finishes_;
        reset_window();
    }
    void check(codec::DecodeResult result) const {
        if (result == codec::DecodeResult::no_memory || finishes_ < 1 || count_ > expected_)
            std::abort();
        if (result == codec::DecodeResult::complete && count_ != expected_) std::abort();
    }

  private:
    void drain() override {
        count_ += sizeof window_;
        if (count_ > expected_) std::abort();
        reset_window();
    }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }
    std::size_t count_ = 0;
    std::size_t expected_;
    int finishes_ = 0;
    std::uint8_t window_[4096];
};

}  // namespace hako::fuzz
