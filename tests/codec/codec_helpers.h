// codec_helpers.h -- running the coders over byte vectors, and the CRC-16 the tests pin with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/lh1.h"
#include "codec/lz5.h"

namespace hako::codec::test {

using Bytes = std::vector<std::uint8_t>;

// CRC-16 with the reflected constant 0xA001, initial value 0, computed bit by bit.
inline std::uint16_t crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// `piece` > 0 feeds the coder that many bytes per refill.
// `size` is what the encoder is told the source holds (its size by default).
inline Bytes lh1_encoded(std::span<const std::uint8_t> data, std::size_t piece = 0,
                         Lh1EncoderRun* run = nullptr, std::size_t size = SIZE_MAX) {
    Lh1EncoderRun fresh;
    Bytes out;
    MemorySource in(data, piece);
    std::optional<std::uint32_t> written;
    {
        VectorSink sink(out);
        written = lh1_encode(run ? *run : fresh, in, sink,
                             static_cast<std::uint32_t>(size == SIZE_MAX ? data.size() : size));
    }
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(written.value_or(0), out.size());
    return out;
}

// A packed size that says more than the input holds.
inline constexpr std::uint32_t UNBOUNDED = UINT32_MAX;

// Decodes a member whose packed size is the data's and expects it to be whole.
inline Bytes lh1_decoded(std::span<const std::uint8_t> data, std::uint32_t size,
                         std::size_t piece = 0) {
    Bytes out;
    MemorySource in(data, piece);
    VectorSink sink(out);
    EXPECT_EQ(lh1_decode(in, sink, size, static_cast<std::uint32_t>(data.size())),
              DecodeResult::complete);
    return out;
}

inline Bytes lz5_decoded(std::span<const std::uint8_t> data, std::uint32_t size) {
    Bytes out;
    MemorySource in(data);
    VectorSink sink(out);
    EXPECT_EQ(lz5_decode(in, sink, size, static_cast<std::uint32_t>(data.size())),
              DecodeResult::complete);
    return out;
}

// Counts what it is given and keeps none of it, like the test command's null output.
class CountingSink final : public ByteSink {
  public:
    CountingSink() { reset_window(); }
    void finish() override {
        count += static_cast<std::size_t>(next_ - window_);
        ++finishes;
        reset_window();
    }
    std::size_t count = 0;
    int finishes = 0;
    std::size_t limit = SIZE_MAX;  // throws once more than this many bytes have come

  private:
    void drain() override {
        count += sizeof window_;
        reset_window();
        if (count > limit) throw std::length_error("enough");
    }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }
    std::uint8_t window_[4096];
};

// A source that counts the bytes taken from it.
class CountingSource final : public ByteSource {
  public:
    explicit CountingSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t taken() const { return offset_ - static_cast<std::size_t>(end_ - next_); }

  private:
    bool refill() override {
        if (offset_ >= data_.size()) return false;
        next_ = data_.data() + offset_;
        end_ = next_ + 1;
        ++offset_;
        return true;
    }
    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
};

}  // namespace hako::codec::test
