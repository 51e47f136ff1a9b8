// Bounds how long a queued completion waits for its batch to fill: one thread
// per process wakes at the earliest deadline (oldest pending completion plus
// the dispatcher's target latency) and schedules the flush of every
// dispatcher whose deadline has passed. It takes the GIL only then.
//
// Locking: `mutex_` guards the armed list and the thread state; it is never
// held while taking the GIL.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velorunda {

class LoopDispatcher;

class FlushTimer {
public:
    static FlushTimer& instance();
    ~FlushTimer();

    // Registers a dispatcher whose `armed` flag the caller has just set.
    void arm(std::shared_ptr<LoopDispatcher> dispatcher);
    // Stops and joins the thread (call with the GIL released); a later arm restarts it.
    void stop();
    bool running();
    // Around fork(); the child forgets the parent's thread and armed list.
    void before_fork() { mutex_.lock(); }
    void after_fork_in_parent() { mutex_.unlock(); }
    void after_fork_in_child();

private:
    FlushTimer() = default;
    void run(std::stop_token token);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::weak_ptr<LoopDispatcher>> armed_;
    int64_t next_wake_ns_ = INT64_MAX;
    std::jthread thread_;
};

}  // namespace velorunda
