// Per-event-loop completion channel. Finished operations are queued here by
// whichever thread saw them end (a pool worker, a ring reaper, a submitter
// failing one at once), without the GIL; the loop's own thread takes them and
// completes the futures.
//
// Two ways of getting the loop to take them:
//  - Loop side (the loop offers add_reader): an eventfd is registered with
//    `loop.add_reader`. A producer signals it only when the queue goes from
//    empty to non-empty. The drain (the reader callback, or the drain that the
//    first operation of a loop iteration schedules with `loop.call_soon`)
//    completes at most `max_batch` futures per callback and schedules itself
//    again while more remain. A ring attached as the loop's source is reaped
//    by the drain itself.
//  - Fallback (add_reader refused): the queue is handed over in batches
//    through `loop.call_soon_threadsafe`, at once when nothing else is in
//    flight or the adaptive batch is full, otherwise within the target
//    latency (FlushTimer). The thread that schedules takes the GIL once.
//
// Ownership: shared. The registry, the bound backends and every request in
// flight hold a std::shared_ptr. The dispatcher does not keep its loop alive
// (bridge/loop_reference.hpp): a loop the program drops without closing it is
// collected, and its collection retires the dispatcher. (Futures of requests
// in flight or queued keep their loop alive.) `retire()` (cleanup, closed or
// collected loop) drops the Python references, unregisters the reader, stops
// the attached source and ends the queued requests without completing them;
// what arrives afterwards is parked process-wide and ended by the next thread
// that holds the GIL here.
//
// Locking: `mutex_` guards the queue, `draining_`, the batch sizer and the
// eventfd's life; a producer's eventfd write happens under it. No Python call
// is made while it is held. Fields marked "GIL" are used with the GIL only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/batch_size.hpp"
#include "bridge/finished_op.hpp"
#include "bridge/loop_reference.hpp"

namespace velorunda {

class LoopDispatcher : public std::enable_shared_from_this<LoopDispatcher> {
public:
    // GIL held. Tries the loop side first. Throws
    // std::runtime_error("Failed to get call_soon_threadsafe from loop").
    static std::shared_ptr<LoopDispatcher> create(PyObject* loop, uint64_t max_batch, bool adaptive,
                                                  uint32_t target_latency_us);
    ~LoopDispatcher();
    LoopDispatcher(const LoopDispatcher&) = delete;
    LoopDispatcher& operator=(const LoopDispatcher&) = delete;

    // True when completions are taken through the loop's add_reader.
    bool loop_side() const { return loop_side_; }
    // The eventfd registered with the loop (loop side), -1 otherwise or once retired.
    int wake_fd() const { return eventfd_; }

    enum class Wake { None, Flush, Deadline };
    // Any thread, no GIL needed: queues a finished operation (counted off
    // in-flight). Tells a fallback producer what to do next: schedule a
    // flush now (schedule_from_any_thread) or make sure a deadline is armed.
    Wake push(const FinishedOp& op);
    // Loop thread, GIL held, drain_scheduled_here(): queues an operation that
    // ended on this thread for the drain already scheduled (no signal).
    void push_here(const FinishedOp& op);
    // Fallback: schedules a flush, taking the GIL if the caller does not hold it.
    void schedule_from_any_thread();
    // GIL held (fallback): hands a flush to the loop unless one is scheduled.
    void schedule_flush();
    // Fallback: after a completion that did not flush, bounds its wait.
    void arm_deadline();
    // Any thread: does what push() answered.
    void follow(Wake wake);

    // GIL held, at the start of every operation. Loop side, on the loop's
    // thread: schedules this iteration's drain (once per iteration). False
    // when the loop is closed.
    bool note_operation();
    // Any thread (a worker handing over a request that waited in its file's
    // order asks too): on the loop's thread, GIL held, with this iteration's
    // drain scheduled. The GIL fields are read on the loop's thread only.
    bool drain_scheduled_here() const {
        return loop_side_ && PyThread_get_thread_ident() == loop_thread_.load(std::memory_order_relaxed) &&
               drain_scheduled_ && !retired();
    }
    // GIL held: the ring the drain reaps (loop side).
    void attach_source(std::shared_ptr<CompletionSource> source);

