// host_write_behind.cpp -- a restored file's writes, stamp, mode and close made on a thread of
// their own, in order, while the main thread looks for the next member.
//
// Whatever the main thread does meanwhile must be what it would do had every queued call been
// made and succeeded: it may read other files, look at other names and add to standard output's
// buffer. Every other platform call first waits until the queue is empty (settle), and so does a
// look at the file's own place; files therefore change in the order one thread changes them,
// whenever the process is stopped. A call that failed is told there: standard output's buffer
// is taken back to where it stood when the call was queued, and the file's failure handler runs
// as the failing call would have run it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>

#include "platform/host_state.h"
#include "platform/platform.h"

namespace hako::platform::host {

namespace {

// Bytes the queue holds before the main thread waits for the writer: the host takes them at
// page-cache speed, so a few megabytes keep it busy.
constexpr std::size_t QUEUE_LIMIT = 8u << 20;
// The writer and the main thread wait for each other spinning, since a wake-up takes as long as
// a small file's writes; that pays only where processors are left over once the members are
// decoded ahead. Measured on the folder of /usr/share/doc: a tenth faster on 15 processors, the
// same on 8, slower on 6 and fewer.
constexpr unsigned WRITE_BEHIND_PROCESSORS = 12;

bool write_fully(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for `ready` up to a fifth of a millisecond without sleeping.
template <typename Ready>
void spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (unsigned i = 1; !ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return;
    }
}

}  // namespace

Writer::Writer() {
    // Breaks are for the main thread, which looks at them; this one never does.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        thread_ = std::thread(&Writer::run, this);
    } catch (const std::system_error&) {
        // Not started: the files are written where they are made.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Writer::~Writer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Writer::push(WriteOp op) {
    std::unique_lock lock(mutex_);
    if (queued_bytes_ >= QUEUE_LIMIT) {
        caller_sleeps_ = true;
        done_.wait(lock, [&] { return queued_bytes_ < QUEUE_LIMIT; });
        caller_sleeps_ = false;
    }
    queued_bytes_ += op.bytes.size();
    queue_.push_back(std::move(op));
    outstanding_.fetch_add(1, std::memory_order_release);
    const bool wake = writer_sleeps_;
    lock.unlock();
    if (wake) work_.notify_one();
}

std::optional<std::size_t> Writer::drain() {
    spin_until([&] { return outstanding_.load(std::memory_order_acquire) == 0; });
    std::unique_lock lock(mutex_);
    if (outstanding_.load(std::memory_order_acquire) != 0) {
        caller_sleeps_ = true;
        done_.wait(lock, [&] { return outstanding_.load(std::memory_order_acquire) == 0; });
        caller_sleeps_ = false;
    }
    return std::exchange(failure_mark_, std::nullopt);
}

void Writer::run() {
    for (;;) {
        spin_until([&] { return outstanding_.load(std::memory_order_acquire) != 0; });
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
            writer_sleeps_ = true;
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            writer_sleeps_ = false;
            if (queue_.empty()) return;
        }
        WriteOp op = std::move(queue_.front());
        queue_.pop_front();
        // After a failure the run ends in its clean-up, which makes no more changes to the file
        // but closes it.
        const bool skip = failed_ && op.kind != WriteOp::close;
        lock.unlock();
        bool ok = true;
        if (!skip) {
            switch (op.kind) {
                case WriteOp::data:
                    ok = write_fully(op.fd, op.bytes);
                    break;
                case WriteOp::stamp: {
                    // As where the file is made, a stamp that does not take is no failure.
                    const timespec times[2] = {op.moment, op.moment};
                    futimens(op.fd, times);
                    break;
                }
                case WriteOp::permissions:
                    fchmod(op.fd, op.mode);
                    break;
                case WriteOp::close:
                    // On Linux the descriptor is gone even when close reports EINTR.
                    ok = ::close(op.fd) == 0 || errno == EINTR;
                    break;
            }
        }
        lock.lock();
        queued_bytes_ -= op.bytes.size();
        if (!ok && !failed_) {
            failed_ = true;
            failure_mark_ = op.out_mark;
        }
        outstanding_.fetch_sub(1, std::memory_order_release);
        const bool wake = caller_sleeps_;
        lock.unlock();
        if (wake) done_.notify_all();
    }
}

bool start_writer() {
    if (!state.behind_allowed)
        state.behind_allowed =
            usable_processors() >= WRITE_BEHIND_PROCESSORS && !address_space_limited();
    if (!*state.behind_allowed) return false;
    if (!state.writer) {
        state.writer = std::make_unique<Writer>();
        if (!state.writer->started()) {
            state.writer.reset();
            state.behind_allowed = false;
            return false;
        }
    }
    return true;
}

void queue_write(WriteOp op) {
    // The writer ends only on the way out; a file let go after it is closed here.
    if (!state.writer) {
        if (op.kind == WriteOp::close) ::close(op.fd);
        return;
    }
    op.out_mark = state.out_buffer.size();
    state.unsettled = true;
    state.writer->push(std::move(op));
}

void settle() {
    if (!state.unsettled) return;
    state.unsettled = false;
    const std::optional<std::size_t> mark = state.writer->drain();
    if (!mark) return;
    // What was added to standard output after the failing call would not have been written.
    state.out_buffer.resize(std::min(state.out_buffer.size(), *mark));
    if (std::function<void()> failed = std::move(state.on_write_failure)) {
        state.on_write_failure = nullptr;
        failed();
    }
}

void stop_writer() {
    settle();
    state.writer.reset();
}

}  // namespace hako::platform::host
