// One io_uring ring per event loop. Two ways of reaping it:
//  - loop side: the loop's own thread reaps it in its dispatcher's drain;
//    completions that arrive later signal the dispatcher's eventfd (registered
//    with the ring), which the loop watches through add_reader. No thread.
//  - threaded (the loop offers no add_reader): a completion thread waits on
//    the ring and an eventfd poll wakes it for queued submissions.
// Either way results leave through finish_requests (the loop's dispatcher).
//
// Ownership: always held through std::shared_ptr (one allocation). Owners are
// the two ring maps, every IOUringBackend bound to the loop and, while it
// runs, the completion thread itself. An instance leaves the maps only after
// it has been stopped, so the completion thread's own owner is the last one
// only once the thread has finished serving; the destructor then runs on that
// thread and detaches it instead of joining itself.
//
// Memory the kernel may write: every request whose entry has been filled on
// the ring is counted in `in_kernel_` until its completion is reaped (or the
// entry is withdrawn before the kernel took it). Stopping never ends the
// completion thread while that count is above zero: the thread lets the
// changes to files end (see changes_files), cancels the rest and keeps
// reaping, delivering every result. The ring is
// exited only after the thread has ended, so no buffer, descriptor or backend
// is released while the kernel may still use it.
//
// Threads and locks:
//  - Python threads (GIL held) call submit_request; they wait for
//    `pending_mutex_` with the GIL released.
//  - `reap_mutex_` is held by whoever consumes the completion queue on the
//    loop side (the drain, with try_lock; a close waiting for its operations;
//    the stop), never together with the GIL.
//  - The completion thread reaps the completion queue without a lock and
//    takes `pending_mutex_` (never with the GIL) to settle results, resubmit
//    the rest of short transfers, drain `pending_` and re-arm its wake-up.
//    It then delivers the batch under one PyGILState_Ensure, holding no lock.
//  - `pending_mutex_` guards the submission side of the ring (taking entries,
//    io_uring_submit), `pending_`, `retry_submit_`, `poll_armed_` and
//    `timer_armed_`. While it is held no other lock is taken but a file's
//    write order (write_order.hpp: a write that ended lets the writes waiting
//    for it go on as continuations) and the worker pool's (a truncate whose
//    turn has come goes to a worker), which take none; the GIL is never taken
//    while it is held.
//  - `start_mutex_` serialises starting the thread against stopping;
//    `join_mutex_` serialises joins.
#pragma once

#include <Python.h>
#include <liburing.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/io_request.hpp"
#include "bridge/finished_op.hpp"
#include "bridge/loop_reference.hpp"
#include "uring_backend/ring_op.hpp"
#include "uring_backend/uring_opcode_probe.hpp"

namespace velorunda {

// Entries that change files (writes, fsync, fallocate, renames, links,
// unlinks, mkdir): a stopping ring lets them end before it cancels the rest.
bool changes_files(uint32_t opcode);

// One submission waiting for a free entry, oldest first.
struct PendingSqe {
    IORequest* request = nullptr;
    uint32_t opcode = 0;
    int32_t fd = -1;
    void* buffer = nullptr;
    uint32_t length = 0;
    uint64_t offset = 0;
    // IOSQE_ASYNC for transfers to or from the caller's memory (see entry_for).
    uint8_t sqe_flags = 0;
};

class UringInstance : public std::enable_shared_from_this<UringInstance>, public CompletionSource {
    struct Key {};

public:
    // User data of the instance's own wake-up entries (eventfd poll, fallback timer).
    static constexpr uint64_t kWakeTag = 0;
    // User data of entries whose completions are ignored (cancellations,
    // entries withdrawn before the kernel took them). No request lives at 1.
    static constexpr uint64_t kInternalTag = 1;

    // GIL held. Sets up a ring of `queue_depth` entries (a kernel polling
    // thread when `sqpoll`). With `loop_wake_fd` >= 0 it is reaped on the
    // loop side and signals that eventfd; otherwise it gets its own eventfd
    // and armed wake-up poll, and the completion thread is not started yet.
    // `owner` names the dispatcher it serves. Throws std::system_error with
    // the errno when no ring can be set up (EMFILE at the descriptor limit).
    static std::shared_ptr<UringInstance> make(PyObject* loop, uint32_t queue_depth, bool sqpoll,
                                               int loop_wake_fd, const void* owner);

