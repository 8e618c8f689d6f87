// streams.cpp -- the checked streams: buffering, CRC-16, progress marks and the stored copy.
#include "archive/streams.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/errors.h"
#include "driver/settings.h"

namespace hako::archive {

using driver::settings;

// State shared by all the streams and adapters below: the running CRC, the progress count and the
// names put into error messages. The adapters only carry running_crc on from its last value;
// stored_copy alone sets it to zero, so any other user must do that before a member starts.
CheckedState checked;

namespace {

// An empty name selects the form of the error without one. Neither branch comes back, so callers
// go on as if the failed step had succeeded.
[[noreturn]] void fail_with_name(int code, const std::string& name) {
    if (name.empty()) driver::fatal_error(code);
    driver::fatal_error(code, name);
}

}  // namespace

void progress_step() {
    const std::uint32_t c = checked.counter++;
    if (c < checked.next_mark) return;
    driver::err("*");
    const std::uint64_t n = checked.blocks;
    // Up to 66 blocks, each block earns a mark. Above that, the next mark waits for the block
    // where the next 66th of the total begins: with n = 132, c = 0 gives (0 + 1) * 132 / 66 = 2,
    // and c = 2 gives (1 + 1) * 132 / 66 = 4. The products are 64-bit because c * 66 can outgrow
    // 32 bits.
    checked.next_mark =
        n <= 66 ? c + 1
                : static_cast<std::uint32_t>(((std::uint64_t{c} * 66 + n - 1) / n + 1) * n / 66);
}

void progress_over(std::size_t count) {
    // Rounds up, so a last partial block counts as a step and a count of 0 makes none.
    for (std::size_t blocks = (count + STREAM_BUFFER_SIZE - 1) / STREAM_BUFFER_SIZE; blocks > 0;
         --blocks)
        progress_step();
}

void crc16_update(std::span<const std::uint8_t> bytes) {
    // One call is one progress step whatever its length, so callers pass about a block at a time;
    // an empty span must not count as one.
    if (bytes.empty()) return;
    progress_step();
    checked.running_crc = crc16_of(checked.running_crc, bytes);
}

namespace {

// A block of a member stream: one progress step, and the running CRC over it unless the
// caller has taken the CRC.
void account_block(bool crc_taken, std::span<const std::uint8_t> block) {
    if (!crc_taken) {
        crc16_update(block);
    } else if (!block.empty()) {
        progress_step();
    }
}

}  // namespace

void progress_start(std::uint32_t size, std::string_view label) {
    checked.counter = 0;
    if (settings.quiet_progress) {
        // The counter starts at 0 and stays below this limit, so progress_step returns before it
        // prints anything.
        checked.next_mark = UINT32_MAX;
        return;
    }
    // Rounded up: 10000 bytes give 14095 / 4096 = 3 blocks. The sum is 64-bit so that a size near
    // 4 GiB does not wrap.
    checked.blocks = static_cast<std::uint32_t>((std::uint64_t{size} + 4095) / 4096);
    std::string frame = "\n" + std::string(label) + " :  ";
    frame += std::string(std::min<std::uint32_t>(checked.blocks, 66), '.');
    // The carriage return and the repeated label put the cursor back on the first dot, so that
    // each later star replaces one dot.
    frame += "\r" + std::string(label) + " :  ";
    driver::err(frame);
    checked.next_mark = 0;
}

// ---- Stream --------------------------------------------------------------------------------

StreamBuffer StreamBuffer::take() {
    StreamBuffer buffer;
    // The nothrow form turns a lack of memory into the program's own error instead of an
    // exception. The bytes are not initialised.
    buffer.bytes_.reset(new (std::nothrow) std::uint8_t[WRITE_BUFFER_SIZE]);
    if (!buffer.bytes_) driver::fatal_error(driver::ERR_MEMORY);
    return buffer;
}

Stream::Stream(platform::File file) : file_(std::move(file)), buffer_(StreamBuffer::take()) {}

long Stream::read_file(std::span<std::uint8_t> into) {
    long n = file_.read(into);
    if (n > 0 && position_) {
        *position_ += static_cast<std::uint64_t>(n);
    } else if (n < 0) {
        // After a failed read the file's place is uncertain, so it is forgotten and file_position
        // asks the system again.
        position_.reset();
    }
    return n;
}

std::optional<std::uint64_t> Stream::file_position() {
    if (!position_) position_ = file_.tell();
    return position_;
}

// Replaces whatever the buffer held, so unread bytes must be used up first; size may not exceed
// the buffer. End of file and a failed read both give false.
bool Stream::fill(std::size_t size) {
    if (write_len_ != 0) flush();
    read_pos_ = 0;
    long n = read_file(std::span(buffer_.data(), buffer_.size()).first(size));
    read_len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return read_len_ > 0;
}

std::size_t Stream::take_buffered(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), read_len_ - read_pos_);
    std::copy_n(buffer_.begin() + static_cast<long>(read_pos_), n, into.begin());
    read_pos_ += n;
    // An emptied buffer goes back to zero lengths, so that write and buffered_at, which test
    // read_len_, no longer see a read in progress.
    if (read_pos_ == read_len_) read_pos_ = read_len_ = 0;
    return n;
}

