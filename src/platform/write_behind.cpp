// write_behind.cpp -- the writing thread of a file opened for output.
#include "platform/write_behind.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace hako::platform::host {

namespace {

// The whole chunk or false. No break is looked at here: breaks belong to the caller's thread.
bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

WriteBehind::WriteBehind(int fd) : fd_(fd) {
    filling_.reserve(CHUNK_SIZE);
    worker_ = std::thread([this] { run(); });
}

WriteBehind::~WriteBehind() {
    settle();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

bool WriteBehind::put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(CHUNK_SIZE - filling_.size(), bytes.size());
        filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
        bytes = bytes.subspan(n);
        if (filling_.size() == CHUNK_SIZE) hand_over();
    }
    return !failed_;
}

bool WriteBehind::settle() {
    if (!filling_.empty()) hand_over();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !writing_; });
    return !failed_;
}

void WriteBehind::hand_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_.size() < QUEUE_LIMIT; });
    queued_.push_back(std::move(filling_));
    if (spare_.empty()) {
        filling_ = {};
        filling_.reserve(CHUNK_SIZE);
    } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
}

void WriteBehind::run() {
    // Signals go to the caller's thread, whose calls look at the break flag.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;
        std::vector<std::uint8_t> chunk = std::move(queued_.front());
        queued_.pop_front();
        writing_ = true;
        lock.unlock();
        // After a failure the rest is dropped: the caller is about to give the file up.
        const bool ok = !failed_ && write_fully(fd_, chunk);
        chunk.clear();
        lock.lock();
        if (!ok) failed_ = true;
        writing_ = false;
        spare_.push_back(std::move(chunk));
        changed_.notify_all();
    }
}

}  // namespace hako::platform::host