    UringInstance(Key, PyObject* loop, uint32_t queue_depth, bool sqpoll, const void* owner);
    ~UringInstance();
    UringInstance(const UringInstance&) = delete;
    UringInstance& operator=(const UringInstance&) = delete;

    // Loop side: reaped by the dispatcher's drain (loop thread, GIL held).
    bool reap() override;
    void stop_source() override { stop_and_join(); }
    void submit_deferred() override;
    // Loop side, any thread: waits up to `timeout_ns` for completions and
    // reaps them (a close waiting for its operations).
    void settle_for_close(int64_t timeout_ns);
    // A thread that submitted here is ending (see submitter_exit.hpp): waits
    // until nothing is in the kernel or `deadline_ns` (steady clock) passes,
    // reaping on the loop side while the instance runs.
    void settle_before_submitter_exits(int64_t deadline_ns);
    bool loop_side() const { return loop_side_; }
    const void* owner() const { return owner_; }

    // Threaded: starts the completion thread on the first call; never after a stop.
    // Throws std::system_error when no thread can be started.
    void ensure_completion_thread();

    // GIL held. Puts the next chunk of `request` (request->op, fd, buffer,
    // offset, length, done) on the ring or, when no entry is free or earlier
    // submissions still wait, on the pending queue (waking the completion
    // thread). A stopped instance fails the request with ECANCELED.
    // `defer` (loop side, on the loop's thread with this iteration's drain
    // scheduled): the entry is handed to the kernel by that drain.
    void submit_request(IORequest* request, bool defer = false) { submit_requests(&request, 1, defer); }

    // As submit_request for each of `requests`, under one lock and with one
    // submission to the kernel for all of them (uring_instance_ops.cpp).
    void submit_requests(IORequest* const* requests, std::size_t count, bool defer = false);

    // Puts `op`'s entry on the ring and submits it (uring_instance_ops.cpp).
    // False when the ring does not take it (stopped, opcode not supported by
    // this ring's kernel, no free entry, as many in the kernel as its
    // completion queue holds): the caller carries the call out another way.
    // Once taken, op->on_result() is called exactly once.
    // `defer`: as for submit_request.
    bool submit_ring_op(RingOp* op, bool defer = false);

    // Stops the instance: no new submissions, what is in the kernel is
    // cancelled and every result delivered, then the thread is joined (with
    // the GIL released). Idempotent; safe on any thread, the completion thread
    // included.
    void stop_and_join();

    // In a forked child: the ring, its thread and its locks are the parent's.
    // Marks the instance stopped and settled without touching any of them;
    // the caller keeps the instance alive for good (its thread object must
    // never be destroyed here).
    void forget_after_fork();

    bool running() const { return running_.load(std::memory_order_acquire); }
    bool thread_started() const { return thread_started_.load(std::memory_order_acquire); }
    // Requests whose entries are on the ring and not yet reaped, and requests
    // waiting for an entry.
    int64_t in_kernel() const { return in_kernel_.load(std::memory_order_acquire); }
    int64_t queued() const { return queued_.load(std::memory_order_acquire); }
    bool idle() const { return in_kernel() == 0 && queued() == 0; }

    // The loop's identity (the registry key); valid for the instance's life.
    PyObject* key() const { return key_; }
    // GIL held, once the instance is registered (the registry does it, with
    // no lock held: making the reference may run the collector): refers to
    // the loop from now on, without keeping it alive; `on_collected` is
    // called as the loop is collected.
    void track_loop(PyObject* on_collected) { loop_.set(key_, on_collected); }
    // GIL held. The loop (a new reference), null before track_loop, once
    // taken, or once collected.
    PyObject* loop() const { return loop_.get(); }
    // GIL held. True when the loop was tracked and has been collected since.
    bool loop_collected() const { return loop_.collected(); }
    // GIL held. True when the instance serves `loop`: the loop it was made for
    // is that one and has not been collected (another loop may since have
    // been made at its address, the key). Calls no Python code.
    bool serves(PyObject* loop) const {
        if (loop_.empty()) return key_ == loop;  // not tracked yet (or taken, and out of the maps)
        PyObject* mine = loop_.get();
        Py_XDECREF(mine);  // never the last reference: the caller holds `loop`, or mine is not it
        return mine == loop;
    }
    // GIL held. Hands the reference to the loop (see loop_reference.hpp) to
    // the caller, to be released (null if already taken).
    PyObject* take_loop() { return loop_.take(); }