// Reads straight into the caller's span and drops the buffer; read calls it only once
// take_buffered has emptied that.
long Stream::read_past(std::span<std::uint8_t> into) {
    read_pos_ = read_len_ = 0;
    return read_file(into);
}

std::size_t Stream::read(std::span<std::uint8_t> into) {
    if (write_len_ != 0) flush();
    std::size_t done = take_buffered(into);
    while (done < into.size()) {
        long n = read_past(into.subspan(done));
        // Only the end of the file or a failure stops the loop early; a short read alone just
        // leads to another one.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void Stream::write_out(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> more) {
    const std::size_t total = bytes.size() + more.size();
    if (total == 0) return;
    // Both spans go out in one call, in order. A write that takes fewer bytes than asked counts as
    // a failure.
    long n = file_.write(bytes, more);
    if (n > 0 && position_) *position_ += static_cast<std::uint64_t>(n);
    if (n < 0 || static_cast<std::size_t>(n) != total)
        fail_with_name(driver::ERR_WRITE, checked.writing_name);
}

void Stream::write(std::span<const std::uint8_t> bytes) {
    // The file stands past the bytes read ahead; it has to move back to where the reader stopped
    // before anything is written.
    if (read_len_ != 0) sync_position();
    if (unbuffered_ || bytes.size() >= buffer_.size()) {
        // Waiting bytes lie before these in the file, so they must go out first.
        flush();
        write_out(bytes);
        return;
    }
    if (write_len_ + bytes.size() > buffer_.size()) flush();
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<long>(write_len_));
    write_len_ += bytes.size();
}

void Stream::flush() {
    std::size_t n = write_len_;
    // Cleared before the write, so that a close after a failure does not send the same bytes
    // again.
    write_len_ = 0;
    write_out(std::span(buffer_.data(), buffer_.size()).first(n));
}

void Stream::write_now(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> more) {
    flush();
    write_out(bytes, more);
}

// Puts the bytes at the front of the buffer in place of anything waiting there. Nothing is
// checked: they must fit, and the buffer must hold no unread or unwritten bytes that still matter.
void Stream::keep_buffered(std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), buffer_.begin());
    write_len_ = bytes.size();
}

std::optional<std::size_t> Stream::buffered_at(std::uint64_t offset) const {
    // The buffer holds the bytes from the file's position on.
    if (read_len_ != 0 || !position_ || !file_.is_regular() || offset < *position_ ||
        offset - *position_ > write_len_)
        return std::nullopt;
    // With the file at 1000 and 200 bytes waiting, offset 1050 gives 50 and 1200 gives 200, the
    // end of the waiting bytes; 1201 gives nothing.
    return static_cast<std::size_t>(offset - *position_);
}

bool Stream::overwrite_buffered(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::optional<std::size_t> at = buffered_at(offset);
    // The whole range must still be waiting. If part of it is already in the file nothing is
    // changed, and the caller has to seek and write instead.
    if (!at || write_len_ - *at < bytes.size()) return false;
    std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<long>(*at));
    return true;
}

bool Stream::cut_buffered(std::uint64_t offset) {
    const std::optional<std::size_t> at = buffered_at(offset);
    if (!at) return false;
    write_len_ = *at;
    return true;
}

