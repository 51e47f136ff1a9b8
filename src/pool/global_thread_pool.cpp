#include "pool/global_thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "config/runtime_config.hpp"
#include "module/left_to_process.hpp"

namespace velorunda {

namespace {

// Idle workers re-check their stop token at least this often: a stop request
// is not delivered through the condition variable.
constexpr std::chrono::milliseconds kIdleWait{50};

// How long a worker that ran out of tasks stays awake before it sleeps: about
// the time an event loop takes to deliver one result and issue the next
// operation, so that a coroutine reading in a loop finds a worker awake. The
// spinner yields its CPU between looks: on a machine with more runnable
// threads than cores (two cores here) a busy spin would take the core the
// event loop needs; measured, a pause-only spin made 64 concurrent reads about
// 40% slower under load while the yielding one made them about 50% faster.
constexpr std::chrono::microseconds kSpin{50};

// Requests stop on every worker first, so that none of them waits for the
// others to be joined, then joins them in list order. A worker still busy at
// the deadline is detached: it ends after its task (the pool outlives it).
void stop_and_join(std::vector<GlobalThreadPool::Worker>& workers,
                   std::chrono::steady_clock::time_point deadline) {
    for (auto& worker : workers) {
        worker.thread.request_stop();
    }
    for (auto& worker : workers) {
        while (!worker.done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!worker.thread.joinable()) continue;
        if (worker.done->load(std::memory_order_acquire))
            worker.thread.join();
        else
            worker.thread.detach();
    }
    workers.clear();
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds patience) {
    const auto now = std::chrono::steady_clock::now();
    if (patience >= std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::time_point::max() - now))
        return std::chrono::steady_clock::time_point::max();
    return now + patience;
}

}  // namespace

GlobalThreadPool& GlobalThreadPool::instance() {
    static GlobalThreadPool pool;
    return pool;
}

GlobalThreadPool::~GlobalThreadPool() {
    // Process exit: a worker stuck in a stalled system call must not hold it;
    // the process ends it.
    shutdown(std::chrono::milliseconds(config_get(&RuntimeConfig::close_timeout_ms)));
    // Workers started after the shutdown above (by another thread) must still
    // be gone before the condition variable and the queue they use are
    // destroyed.
    std::vector<Worker> leftover;
    {
        std::lock_guard guard(mutex_);
        leftover = std::move(workers_);
        workers_.clear();
    }
    wake_.notify_all();
    stop_and_join(leftover, std::chrono::steady_clock::time_point::max());
    // Tasks still queued are destroyed unrun with `tasks_`.
}

void GlobalThreadPool::ensure_started(uint32_t count) {
    if (started_.load(std::memory_order_acquire) != 0) {
        return;
    }
    std::lock_guard guard(mutex_);
    // A non-empty list means the pool is running.
    if (!workers_.empty()) {
        return;
    }
    if (count == 0) {
        started_.store(0, std::memory_order_release);
        return;
    }
    workers_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back(Worker{std::jthread([this, done](std::stop_token stop) {
                                          worker_loop(std::move(stop));
                                          done->store(true, std::memory_order_release);
                                      }),
                                      done});
        } catch (const std::exception&) {
            // No thread to be had (RLIMIT_NPROC, the threads-max or pids
            // limit, no memory): the workers started so far serve on their
            // own; with none, the caller learns why and nothing is left
            // half-started, so that a later start tries again.
            if (workers_.empty()) throw;
            break;
        }
    }
    started_.store(uint32_t(workers_.size()), std::memory_order_release);
}

int GlobalThreadPool::try_ensure_started(uint32_t count) noexcept {
    try {
        ensure_started(count);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value() > 0 ? error.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EAGAIN;
    }
}

void GlobalThreadPool::submit(Task task) {
    bool wake = false;
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
        queued_.store(tasks_.size(), std::memory_order_release);
        wake = needs_wake_locked();
    }
    // Notified after unlocking so the woken worker does not block on the mutex.
    if (wake) wake_.notify_one();
}

// A spinning worker takes the first task queued (it re-checks the queue under
// the lock before it sleeps); a second one queued before it does needs a
// sleeper. A worker already signalled takes the next task, and wakes another
// itself if more remain.
bool GlobalThreadPool::needs_wake_locked() {
    if (tasks_.empty() || sleepers_ == 0 || waking_) return false;
    if (tasks_.size() == 1 && spinning_.load(std::memory_order_acquire) != 0) return false;
    waking_ = true;
    return true;
}