    uint32_t queue_depth() const { return queue_depth_; }
    bool sqpoll() const { return sqpoll_; }

private:
    using Delivery = FinishedOp;
    struct Reaped {
        IORequest* request;
        int32_t res;
    };

    // 0, or the errno of a failed io_uring_setup.
    int setup(uint32_t flags);
    // Walks every available completion (and flushes an overflowed backlog).
    void collect(std::vector<Reaped>& reaped, bool& poll_fired, bool& timer_fired);
    // Settles what was reaped, resubmits continuations and queued entries.
    void settle_reaped(std::vector<Reaped>& reaped, std::vector<Delivery>& out);
    void serve();
    void finish();
    void deliver(std::vector<Delivery>& batch);
    void wake_thread();

    // Holding pending_mutex_.
    PendingSqe entry_for(IORequest* request) const;
    // Whether one more entry may go to the kernel: fewer requests are in it
    // than its completion queue holds.
    bool room_in_kernel() const;
    bool enqueue_locked(const PendingSqe& entry, bool& filled);
    void drain_pending_locked(bool& filled, std::vector<Delivery>& out);
    void arm_wakeup_locked(bool& filled);
    bool arm_cancel_locked(bool& filled);
    void submit_locked(std::vector<Delivery>& out);
    // Enters what waits for this iteration's enter, or for a retry, if anything.
    void submit_waiting_locked(std::vector<Delivery>& out);
    void withdraw_unsubmitted_locked(int err, std::vector<Delivery>& out);
    void settle_locked(IORequest* request, int32_t res, bool may_continue,
                       std::vector<PendingSqe>& continuations, std::vector<Delivery>& out);
    void release_writes_after_locked(IORequest* request, std::vector<PendingSqe>& continuations,
                                     std::vector<Delivery>& out);

    // Waits for at least one completion (bounded when `timed`), then walks
    // every available completion. Returns false when the wait failed hard.
    bool wait_and_reap(bool timed, int64_t timeout_ns, std::vector<Reaped>& reaped, bool& poll_fired,
                       bool& timer_fired);

    struct io_uring ring_{};
    bool ring_ready_ = false;
    bool ext_arg_ = false;
    bool abandoned_ = false;  // the kernel may still hold requests: never exit the ring
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> thread_started_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> forked_away_{false};
    std::atomic<int64_t> give_up_at_ns_{0};  // steady ns; set by the first stop
    std::mutex start_mutex_;
    std::mutex join_mutex_;
    std::mutex reap_mutex_;
    bool loop_side_ = false;
    const void* const owner_;
    PyObject* const key_;
    // Does not keep the loop alive; released by whoever removes the instance from the maps.
    LoopReference loop_;
    int eventfd_ = -1;  // pending_mutex_ once made; closed by a stop that settles here
    uint32_t queue_depth_ = 256;
    bool sqpoll_ = false;

    std::mutex pending_mutex_;
    std::deque<PendingSqe> pending_;
    bool retry_submit_ = false;  // filled entries an io_uring_submit could not hand over yet
    bool deferred_ = false;      // filled entries the loop's next drain submits
    bool poll_armed_ = false;
    bool timer_armed_ = false;
    bool writes_cut_off_ = false;                // a stop has begun cancelling: released writes fail too
    struct __kernel_timespec timer_spec_{1, 0};  // read by the kernel (SQPOLL: later), so not on a stack

    // Filesystem entries (RingOp): the kernel's opcodes, probed at the first
    // such entry, and entries withdrawn unsubmitted, whose results are handed
    // over once pending_mutex_ is released. Guarded by pending_mutex_.
    OpcodeSet opcodes_;
    bool opcodes_probed_ = false;
    std::vector<RingOp*> withdrawn_ops_;
    std::atomic<bool> has_withdrawn_ops_{false};
    void finish_withdrawn_ops();

    std::atomic<int64_t> in_kernel_{0};
    // Of those, the ones that change files (see changes_files).
    std::atomic<int64_t> changes_in_kernel_{0};
    std::atomic<int64_t> queued_{0};
    void entered_kernel(uint32_t opcode) {
        in_kernel_.fetch_add(1, std::memory_order_acq_rel);
        if (changes_files(opcode)) changes_in_kernel_.fetch_add(1, std::memory_order_acq_rel);
    }
    void left_kernel(int64_t count, int64_t changes) {
        if (changes) changes_in_kernel_.fetch_sub(changes, std::memory_order_acq_rel);
        in_kernel_.fetch_sub(count, std::memory_order_acq_rel);
    }
};

}  // namespace velorunda