std::optional<std::uint64_t> Stream::tell() {
    auto position = file_position();
    if (!position) return std::nullopt;
    // The caller's place, not the file's: bytes read ahead are taken off and waiting ones added.
    // With the file at 8192 and 3096 of its bytes unread, the answer is 5096.
    return *position - (read_len_ - read_pos_) + write_len_;
}

bool Stream::seek(std::uint64_t offset) {
    flush();
    read_pos_ = read_len_ = 0;
    // A file already there need not be moved.
    if (position_ && *position_ == offset && file_.is_regular()) return true;
    const bool ok = file_.seek(offset);
    // Forgotten first, so that a failed seek leaves no stale position; it is kept only for a
    // regular file.
    position_.reset();
    if (ok && file_.is_regular()) position_ = offset;
    return ok;
}

bool Stream::seek_reading(std::uint64_t offset) {
    if (write_len_ == 0 && file_.is_regular() && position_ && offset <= *position_ &&
        *position_ - offset <= read_len_) {
        // The buffer ends at the file's position, so bytes already consumed can be read again
        // without a seek. Position 8192 with 4096 bytes held and offset 5000 gives 4096 - 3192 =
        // 904.
        read_pos_ = read_len_ - static_cast<std::size_t>(*position_ - offset);
        return true;
    }
    return seek(offset);
}

bool Stream::skip(std::uint32_t count) {
    if (write_len_ == 0 && read_len_ - read_pos_ >= count) {
        read_pos_ += count;
        return true;
    }
    // tell already allows for the unread bytes, so the count runs from the caller's place; without
    // a known position the skip fails.
    auto position = tell();
    return position && seek(*position + count);
}

std::optional<std::uint64_t> Stream::length() {
    if (file_.is_regular()) {
        if (write_len_ != 0) flush();
        return file_.size();
    }
    sync_position();
    auto position = file_position();
    // Forgotten while the file stands at its end, and set again only once the seek back has
    // succeeded.
    position_.reset();
    if (!position || !file_.seek_end()) return std::nullopt;
    auto end = file_.tell();
    if (!file_.seek(*position)) return std::nullopt;
    position_ = position;
    return end;
}

// Makes the file's own position that of the caller and leaves the buffer empty, as is needed
// before writing past the buffer or lending it out. With 4096 bytes read and 1000 used, the file
// moves back by 3096.
void Stream::sync_position() {
    flush();
    if (read_len_ != read_pos_) {
        file_.seek_relative(-static_cast<std::int64_t>(read_len_ - read_pos_));
        position_.reset();
    }
    read_pos_ = read_len_ = 0;
}

bool Stream::close() {
    bool ok = true;
    if (write_len_ != 0) {
        // Written here rather than through flush, so that a failure is returned to the caller
        // instead of ending in a fatal error.
        long n = file_.write(std::span(buffer_.data(), buffer_.size()).first(write_len_));
        ok = n == static_cast<long>(write_len_);
        write_len_ = 0;
    }
    read_pos_ = read_len_ = 0;
    position_ = 0;
    // The file is closed first in the expression, so it is closed even when the last write failed.
    return file_.close() && ok;
}

// ---- Coder adapters ------------------------------------------------------------------------

ArchiveInput::ArchiveInput(Stream& archive) : stream_(archive) {
    if (stream_.write_len_ != 0) stream_.flush();
    next_ = stream_.buffer_.data() + stream_.read_pos_;
    end_ = stream_.buffer_.data() + stream_.read_len_;
}

ArchiveInput::~ArchiveInput() {
    // Bytes the decoder did not take stay in the buffer for the stream's next reader.
    stream_.read_pos_ = static_cast<std::size_t>(next_ - stream_.buffer_.data());
}

bool ArchiveInput::refill() {
    if (ended_) return false;
    if (!stream_.fill()) {
        // The buffer holds nothing now: neither does the window.
        next_ = end_ = stream_.buffer_.data();
        ended_ = true;
        return false;
    }
    next_ = stream_.buffer_.data();
    end_ = next_ + stream_.read_len_;
    return true;
}