    // Bytes of cached reads the loop's thread copies itself between two drains
    // (the ring's inline attempt, or a RWF_NOWAIT read on the pool), at most.
    static constexpr uint64_t kInlineBytes = uint64_t(1) << 20;
    // As a read is handed over (any thread; counted only on the loop's, with
    // the GIL): whether its `bytes` may be copied on the submitting thread if
    // cached. A read of more than kInlineBytes never is, nor one past what
    // this iteration has copied on the loop's thread so far: those go to
    // workers, so the loop never spends long copying, however large the reads
    // or many at once.
    bool take_inline_bytes(uint64_t bytes);

    // Loop thread, GIL held: completes up to max_batch queued operations.
    void drain();
    // GIL held, once the loop is closed (no drain runs any more): hands the
    // kernel what was left for a drain and reaps the attached ring, without
    // waiting. What it ends is queued, to be dropped by retire().
    void reap_for_closed_loop();

    // GIL held. Idempotent.
    void retire();
    // In a forked child: the dispatcher belongs to the parent's loop. Marks it
    // retired without touching anything it holds (the eventfd is the parent's
    // too, the loop's selector shared with it).
    void forget_after_fork() { retired_.store(true, std::memory_order_release); }
    bool retired() const { return retired_.load(std::memory_order_acquire); }

    // GIL held. The loop (a new reference); null once retired or collected.
    PyObject* loop() const { return loop_.get(); }
    // GIL held. True when this dispatcher serves `loop` (identity; never
    // for a loop collected since).
    bool serves(PyObject* loop) const;
    uint32_t target_latency_us() const { return target_latency_us_; }
    int64_t oldest_pending_ns() const { return oldest_pending_ns_.load(std::memory_order_seq_cst); }
    std::atomic<bool>& armed() { return armed_; }
    // Operations queued and not yet taken by a drain.
    std::size_t queued();

    // Requests created for this loop and not yet finished.
    std::atomic<int64_t> in_flight{0};

private:
    LoopDispatcher(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
        : sizer_(max_batch, adaptive, target_latency_us),
          max_batch_(max_batch ? max_batch : 1),
          target_latency_us_(target_latency_us) {}

    bool try_loop_side(PyObject* loop);
    bool schedule_drain();   // loop side, loop thread
    bool loop_open() const;  // GIL: the loop is alive and not closed
    void signal_locked();
    void take_batch(std::vector<FinishedOp>& batch, bool& more);

    bool loop_side_ = false;
    int eventfd_ = -1;
    LoopReference loop_;                         // GIL; retires this dispatcher as the loop is collected
    PyObject* drain_callable_ = nullptr;         // GIL; the flush or the scheduled drain
    PyObject* reader_callable_ = nullptr;        // GIL; loop side
    LoopReference drain_handle_;                 // GIL; handle of the scheduled drain (it refers to the loop)
    bool drain_scheduled_ = false;               // GIL
    uint64_t inline_bytes_ = 0;                  // GIL; loop side, since the last drain
    std::atomic<unsigned long> loop_thread_{0};  // thread that last ran the loop (set on it)
    std::shared_ptr<CompletionSource> source_;   // GIL
    std::vector<FinishedOp> batch_;              // GIL; the drain's scratch

    std::mutex mutex_;
    std::deque<FinishedOp> queue_;
    bool draining_ = false;
    std::atomic<bool> flush_scheduled_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> armed_{false};
    std::atomic<int64_t> oldest_pending_ns_{0};
    BatchSizer sizer_;
    uint64_t max_batch_;
    uint32_t target_latency_us_;
};

// Steady clock in nanoseconds.
int64_t steady_now_ns();

// Any thread: keeps an operation whose dispatcher is gone until
// release_parked_operations ends it.
void park_finished(const FinishedOp& op);
// GIL held: ends the requests that reached retired dispatchers.
void release_parked_operations();
// In a forked child: forgets the parent's parked operations.
void forget_parked_after_fork();

}  // namespace velorunda
