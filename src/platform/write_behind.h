// write_behind.h -- a file's writes carried out by a second thread.
//
// Copying a large file's data into the host's cache costs a tenth of restoring it. A second
// thread takes that copy while the caller restores the next bytes. The writes keep their order;
// a failure is kept and reported to the caller at its next hand-over or settle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace hako::platform::host {

class WriteBehind {
  public:
    // Starts the thread; throws std::system_error when the host refuses one.
    explicit WriteBehind(int fd);
    // Waits for the writes handed over, then ends the thread.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Copies the bytes for writing; false once a write has failed.
    bool put(std::span<const std::uint8_t> bytes);
    // Hands over what is gathered and waits until all of it is written; false if a write failed.
    bool settle();

  private:
    // Bytes gathered before a hand-over, and hand-overs waiting at most: about a megabyte.
    static constexpr std::size_t CHUNK_SIZE = 256 * 1024;
    static constexpr std::size_t QUEUE_LIMIT = 3;

    void hand_over();
    void run();

    const int fd_;
    std::vector<std::uint8_t> filling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queued_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool writing_ = false;
    bool stopping_ = false;
    std::atomic<bool> failed_ = false;
    std::thread worker_;
};

}  // namespace hako::platform::host
