// Process-wide pool of worker threads running type-erased tasks in FIFO order.
//
// Locking: `mutex_` guards the task queue and the worker list (starting and
// stopping workers). Tasks run with no pool lock held, so they may take any
// lock of their own (including the GIL).
//
// Wake-ups: a worker that finds the queue empty first spins for a short while
// (at most one worker at a time), watching `queued_`; a submit made while a
// worker spins does not signal the condition variable, so a steady stream of
// tasks costs no futex pair per task. The spinner gives up its role under
// `mutex_` and looks at the queue again before it sleeps, and `submit` reads
// `spinning_` under the same lock, so a task is never left without a worker
// awake to take it.
//
// A submit wakes a sleeping worker only when no other is already on its way
// (`waking_`); the worker that takes a task wakes the next one if tasks remain
// queued. A burst of submits from the event loop's thread thus costs that
// thread one futex wake instead of one per task, and workers are woken no
// faster than they take work: on a machine with few cores, waking every
// sleeper at once only takes the core the event loop needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace velorunda {

class GlobalThreadPool {
public:
    using Task = std::function<void()>;

    GlobalThreadPool() = default;
    ~GlobalThreadPool();
    GlobalThreadPool(const GlobalThreadPool&) = delete;
    GlobalThreadPool& operator=(const GlobalThreadPool&) = delete;

    // The one process-wide pool, built on first use, shut down at exit.
    static GlobalThreadPool& instance();

    // Starts `count` workers unless the pool is running. Count 0 starts nothing.
    // When a thread cannot be started (RLIMIT_NPROC, no memory) the pool runs
    // with the workers started before it; throws std::system_error when not
    // even the first one could be started (the pool is then left idle).
    void ensure_started(uint32_t count);
    // ensure_started that reports instead of throwing: 0 once the pool is
    // running, or the errno of why no worker could be started (EAGAIN).
    int try_ensure_started(uint32_t count) noexcept;
    // Appends a task and wakes a sleeping worker unless one is awake for it
    // (spinning, or signalled and on its way). Never rejects a task.
    void submit(Task task);
    // Lets the workers run what is queued, then stops and joins them.
    // Idempotent. Within `patience` in all: a worker still running a task
    // then is left to finish it on its own (detached) and ends after it;
    // tasks it never took stay queued.
    void shutdown(std::chrono::milliseconds patience = std::chrono::milliseconds::max());

    // Number of workers started by the last successful start (0 when idle).
    uint32_t started() const { return started_.load(std::memory_order_acquire); }
    // Number of tasks waiting in the queue.
    std::size_t queued();

    // Around fork(): the forking thread holds the mutex across it; in the
    // child the parent's workers (which do not exist there) and queued tasks
    // (the parent's operations) are forgotten, never joined nor run.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child();

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    };

private:
    void worker_loop(std::stop_token stop);
    // Spins while the queue is empty (bounded). False when another worker
    // spins already; true when this one took the role (it must give it up).
    bool spin_for_task(const std::stop_token& stop);
    // Under `mutex_`: whether a sleeper must be woken for the queued tasks; if
    // so, marks one as on its way.
    bool needs_wake_locked();

    std::vector<Worker> workers_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::condition_variable wake_;
    std::atomic<uint32_t> started_{0};
    std::atomic<std::size_t> queued_{0};  // tasks_.size(), readable without the lock
    // Tasks taken and still running: one may queue another as it ends (a write
    // that others over the same bytes waited for), so a shutdown waits for them too.
    std::atomic<std::size_t> running_{0};
    std::atomic<uint32_t> spinning_{0};  // 0 or 1: a worker waiting for work awake
    // Under `mutex_`: workers waiting on `wake_`, and whether one was signalled
    // and has not yet come back from its wait (any worker that comes back from
    // it clears the flag, so it never outlives the wait it stands for).
    uint32_t sleepers_ = 0;
    bool waking_ = false;
};

// Worker count rule: the configured count when non-zero, otherwise twice the
// hardware concurrency (0 counts as 1), capped at 16.
uint32_t compute_worker_count(uint32_t configured, unsigned hardware_threads);

}  // namespace velorunda