// Serialisation against ensure_started: the exchange of `started_` and the
// removal of the workers from `workers_` happen in one critical section of
// `mutex_`. An ensure_started that takes the mutex afterwards finds the list
// empty and starts a fresh set of workers; one that ran before found the old
// workers and left them in place. So `started_` and the list never disagree,
// and of two concurrent shutdowns only the one that exchanged a non-zero value
// stops anything.
//
// The workers are joined after the mutex is released: a worker needs the mutex
// to leave its waiting loop, and a worker finishing its last task must not be
// blocked by us. A new set started in the meantime runs alongside the old one
// until the old workers end; that is harmless because each old worker has
// its stop requested and ends after at most one more task, and tasks are
// independent of which worker runs them. The old workers are owned by this
// call alone, so nothing else can join or touch them.
//
// Stop is requested while the mutex is still held: a worker woken by
// notify_all can only re-test its loop once the mutex is free, by which time
// its stop request is visible, so idle workers end at once instead of after
// their timed wait.
//
// Before that the workers run what is queued, and end what they run, within
// the patience: work handed to the pool before a shutdown (a write issued just
// before exit, say, and the writes that waited for it) takes place. What a
// stuck pool never takes stays queued.
void GlobalThreadPool::shutdown(std::chrono::milliseconds patience) {
    const auto deadline = deadline_after(patience);
    std::vector<Worker> stopping;
    {
        std::lock_guard guard(mutex_);
        if (started_.exchange(0, std::memory_order_acq_rel) == 0) {
            return;
        }
        stopping = std::move(workers_);
        workers_.clear();
    }
    // Looked at under the lock: a task is counted running from its take to
    // after whatever it queued, so an empty queue with nothing running means
    // no more work is coming.
    auto settled = [this] {
        std::lock_guard guard(mutex_);
        return tasks_.empty() && running_.load(std::memory_order_acquire) == 0;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard guard(mutex_);
        wake_.notify_all();
        for (Worker& worker : stopping) {
            worker.thread.request_stop();
        }
    }
    stop_and_join(stopping, deadline);
}

void GlobalThreadPool::after_fork_in_child() {
    // Left to the process: destroying a thread object of the parent would join
    // a thread this process does not have.
    leave_to_process(std::move(workers_));
    leave_to_process(std::move(tasks_));
    workers_.clear();
    tasks_.clear();
    queued_.store(0, std::memory_order_release);
    running_.store(0, std::memory_order_release);
    spinning_.store(0, std::memory_order_release);
    sleepers_ = 0;
    waking_ = false;
    started_.store(0, std::memory_order_release);
    // The parent's workers may have been waiting on it: its state counts
    // waiters this process does not have. Made anew, never destroyed.
    new (&wake_) std::condition_variable();
    mutex_.unlock();
}

std::size_t GlobalThreadPool::queued() {
    std::lock_guard guard(mutex_);
    return tasks_.size();
}

bool GlobalThreadPool::spin_for_task(const std::stop_token& stop) {
    uint32_t idle = 0;
    if (!spinning_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return false;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 4; ++i) {
            if (queued_.load(std::memory_order_acquire) != 0) return true;
            sched_yield();
        }
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= until) return true;
    }
}

void GlobalThreadPool::worker_loop(std::stop_token stop) {
    bool spun = false;
    while (!stop.stop_requested()) {
        Task task;
        bool chain = false;
        {
            if (!spun && queued_.load(std::memory_order_acquire) == 0) spun = spin_for_task(stop);
            std::unique_lock lock(mutex_);
            // Only the spinner resets the flag, and under the lock: a submit
            // that saw it set skipped the wake-up, and this worker now looks
            // at the queue for it.
            if (spun) {
                spinning_.store(0, std::memory_order_release);
                spun = false;
            }
            while (tasks_.empty()) {
                if (stop.stop_requested()) {
                    return;
                }
                ++sleepers_;
                wake_.wait_until(lock, std::chrono::steady_clock::now() + kIdleWait);
                --sleepers_;
                waking_ = false;  // signalled or not, the one on its way is here
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            running_.fetch_add(1, std::memory_order_acq_rel);
            queued_.store(tasks_.size(), std::memory_order_release);
            chain = needs_wake_locked();
        }
        // The next worker is woken before this one runs its task: tasks queued
        // together run side by side, whatever this one's takes.
        if (chain) wake_.notify_one();
        // Run with no pool lock held; the task is destroyed at the end of
        // this iteration, before the next one is taken.
        if (task) {
            task();
        }
        task = nullptr;
        running_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

uint32_t compute_worker_count(uint32_t configured, unsigned hardware_threads) {
    if (configured != 0) {
        return configured;
    }
    constexpr uint64_t kMaxWorkers = 16;
    const uint64_t hw = hardware_threads == 0 ? 1 : hardware_threads;
    return static_cast<uint32_t>(std::min<uint64_t>(2 * hw, kMaxWorkers));
}

}  // namespace velorunda
