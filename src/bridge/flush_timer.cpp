#include "bridge/flush_timer.hpp"

#include <pthread.h>

#include <chrono>
#include <new>

#include "bridge/gil.hpp"
#include "bridge/loop_dispatcher.hpp"
#include "bridge/thread_state.hpp"
#include "module/left_to_process.hpp"

namespace velorunda {

FlushTimer& FlushTimer::instance() {
    static FlushTimer timer;
    return timer;
}

FlushTimer::~FlushTimer() { stop(); }

void FlushTimer::arm(std::shared_ptr<LoopDispatcher> dispatcher) {
    const int64_t deadline =
        dispatcher->oldest_pending_ns() + int64_t(dispatcher->target_latency_us()) * 1000;
    std::lock_guard<std::mutex> guard(mutex_);
    armed_.push_back(dispatcher);
    if (!thread_.joinable()) {
        next_wake_ns_ = deadline;
        thread_ = std::jthread([this](std::stop_token token) { run(token); });
        // Named at once by its creator too, so it is never seen under the
        // name it inherits from the thread that started it.
        pthread_setname_np(thread_.native_handle(), "velorunda-timer");
        return;
    }
    if (deadline < next_wake_ns_) {
        next_wake_ns_ = deadline;
        wake_.notify_one();
    }
}

void FlushTimer::after_fork_in_child() {
    leave_to_process(std::move(thread_));  // the parent's thread
    leave_to_process(std::move(armed_));
    armed_.clear();
    next_wake_ns_ = INT64_MAX;
    leave_bytes_to_process(wake_);               // it holds a mutex of its own
    new (&wake_) std::condition_variable_any();  // as the pool's: the parent's waiter is not here
    mutex_.unlock();
}

bool FlushTimer::running() {
    std::lock_guard<std::mutex> guard(mutex_);
    return thread_.joinable();
}

void FlushTimer::stop() {
    std::jthread thread;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            wake_.notify_all();
        }
        thread.join();
    }
    std::vector<std::weak_ptr<LoopDispatcher>> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& weak : armed_)
        if (auto d = weak.lock()) d->armed().store(false, std::memory_order_seq_cst);
    armed_.clear();
    next_wake_ns_ = INT64_MAX;
}

void FlushTimer::run(std::stop_token token) {
    // Named for itself: it would otherwise inherit the name of the thread that
    // started it (often a ring's completion thread).
    pthread_setname_np(pthread_self(), "velorunda-timer");
    std::vector<std::shared_ptr<LoopDispatcher>> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!token.stop_requested()) {
        const int64_t now = steady_now_ns();
        if (now < next_wake_ns_) {
            if (next_wake_ns_ == INT64_MAX) {
                wake_.wait(lock, token, [&] { return next_wake_ns_ != INT64_MAX; });
            } else {
                wake_.wait_for(lock, token, std::chrono::nanoseconds(next_wake_ns_ - now),
                               [&] { return steady_now_ns() >= next_wake_ns_; });
            }
            continue;
        }
        // Sort the armed dispatchers into due, still waiting, and idle ones.
        int64_t next = INT64_MAX;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < armed_.size(); ++i) {
            std::shared_ptr<LoopDispatcher> d = armed_[i].lock();
            if (!d || d->retired()) continue;
            int64_t oldest = d->oldest_pending_ns();
            if (oldest == 0) {
                // Nothing waits: disarm, then look again so that a completion
                // racing with the disarm is never left without a deadline.
                d->armed().store(false, std::memory_order_seq_cst);
                oldest = d->oldest_pending_ns();
                if (oldest == 0 || d->armed().exchange(true, std::memory_order_seq_cst)) continue;
            }
            const int64_t deadline = oldest + int64_t(d->target_latency_us()) * 1000;
            if (deadline <= now) {
                d->armed().store(false, std::memory_order_seq_cst);
                due.push_back(std::move(d));
                continue;
            }
            if (deadline < next) next = deadline;
            armed_[kept++] = armed_[i];
        }
        armed_.resize(kept);
        next_wake_ns_ = next;
        if (due.empty()) continue;
        lock.unlock();
        if (!python_finalizing() && Py_IsInitialized()) {
            keep_python_thread_state();
            // Not a scoped GilAcquire: CPython ends a thread that waits for the
            // GIL once finalization has begun, and the unwinding must not
            // release a GIL this thread never got.
            const PyGILState_STATE gil = PyGILState_Ensure();
            for (auto& d : due) d->schedule_flush();
            due.clear();
            PyGILState_Release(gil);
        } else {
            due.clear();
        }
        lock.lock();
    }
}

}  // namespace velorunda
