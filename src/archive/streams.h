// streams.h -- buffered file streams, the running CRC-16, the progress line and the stored copy.
//
// Every member's data passes between two streams: the archive side and the file side. The
// coders see them through the ByteSource/ByteSink adapters below, whose per-byte path is a
// buffer load or store; the CRC and the progress step are paid once per 4,096-byte block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/byte_io.h"
#include "platform/platform.h"

namespace hako::archive {

// The block of the CRC and the progress steps.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 4096;
// Writes are gathered over sixteen blocks, and an archive is read as many at a time, so that a
// large file and a run of small members cost few system calls.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 16 * STREAM_BUFFER_SIZE;
inline constexpr std::size_t TRANSFER_SIZE = 10 * STREAM_BUFFER_SIZE;

// ---- CRC-16 and the progress indicator -----------------------------------------------------

// Fills the table (reflected constant 0xA001). Runs once at start-up.
void crc16_build_table();
// Advances `crc` over the bytes, without the progress step.
std::uint16_t crc16_of(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// The state shared by the checked streams for the run.
struct CheckedState {
    std::uint16_t running_crc = 0;
    bool copy_crc_mode = false;  // stored_copy feeds the CRC and the progress marks
    bool copy_crc_only = false;  // stored_copy feeds the CRC alone (a re-read is checked)
    std::string reading_name;    // named by error 13
    std::string writing_name;    // named by error 14
    // The progress indicator: block total, block counter, counter value of the next mark.
    std::uint32_t blocks = 0;
    std::uint32_t counter = 0;
    std::uint32_t next_mark = 0;
};

extern CheckedState checked;

// Prints the progress frame for a member of `size` bytes (nothing when quiet_progress is on).
void progress_start(std::uint32_t size, std::string_view label);
// One progress step and the running CRC over the bytes; nothing for an empty run.
void crc16_update(std::span<const std::uint8_t> bytes);
// The progress step alone, for a block whose CRC was taken elsewhere.
void progress_step();
// The progress steps of `count` bytes written block by block, for bytes written elsewhere.
void progress_over(std::size_t count);

class Stream;
void stored_copy(Stream& source, Stream& destination, std::uint32_t count);

// ---- Buffered streams ----------------------------------------------------------------------

// A stream's buffer of WRITE_BUFFER_SIZE bytes. It lives on the heap, taken without an
// exception: a small stack limit does not matter, and a refusal is error 15 with the clean-up.
class StreamBuffer {
  public:
    StreamBuffer() = default;
    // Error 15 when the memory cannot be had.
    static StreamBuffer take();
    std::uint8_t* data() const { return bytes_.get(); }
    std::uint8_t* begin() const { return bytes_.get(); }
    static constexpr std::size_t size() { return WRITE_BUFFER_SIZE; }
    std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// A file with a buffer used either for reading (a block at a time) or for writing. Failures of
// reads are reported by the callers (a short read is often the end of an archive); failures of
// writes and flushes are error 14 naming `checked.writing_name`.
class Stream {
  public:
    Stream() = default;
    // Takes the stream's buffer (error 15 when it cannot be had).
    explicit Stream(platform::File file);

    bool is_open() const { return file_.is_open(); }
    // Direct use of the file may move it: the remembered position is dropped.
    platform::File& file() {
        position_.reset();
        return file_;
    }
    bool is_console() const { return file_.is_console(); }
    // With `unbuffered`, every written byte goes out at once (standard output on the console).
    void set_unbuffered(bool unbuffered) { unbuffered_ = unbuffered; }
    bool unbuffered() const { return unbuffered_; }

    // Reading. `get_byte` gives -1 at the end of the file or on a read failure.
    int get_byte() {
        if (read_pos_ < read_len_) [[likely]]
            return buffer_[read_pos_++];
        return fill() ? buffer_[read_pos_++] : -1;
    }
    // Reads up to into.size() bytes; the count read (short at the end of the file or on failure).
    std::size_t read(std::span<std::uint8_t> into);

    // Writing: error 14 on failure.
    void put_byte(std::uint8_t b) {
        if (write_len_ == buffer_.size()) [[unlikely]]
            flush();
        buffer_[write_len_++] = b;
    }
    void write(std::span<const std::uint8_t> bytes);
    void flush();
    // For bytes of a member restored elsewhere, what a MemberOutput would do with them: write
    // them at once in one call, or leave up to size() of them buffered for the next flush.
    // REQUIRES for keep_buffered: nothing buffered.
    void write_now(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> more = {});
    void keep_buffered(std::span<const std::uint8_t> bytes);

    // Puts `bytes` in place of those written at `offset` when all of them still wait in the
    // buffer, the position staying where it is; false (nothing done) when they do not.
    bool overwrite_buffered(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Drops what was written from `offset` on when it still waits in the buffer, so that the
    // position is `offset`; false (nothing done) when it does not.
    bool cut_buffered(std::uint64_t offset);

    // Logical position (what has been read or written through the buffer).
    std::optional<std::uint64_t> tell();
    bool seek(std::uint64_t offset);
    // As seek, for a regular file that is only read: an offset among the bytes read ahead is
    // reached in the buffer, so they are not read again.
    bool seek_reading(std::uint64_t offset);
    bool skip(std::uint32_t count);
    std::optional<std::uint64_t> length();
    // Flushes pending output and drops read-ahead, so the file's position is the logical one.
    void sync_position();

    // Closes (after flushing pending output); false when flushing or closing failed.
    bool close();

  private:
    friend class ArchiveInput;
    friend class SourceInput;
    friend class MemberOutput;
    friend class PackedOutput;
    friend void stored_copy(Stream& source, Stream& destination, std::uint32_t count);

    // What the buffer holds for reading is decided here alone: after fill, the bytes just read,
    // which end at the file's position; after take_buffered has handed out the last unread one,
    // or read_past has read elsewhere, nothing. So seek_reading never finds bytes that stood
    // somewhere else.
    bool fill(std::size_t size = WRITE_BUFFER_SIZE);
    std::size_t take_buffered(std::span<std::uint8_t> into);
    // REQUIRES: nothing unread in the buffer.
    long read_past(std::span<std::uint8_t> into);
    void write_out(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> more = {});
    long read_file(std::span<std::uint8_t> into);
    std::optional<std::uint64_t> file_position();
    // Where the byte written at `offset` waits in the buffer (write_len_ for the end of what
    // waits), when it is among those bytes.
    std::optional<std::size_t> buffered_at(std::uint64_t offset) const;

    platform::File file_;
    // The file's own position when known, so that tell() needs no system call.
    std::optional<std::uint64_t> position_ = 0;
    StreamBuffer buffer_;
    std::size_t read_pos_ = 0;
    std::size_t read_len_ = 0;
    std::size_t write_len_ = 0;
    bool unbuffered_ = false;
};

// ---- The coder adapters --------------------------------------------------------------------

// Coder input when extracting (`get_packed_byte`): the archive stream's bytes as they are, read
// sixteen blocks at a time; what is read past the member is the start of the next one, which
// seek_reading finds in the buffer.
class ArchiveInput final : public codec::ByteSource {
  public:
    explicit ArchiveInput(Stream& archive);
    ~ArchiveInput();

  private:
    bool refill() override;
    Stream& stream_;
    // The end of the file, once met, is not asked for again: a decoder may read past it.
    bool ended_ = false;
};

// Coder input when adding (`get_source_byte`): exactly `size` bytes of the source, the size it
// had when it was opened; each refilled block advances the running CRC and the progress line. A
// failed read, or the end of the file before `size` bytes, is error 13 naming
// `checked.reading_name`: a damaged member is never stored. Bytes beyond `size` are not read.
class SourceInput final : public codec::ByteSource {
  public:
    SourceInput(Stream& source, std::uint32_t size);
    ~SourceInput();

  private:
    bool refill() override;
    Stream& stream_;
    std::uint64_t left_;  // of the size, not yet in the buffer
};

// Coder output when extracting (`put_output_byte`): each full block advances the running CRC
// and the progress line and is written (nothing is written in test mode); finish() accounts for
// the rest, which stays buffered for the caller's flush.
class MemberOutput final : public codec::ByteSink {
  public:
    // With `crc_taken`, the bytes' CRC is the caller's (they were restored and checked on a
    // helper): each block is a progress step alone.
    explicit MemberOutput(Stream& output, bool crc_taken = false);
    ~MemberOutput();
    // Long runs are accounted block by block where they lie and written from there, together
    // with what the buffer holds; only a last partial block is copied.
    void write(std::span<const std::uint8_t> bytes) override;
    // In test mode, where nothing is written: `count` bytes whose CRC is taken, counted block by
    // block as write would count them, without the bytes themselves.
    void pass_over(std::size_t count);
    void finish() override;

  private:
    void drain() override;
    Stream& stream_;
    std::uint8_t* block_start_;  // the block whose CRC is still to be taken
    bool crc_taken_;
    bool finished_ = false;
};

// Coder output when adding (`put_packed_byte`): plain buffered writes into the new archive.
class PackedOutput final : public codec::ByteSink {
  public:
    explicit PackedOutput(Stream& archive);
    ~PackedOutput();

  private:
    void drain() override;
    Stream& stream_;
};

// Copies exactly `count` bytes from the source's position to the destination's, the bytes that
// the source has read ahead first, in chunks of 40,960 bytes (with copy_crc_mode each 4,096 of
// them one CRC and progress step, taken once the chunk is written; copy_crc_only takes the CRC
// without the progress). Sets the running CRC to 0 first; writes nothing in test mode; cuts the
// destination after the copied bytes (when it is a regular file). A short read is error 13
// (after the whole blocks read before it are written and counted), a failed write error 14.
void stored_copy(Stream& source, Stream& destination, std::uint32_t count);

}  // namespace hako::archive
