// ordered_pool.h -- the one pool of helper threads: jobs queued within a memory budget, run by
// workers, their results taken in order by the main thread.
//
// A feeder (a thread of the pool) makes the jobs and queues each under the number of the item it
// is for (a member, a file), mostly in their order; workers run them side by side; the main
// thread takes the results in the items' order and alone makes every host call that changes
// anything anyone can see, prints and asks. Jobs touch only their own data, the reads of
// platform::PartReader, read_whole_file and read_regular_file_end, and the files without names
// of platform::UnnamedFolder: no run state, no platform call that counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hako::commands {

// One piece of work and its result, for one item or a run of them. Its cost (the bytes it holds
// until released) is set by the feeder before it is queued.
struct PoolJob {
    virtual ~PoolJob() = default;
    // Runs on a worker; sets `done` when its result may be used (it had its memory, it was not
    // stopped).
    virtual void run() = 0;
    std::size_t cost = 0;
    bool done = false;

  private:
    friend class OrderedPool;
    enum class State { queued, running, finished, left };
    State state_ = State::queued;
    std::size_t first_item_ = 0;
    std::size_t last_item_ = 0;
};

class OrderedPool {
  public:
    // Starts the feeder, which runs `feed` with this pool and returns when it has queued every job,
    // and which starts up to `workers` workers as the jobs come; nothing starts when `workers` is
    // 0 or threads cannot be had.
    OrderedPool(unsigned workers, std::size_t budget, std::function<void(OrderedPool&)> feed);
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    bool running() const { return feeder_.joinable(); }

    // The feeder: queues `job` for the items `first` to `last` (none the main thread has
    // released). Unless `wait`, it is given back (nothing queued) when what is held and the job
    // pass the budget; with it, every item before `first` is fed (as fed_through says) and the
    // feeder waits for room then. The job of the next item the main thread takes, or any job when
    // nothing is held, always comes. False, `job` kept, when not queued.
    bool queue(std::size_t first, std::size_t last, std::unique_ptr<PoolJob>& job, bool wait);
    // The feeder: whether a job of `cost` would be queued without waiting.
    bool has_room(std::size_t cost);
    // The feeder: whether the main thread is at item `index` or past it, so that a job for it
    // would only be left to it.
    bool main_is_at(std::size_t index);
    // The feeder: every job for an item before `index` that is ever queued is queued; the main
    // thread does the others itself.
    void fed_through(std::size_t index);
    // For a long job or the feeder: whether to give up.
    bool stopping() const { return stopping_flag_.load(std::memory_order_relaxed); }

    // The main thread: the job of item `index` with its result, waiting for its worker (breaks
    // are seen meanwhile). Nothing when it has none, when no worker has begun it (doing its
    // items there is sooner than waiting: they are the caller's then), or once the pool stopped.
    PoolJob* take(std::size_t index);
    // The main thread is done with the items up to `index`: their memory goes back (freed by the
    // feeder, off the main thread).
    void release(std::size_t index);
    // Stops and joins every thread; a job under way sees stopping(). A fatal error calls this
    // before its clean-up.
    void stop();

  private:
    using State = PoolJob::State;
    // An item and its job, if it has one; the entry of a job's last item owns it.
    struct Entry {
        PoolJob* job = nullptr;
        std::unique_ptr<PoolJob> owned;
    };
    void feed_all(const std::function<void(OrderedPool&)>& feed);
    void work();
    void free_spent(std::unique_lock<std::mutex>& lock);
    bool room_for(std::size_t cost) const;
    Entry& entry(std::size_t index) { return entries_[index - first_]; }

    std::size_t budget_;
    std::mutex mutex_;
    std::condition_variable work_;   // the workers: a job queued, or the stop
    std::condition_variable taken_;  // the main thread: the item it waits for is ready
    std::condition_variable room_;   // the feeder: memory given back
    std::deque<Entry> entries_;      // from the first item not released on
    std::size_t first_ = 0;
    std::size_t fed_ = 0;             // items before this one have every job they get
    std::deque<std::size_t> to_run_;  // the last items of the jobs queued
    // The cost of the jobs not released, and of those released not yet freed.
    std::size_t reserved_ = 0;
    std::vector<std::unique_ptr<PoolJob>> spent_;  // released, for the feeder to free
    std::size_t spent_cost_ = 0;
    std::size_t feeder_wants_ = 0;       // the cost of the job the feeder waits to queue, or 0
    std::size_t feeder_index_ = 0;       // and its item
    std::size_t waited_for_ = SIZE_MAX;  // the item the main thread waits for
    bool fed_all_ = false;
    bool stopping_ = false;
    std::atomic<bool> stopping_flag_ = false;
    unsigned workers_wanted_;
    unsigned idle_workers_ = 0;
    std::thread feeder_;
    std::vector<std::thread> workers_;  // started by the feeder, under the mutex
};

}  // namespace hako::commands