SourceInput::SourceInput(Stream& source, std::uint32_t size) : stream_(source) {
    if (stream_.write_len_ != 0) stream_.flush();
    // The window stops at size even if more is buffered: 3000 unread bytes and a size of 1000 give
    // a window of 1000 and nothing left to fetch.
    const std::size_t buffered = std::min<std::size_t>(stream_.read_len_ - stream_.read_pos_, size);
    next_ = stream_.buffer_.data() + stream_.read_pos_;
    end_ = next_ + buffered;
    left_ = size - buffered;
    // The CRC is taken as bytes enter the window, not as the coder uses them, so each byte counts
    // once however the coder moves through it.
    crc16_update(std::span(next_, end_));
}

SourceInput::~SourceInput() {
    stream_.read_pos_ = static_cast<std::size_t>(next_ - stream_.buffer_.data());
}

bool SourceInput::refill() {
    if (left_ == 0) return false;
    // A file that gives less than it claimed when it was opened is not stored as if whole.
    if (!stream_.fill(static_cast<std::size_t>(std::min<std::uint64_t>(left_, STREAM_BUFFER_SIZE))))
        fail_with_name(driver::ERR_READ, checked.reading_name);
    // fill may give less than was asked, so only what arrived is taken off.
    left_ -= stream_.read_len_;
    next_ = stream_.buffer_.data();
    end_ = next_ + stream_.read_len_;
    crc16_update(std::span(next_, end_));
    return true;
}

MemberOutput::MemberOutput(Stream& output, bool crc_taken)
    : stream_(output), crc_taken_(crc_taken) {
    // Leaves the buffer empty, so blocks can be laid down from its start. The window covers one
    // block at a time, and block_start_ marks the first byte not yet accounted for.
    stream_.sync_position();
    next_ = block_start_ = stream_.buffer_.data();
    // On the console every byte goes out as soon as the next one arrives or the member ends.
    end_ = next_ + (stream_.unbuffered_ ? 1 : STREAM_BUFFER_SIZE);
}

MemberOutput::~MemberOutput() {
    if (!finished_) finish();
}

void MemberOutput::drain() {
    std::uint8_t* const start = stream_.buffer_.data();
    std::span<const std::uint8_t> block(block_start_, next_);
    if (stream_.unbuffered_) {
        if (!crc_taken_) checked.running_crc = crc16_of(checked.running_crc, block);
        stream_.write_out(block);
        next_ = start;
    } else {
        account_block(crc_taken_, block);
        // Test mode fills the same first block again and again. Otherwise blocks gather until the
        // buffer is exactly full; the comparison relies on the buffer being a whole number of
        // blocks.
        if (settings.test_mode) {
            next_ = start;
        } else if (next_ == start + stream_.buffer_.size()) {
            stream_.write_out(std::span<const std::uint8_t>(start, next_));
            next_ = start;
        }
    }
    block_start_ = next_;
    end_ = next_ + (stream_.unbuffered_ ? 1 : STREAM_BUFFER_SIZE);
}

void MemberOutput::write(std::span<const std::uint8_t> bytes) {
    // The console takes its bytes one at a time; a short run is not worth a write of its own.
    if (stream_.unbuffered_ || bytes.size() < 2 * STREAM_BUFFER_SIZE) {
        copy_to_window(bytes);
        return;
    }
    // Complete the block being filled, then take the whole blocks of the run where they lie.
    const std::size_t head = static_cast<std::size_t>(end_ - next_);
    // The run is at least two blocks long, so it can fill the open block and still leave a whole
    // one. With B for the block size, 3B + 10 bytes arriving after 100 give a head of B - 100,
    // whole = 2B, and 110 bytes left to buffer.
    std::memcpy(next_, bytes.data(), head);
    next_ = end_;
    account_block(crc_taken_, std::span<const std::uint8_t>(block_start_, next_));
    bytes = bytes.subspan(head);
    const std::size_t whole = bytes.size() / STREAM_BUFFER_SIZE * STREAM_BUFFER_SIZE;
    for (std::size_t at = 0; at < whole; at += STREAM_BUFFER_SIZE)
        account_block(crc_taken_, bytes.subspan(at, STREAM_BUFFER_SIZE));
    std::uint8_t* const start = stream_.buffer_.data();
    if (!settings.test_mode)
        stream_.write_out(std::span<const std::uint8_t>(start, next_), bytes.first(whole));
    next_ = block_start_ = start;
    end_ = start + STREAM_BUFFER_SIZE;
    // Less than a block is left: it waits in the buffer like any other bytes.
    copy_to_window(bytes.subspan(whole));
}

