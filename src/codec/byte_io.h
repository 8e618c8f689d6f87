// byte_io.h -- the seam between the coders and whoever holds the bytes.
//
// A coder reads from a ByteSource and writes to a ByteSink. Both expose a window into a buffer;
// the per-byte path is one compare and one load or store. Only when the window is used up does
// the owner's virtual refill() or drain() run, once per buffer. The checked archive streams are
// one pair of adapters; the memory adapters below serve tests, fuzzers and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace hako::codec {

// What ByteSource::get gives after the last byte: distinct from every byte value.
inline constexpr int END_OF_INPUT = -1;

// How a decoder ended. `damaged`: the member's data ran out before its bytes did (its packed
// bytes and the look-ahead that sound data can need were used up), so it was stopped there.
// `no_memory`: the decoder's state could not be had; nothing was read or written.
enum class DecodeResult { complete, damaged, no_memory };

class ByteSource {
  public:
    ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // The next byte, or END_OF_INPUT once the source is exhausted (and on every later call).
    int get() {
        if (next_ != end_) [[likely]]
            return *next_++;
        return refill() ? *next_++ : END_OF_INPUT;
    }

    // For coders that read ahead in bulk: the bytes the window still holds (maybe none), and
    // taking the first n of them as n calls of get() would. REQUIRES: n <= buffered().size().
    std::span<const std::uint8_t> buffered() const {
        return {next_, static_cast<std::size_t>(end_ - next_)};
    }
    void skip(std::size_t n) { next_ += n; }

  protected:
    ~ByteSource() = default;
    // REQUIRES: next_ == end_. Either makes next_ < end_ and returns true, or returns false.
    virtual bool refill() = 0;

    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

class ByteSink {
  public:
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    void put(std::uint8_t byte) {
        if (next_ == end_) [[unlikely]]
            drain();
        *next_++ = byte;
    }

    // The same as put() for each byte in turn. Coders hand over what they restore in long runs
    // through it, so an owner may take whole blocks from the run itself instead of the window.
    virtual void write(std::span<const std::uint8_t> bytes) { copy_to_window(bytes); }

    // Called by every decoder as its last act: accounts for what is still buffered. The bytes
    // may stay buffered; the owner decides when they are written.
    virtual void finish() {}

  protected:
    ~ByteSink() = default;
    // REQUIRES: next_ == end_. Hands the full window on and makes next_ < end_ again.
    virtual void drain() = 0;

    // put() for each byte in turn, a window at a time.
    void copy_to_window(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (next_ == end_) drain();
            const std::size_t room = static_cast<std::size_t>(end_ - next_);
            const std::size_t n = bytes.size() < room ? bytes.size() : room;
            std::memcpy(next_, bytes.data(), n);
            next_ += n;
            bytes = bytes.subspan(n);
        }
    }

    std::uint8_t* next_ = nullptr;
    std::uint8_t* end_ = nullptr;
};

// Reads a span of memory, optionally in pieces of `piece` bytes so that refills get exercised.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::span<const std::uint8_t> data, std::size_t piece = 0)
        : data_(data), piece_(piece == 0 ? data.size() : piece) {}

  private:
    bool refill() override {
        if (offset_ >= data_.size()) return false;
        std::size_t n = data_.size() - offset_;
        if (n > piece_) n = piece_;
        next_ = data_.data() + offset_;
        end_ = next_ + n;
        offset_ += n;
        return true;
    }

    std::span<const std::uint8_t> data_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

// Appends to a vector through a fixed window, as the file sinks do.
class VectorSink final : public ByteSink {
  public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) { reset_window(); }
    ~VectorSink() { finish(); }

    void finish() override {
        out_.insert(out_.end(), window_, next_);
        reset_window();
    }

  private:
    void drain() override { finish(); }
    void reset_window() {
        next_ = window_;
        end_ = window_ + sizeof window_;
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t window_[4096];
};

}  // namespace hako::codec
