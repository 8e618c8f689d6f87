// sinks.h -- where the benchmarks' decoders put their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/byte_io.h"

namespace hako::bench {

// Copies each full 4,096-byte window into a buffer of fixed size, as a file stream would.
class BufferSink final : public codec::ByteSink {
  public:
    explicit BufferSink(std::vector<std::uint8_t>& out) : out_(out) { reset_window(); }
    void finish() override {
        const std::size_t n = static_cast<std::size_t>(next_ - window_);
        if (used_ + n > out_.size()) out_.resize(used_ + n);
        std::memcpy(out_.data() + used_, window_, n);
        used_ += n;
        reset_window();
    }
    std::size_t used() const { return used_; }

  private:
    void drain() override { finish(); }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }
    std::vector<std::uint8_t>& out_;
    std::size_t used_ = 0;
    std::uint8_t window_[4096];
};

// Throws every byte away, a window at a time, as test mode does.
class DiscardSink final : public codec::ByteSink {
  public:
    DiscardSink() { drain(); }

  private:
    void drain() override {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }
    std::uint8_t window_[4096];
};

}  // namespace hako::bench