void MemberOutput::pass_over(std::size_t count) {
    // Steps over bytes without storing them, while drain still counts every full block. That needs
    // the CRC to be taken already and test mode on; otherwise drain would sum or write whatever
    // the buffer held.
    while (count > 0) {
        if (next_ == end_) drain();
        const std::size_t n = std::min(count, static_cast<std::size_t>(end_ - next_));
        next_ += n;
        count -= n;
    }
    // What stays for the flush goes to the null device: zeros, not what the buffer held.
    std::uint8_t* const start = stream_.buffer_.data();
    std::memset(start, 0, static_cast<std::size_t>(next_ - start));
}

void MemberOutput::finish() {
    std::uint8_t* const start = stream_.buffer_.data();
    std::span<const std::uint8_t> rest(block_start_, next_);
    if (stream_.unbuffered_) {
        if (!crc_taken_) checked.running_crc = crc16_of(checked.running_crc, rest);
        stream_.write_out(rest);
        next_ = start;
    } else {
        account_block(crc_taken_, rest);
    }
    // What is left stays buffered; the caller's flush writes it (to the null device in test mode).
    stream_.write_len_ = static_cast<std::size_t>(next_ - start);
    next_ = end_;
    // Keeps the destructor from finishing twice, which would compute write_len_ again from a next_
    // that no longer marks the end of the data.
    finished_ = true;
}

PackedOutput::PackedOutput(Stream& archive) : stream_(archive) {
    if (stream_.read_len_ != 0) stream_.sync_position();
    // Packed bytes follow those already waiting, such as a header, so both can go out in one
    // write.
    next_ = stream_.buffer_.data() + stream_.write_len_;
    end_ = stream_.buffer_.data() + stream_.buffer_.size();
}

PackedOutput::~PackedOutput() {
    // Until this runs the stream does not know of the bytes put in the window, so its tell and
    // flush would miss them.
    stream_.write_len_ = static_cast<std::size_t>(next_ - stream_.buffer_.data());
}

void PackedOutput::drain() {
    // Assumes a full window: the whole buffer is written whatever next_ says.
    stream_.write_len_ = stream_.buffer_.size();
    stream_.flush();
    next_ = stream_.buffer_.data();
}

// ---- The stored copy -----------------------------------------------------------------------

void stored_copy(Stream& source, Stream& destination, std::uint32_t count) {
    checked.running_crc = 0;
    // A count of 0 leaves before the cut at the end, so the destination keeps its length.
    if (count == 0) return;
    if (source.write_len_ != 0) source.flush();
    // The copy goes past the destination's buffer, and the final cut falls at the file's own
    // position, so the two must agree first.
    destination.sync_position();
    // One area serves every call, so two copies must not run at once.
    static std::array<std::uint8_t, TRANSFER_SIZE> transfer;
    while (count != 0) {
        const std::size_t chunk = std::min<std::size_t>(TRANSFER_SIZE, count);
        std::span<std::uint8_t> area(transfer.data(), chunk);
        const std::size_t got = source.read(area);
        // What was read whole before a short read still goes out, as if read block by block.
        const bool short_read = got != chunk;
        if (short_read)
            area = area.first(checked.copy_crc_mode ? got / STREAM_BUFFER_SIZE * STREAM_BUFFER_SIZE
                                                    : 0);
        if (!settings.test_mode) destination.write_out(area);
        // The first mode takes the CRC block by block with progress steps, the second takes it
        // without them; in neither mode the CRC stays 0.
        if (checked.copy_crc_mode) {
            for (std::size_t at = 0; at < area.size(); at += STREAM_BUFFER_SIZE)
                crc16_update(area.subspan(at, std::min(STREAM_BUFFER_SIZE, area.size() - at)));
        } else if (checked.copy_crc_only) {
            checked.running_crc = crc16_of(checked.running_crc, area);
        }
        if (short_read) fail_with_name(driver::ERR_READ, checked.reading_name);
        count -= static_cast<std::uint32_t>(chunk);
    }
    // Cutting leaves the file where it is: the stream keeps its position.
    if (!settings.test_mode && !destination.file_.truncate_here())
        fail_with_name(driver::ERR_WRITE, checked.writing_name);
}

}  // namespace hako::archive
