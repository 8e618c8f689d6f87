// ordered_pool.cpp -- the feeder, the workers and the main thread's side of the one pool.
#include "commands/ordered_pool.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "commands/tuning.h"
#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

OrderedPool::OrderedPool(unsigned workers, std::size_t budget,
                         std::function<void(OrderedPool&)> feed)
    : budget_(budget) {
    if (workers == 0) return;
    platform::return_large_blocks();
    driver::open_streams.stop_helpers = [this] { stop(); };
    try {
        threads_.emplace_back(&OrderedPool::feed_all, this, std::move(feed));
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back(&OrderedPool::work, this);
    } catch (const std::system_error&) {
        // Short of threads or of memory for their stacks: the main thread does it all.
        stop();
    }
}

OrderedPool::~OrderedPool() {
    stop();
}

void OrderedPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopping_flag_ = true;
    }
    work_.notify_all();
    taken_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    driver::open_streams.stop_helpers = nullptr;
}

bool OrderedPool::queue(std::unique_ptr<PoolJob> job, bool runs) {
    std::unique_lock lock(mutex_);
    const auto free_spent = [&] {
        if (spent_.empty()) return;
        std::vector<std::unique_ptr<PoolJob>> spent = std::exchange(spent_, {});
        const std::size_t cost = std::exchange(spent_cost_, 0);
        lock.unlock();
        spent.clear();
        lock.lock();
        held_ -= cost;
    };
    free_spent();
    while (!stopping_ && held_ > 0 && held_ + job->cost > budget_) {
        feeder_wants_ = job->cost;
        room_.wait(lock, [&] {
            return stopping_ || held_ == spent_cost_ ||
                   held_ - spent_cost_ + job->cost + budget_ / FEEDER_WAKE_FRACTION <= budget_;
        });
        feeder_wants_ = 0;
        free_spent();
    }
    if (stopping_) return false;
    held_ += job->cost;
    Entry& added = entries_.emplace_back();
    added.job = std::move(job);
    added.state = runs ? State::queued : State::held;
    const std::size_t index = fed() - 1;
    if (runs) to_run_.push_back(index);
    const bool wake_main = waited_for_ == index && !runs;
    lock.unlock();
    if (runs) work_.notify_one();
    if (wake_main) taken_.notify_one();
    return true;
}

void OrderedPool::feed_all(const std::function<void(OrderedPool&)>& feed) {
    try {
        feed(*this);
    } catch (const std::bad_alloc&) {
        // What was queued stands; the main thread does the rest itself.
    }
    {
        std::lock_guard lock(mutex_);
        fed_all_ = true;
    }
    taken_.notify_one();
}

void OrderedPool::work() {
    for (;;) {
        PoolJob* job = nullptr;
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !to_run_.empty(); });
            if (stopping_) return;
            index = to_run_.front();
            to_run_.pop_front();
            if (index < first_ || entry(index).state != State::queued) continue;
            entry(index).state = State::running;
            job = entry(index).job.get();
        }
        try {
            job->run();
        } catch (const std::bad_alloc&) {
            job->done = false;
        }
        bool wake_main = false;
        {
            std::lock_guard lock(mutex_);
            entry(index).state = State::finished;
            wake_main = waited_for_ == index;
        }
        if (wake_main) taken_.notify_one();
    }
}

PoolJob* OrderedPool::take(std::size_t index) {
    if (!running()) return nullptr;
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        if (stopping_ || index < first_) return true;
        if (index >= fed()) return fed_all_;
        return entry(index).state != State::running;
    };
    // A break while waiting is seen within moments; its clean-up stops the pool, so the lock
    // must not be held then.
    waited_for_ = index;
    while (!taken_.wait_for(lock, BREAK_POLL, ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    waited_for_ = SIZE_MAX;
    if (stopping_ || index < first_ || index >= fed()) return nullptr;
    Entry& at = entry(index);
    if (at.state == State::queued) {
        at.state = State::left;
        return nullptr;
    }
    return at.job.get();
}

void OrderedPool::release(std::size_t index) {
    if (!running()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A job still running is let go of by the next release once it finished.
        while (first_ <= index && !entries_.empty() && entries_.front().state != State::running) {
            spent_cost_ += entries_.front().job->cost;
            spent_.push_back(std::move(entries_.front().job));
            entries_.pop_front();
            ++first_;
        }
        wake = feeder_wants_ > 0 &&
               (held_ == spent_cost_ ||
                held_ - spent_cost_ + feeder_wants_ + budget_ / FEEDER_WAKE_FRACTION <= budget_);
    }
    if (wake) room_.notify_one();
}

}  // namespace hako::commands
