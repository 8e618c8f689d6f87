// discard_sink.h -- the sink of the decoding benchmarks: it throws every byte away, a window at a
// time, as test mode does.
#pragma once

#include <cstdint>

#include "codec/byte_io.h"

namespace hako::bench {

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
