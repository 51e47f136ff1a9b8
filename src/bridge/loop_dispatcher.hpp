// Per-event-loop completion dispatcher: completions produced on worker and
// ring threads are queued as (callable, argument) pairs and handed to the
// loop in batches through one call_soon_threadsafe per batch. A pair may name
// a method of its first member instead (a future and "set_result"), which
// spares making a bound method object for every completion.
//
// Ownership: dispatchers are shared-owned. The registry, the backends bound to
// the loop and every request in flight hold a std::shared_ptr, so a completion
// never reaches freed memory. `retire()` (cleanup, or the loop closed) drops
// every Python reference; a retired dispatcher accepts nothing more and the
// binding caches never hand it out.
//
// Locking: `mutex_` guards the pending array, the batch sizer and the arming
// time; no Python call is made while it is held. `in_flight` is atomic.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bridge/batch_size.hpp"

namespace velorunda {

class LoopDispatcher : public std::enable_shared_from_this<LoopDispatcher> {
public:
    // GIL held. Throws std::runtime_error("Failed to get call_soon_threadsafe from loop").
    static std::shared_ptr<LoopDispatcher> create(PyObject* loop, uint64_t max_batch, bool adaptive,
                                                  uint32_t target_latency_us);
    ~LoopDispatcher();
    LoopDispatcher(const LoopDispatcher&) = delete;
    LoopDispatcher& operator=(const LoopDispatcher&) = delete;

    // GIL held. Takes both references; `method_name` (borrowed, kept alive by
    // the caller for the module's life) makes the flush call that method of
    // `callable` instead of calling it. Returns true when the batch is full.
    bool enqueue(PyObject* callable, PyObject* argument, PyObject* method_name = nullptr);
    // GIL held. Hands the flush to the loop unless one is scheduled or nothing is pending.
    void schedule_flush();
    // Loop thread, GIL held: completes every queued pair in arrival order.
    void flush_completions();
    // After a completion that did not flush: makes sure the pending pairs are
    // handed over within the target latency even if no further completion comes.
    void arm_deadline();

    // GIL held. Drops the loop references and the pending pairs (their futures
    // are not completed). Idempotent.
    void retire();
    bool retired() const { return retired_.load(std::memory_order_acquire); }

    // Borrowed; null once retired.
    PyObject* loop() const { return loop_; }
    uint32_t target_latency_us() const { return target_latency_us_; }
    // Steady-clock time when the oldest pending pair arrived, 0 when none waits.
    int64_t oldest_pending_ns() const { return oldest_pending_ns_.load(std::memory_order_seq_cst); }
    // Deadline registration flag shared with the flush timer.
    std::atomic<bool>& armed() { return armed_; }

    // Requests created for this loop and not yet completed.
    std::atomic<int64_t> in_flight{0};

private:
    LoopDispatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
        : sizer_(max_batch, adaptive, target_latency_us), target_latency_us_(target_latency_us) {}

    PyObject* loop_ = nullptr;
    PyObject* call_soon_threadsafe_ = nullptr;
    PyObject* flush_callable_ = nullptr;
    std::mutex mutex_;
    struct Pending {
        PyObject* callable;     // owned
        PyObject* argument;     // owned
        PyObject* method_name;  // borrowed; null to call `callable` itself
    };
    std::vector<Pending> pending_;
    std::vector<Pending> spare_;  // recycled storage for the swap
    std::atomic<bool> flush_scheduled_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> armed_{false};
    std::atomic<int64_t> oldest_pending_ns_{0};
    BatchSizer sizer_;
    uint32_t target_latency_us_;
};

// Steady clock in nanoseconds.
int64_t steady_now_ns();

}  // namespace velorunda
