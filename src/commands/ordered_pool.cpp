// ordered_pool.cpp -- the feeder, the workers and the main thread's side of the one pool.
#include "commands/ordered_pool.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "commands/tuning.h"
#include "driver/errors.h"
#include "platform/platform.h"

namespace hako::commands {

OrderedPool::OrderedPool(unsigned workers, std::size_t budget,
                         std::function<void(OrderedPool&)> feed)
    : budget_(budget), workers_wanted_(workers) {
    if (workers == 0) return;
    platform::return_large_blocks();
    driver::open_streams.stop_helpers = [this] { stop(); };
    try {
        feeder_ = std::thread(&OrderedPool::feed_all, this, std::move(feed));
    } catch (const std::system_error&) {
        // Short of threads or of memory for their stacks: the main thread does it all.
        driver::open_streams.stop_helpers = nullptr;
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
    // Workers are started by the feeder alone: once it has ended, no more come.
    if (feeder_.joinable()) feeder_.join();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    driver::open_streams.stop_helpers = nullptr;
}

void OrderedPool::free_spent(std::unique_lock<std::mutex>& lock) {
    if (spent_.empty()) return;
    std::vector<std::unique_ptr<PoolJob>> spent = std::exchange(spent_, {});
    const std::size_t cost = std::exchange(spent_cost_, 0);
    lock.unlock();
    spent.clear();
    lock.lock();
    reserved_ -= cost;
}

bool OrderedPool::room_for(std::size_t cost) const {
    const std::size_t live = reserved_ - spent_cost_;
    return live == 0 || live + cost <= budget_;
}

bool OrderedPool::queue(std::size_t first, std::size_t last, std::unique_ptr<PoolJob>& job,
                        bool wait) {
    std::unique_lock lock(mutex_);
    free_spent(lock);
    // The job of an item the main thread is at, or waits to come to, always comes: it may wait
    // for it (with a job of an item it skipped still running, nothing it let go of is freed).
    const auto admitted = [&](std::size_t cost) {
        return first <= first_ || (waited_for_ != SIZE_MAX && first <= waited_for_) ||
               room_for(cost);
    };
    if (!wait && !admitted(job->cost)) return false;
    if (wait && first > fed_) {
        // Every item before it has its job: the main thread may take them while this one waits.
        fed_ = first;
        if (waited_for_ < fed_) taken_.notify_one();
    }
    while (!stopping_ && !admitted(job->cost)) {
        // Woken once a share of the budget is free beyond the job, not for every release.
        feeder_wants_ = job->cost + budget_ / FEEDER_WAKE_FRACTION;
        feeder_index_ = first;
        room_.wait(lock, [&] { return stopping_ || admitted(feeder_wants_); });
        feeder_wants_ = 0;
        free_spent(lock);
    }
    if (stopping_ || first < first_) return false;
    while (last - first_ >= entries_.size()) entries_.emplace_back();
    reserved_ += job->cost;
    job->first_item_ = first;
    job->last_item_ = last;
    job->state_ = State::queued;
    for (std::size_t i = first; i <= last; ++i) entry(i).job = job.get();
    entry(last).owned = std::move(job);
    to_run_.push_back(last);
    // A worker is started only when none is idle: a run of few jobs starts few threads.
    if (idle_workers_ == 0 && workers_.size() < workers_wanted_) {
        try {
            workers_.emplace_back(&OrderedPool::work, this);
        } catch (const std::system_error&) {
            // Those there are do the jobs; with none, the main thread takes them as its own.
        }
    }
    lock.unlock();
    work_.notify_one();
    return true;
}

bool OrderedPool::has_room(std::size_t cost) {
    std::lock_guard lock(mutex_);
    return room_for(cost);
}

bool OrderedPool::main_is_at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index <= first_;
}

void OrderedPool::fed_through(std::size_t index) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        fed_ = std::max(fed_, index);
        wake = waited_for_ < fed_;
    }
    if (wake) taken_.notify_one();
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
            ++idle_workers_;
            work_.wait(lock, [&] { return stopping_ || !to_run_.empty(); });
            --idle_workers_;
            if (stopping_) return;
            index = to_run_.front();
            to_run_.pop_front();
            // Released meanwhile, or left to the main thread.
            if (index < first_ || entry(index).job->state_ != State::queued) continue;
            job = entry(index).job;
            // The main thread is at its first item: it would only wait for the job, and doing
            // it as it reads is sooner (one member alone decoded here took 62 ms against 53).
            if (job->first_item_ <= first_) {
                job->state_ = State::left;
                continue;
            }
            job->state_ = State::running;
        }
        try {
            job->run();
        } catch (const std::bad_alloc&) {
            job->done = false;
        }
        bool wake_main = false;
        {
            std::lock_guard lock(mutex_);
            job->state_ = State::finished;
            wake_main = waited_for_ >= job->first_item_ && waited_for_ <= job->last_item_;
        }
        if (wake_main) taken_.notify_one();
    }
}

PoolJob* OrderedPool::take(std::size_t index) {
    if (!running()) return nullptr;
    std::unique_lock lock(mutex_);
    const auto has_job = [&] { return index - first_ < entries_.size() && entry(index).job; };
    const auto ready = [&] {
        if (stopping_ || index < first_) return true;
        if (index >= fed_ && !fed_all_) return false;
        return !has_job() || entry(index).job->state_ != State::running;
    };
    // A break while waiting is seen within moments; its clean-up stops the pool, so the lock
    // must not be held then.
    waited_for_ = index;
    // The feeder may wait for room with the job of this item or one before it.
    if (feeder_wants_ > 0 && feeder_index_ <= index) room_.notify_one();
    while (!taken_.wait_for(lock, BREAK_POLL, ready)) {
        lock.unlock();
        platform::check_break();
        lock.lock();
    }
    waited_for_ = SIZE_MAX;
    if (stopping_ || index < first_ || !has_job()) return nullptr;
    PoolJob* const job = entry(index).job;
    if (job->state_ == State::queued) job->state_ = State::left;
    return job->state_ == State::finished ? job : nullptr;
}

void OrderedPool::release(std::size_t index) {
    if (!running()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A job still running is let go of by a later release, once it finished.
        while (first_ <= index && !entries_.empty() &&
               !(entries_.front().job && entries_.front().job->state_ == State::running)) {
            if (entries_.front().owned) {
                spent_cost_ += entries_.front().owned->cost;
                spent_.push_back(std::move(entries_.front().owned));
            }
            entries_.pop_front();
            ++first_;
        }
        // Items past what was fed are released before they come.
        if (entries_.empty() && first_ <= index) first_ = index + 1;
        wake = feeder_wants_ > 0 && (feeder_index_ <= first_ || room_for(feeder_wants_));
    }
    if (wake) room_.notify_one();
}

}  // namespace hako::commands
