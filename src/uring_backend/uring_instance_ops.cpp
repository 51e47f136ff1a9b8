// UringInstance: entries for filesystem calls (RingOp), beside the file
// transfers of uring_instance.cpp. They share the submission lock, the
// in-kernel count (so a stop waits for them) and the completion walk.
#include <cerrno>
#include <vector>

#include "backend/io_backend_base.hpp"
#include "thread_backend/worker_transfer.hpp"

#include "uring_backend/uring_gil.hpp"
#include "uring_backend/uring_instance.hpp"

namespace velorunda {

void UringInstance::submit_requests(IORequest* const* requests, std::size_t count, bool defer) {
    std::vector<Delivery> out;
    bool rejected = false;
    bool wake = false;
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        if (stop_.load(std::memory_order_acquire) || !ring_ready_) {
            rejected = true;
        } else {
            // Deferring: the loop's drain of this iteration is scheduled; it hands
            // every entry filled meanwhile to the kernel in one enter, then reaps.
            const bool deferring = defer && loop_side_;
            bool filled = false;
            const bool was_empty = pending_.empty();
            bool queued = false;
            for (std::size_t i = 0; i < count; ++i) {
                if (deferring && io_uring_sq_space_left(&ring_) == 0) {
                    // Entries left for the drain fill the ring: hand them over now.
                    submit_locked(out);
                    deferred_ = false;
                    filled = false;
                }
                if (enqueue_locked(entry_for(requests[i]), filled)) queued = true;
            }
            if (deferring) {
                if (filled) deferred_ = true;
                wake = queued && was_empty;
            } else {
                if (filled) submit_locked(out);
                // A queue that was empty may have a completion thread asleep on
                // it; an entry io_uring_submit could not hand over needs a retry.
                wake = (queued && was_empty) || retry_submit_;
            }
        }
    }
    if (rejected) {
        for (std::size_t i = 0; i < count; ++i) {
            // A write or fsync whose turn in its file's order came after the ring
            // stopped (behind a truncate, which runs on a worker, or a write the
            // workers carried on, when the loop ended) still takes place: the
            // workers carry it on, as they would on the pool. Anything else
            // fails as the ring's unsubmitted work does.
            const IoOp op = requests[i]->op;
            if (requests[i]->ordered && (op == IoOp::Write || op == IoOp::Fsync))
                submit_to_workers(requests[i]);
            else
                finish_request(requests[i], 0, ECANCELED);
        }
    }
    if (wake) wake_thread();
    deliver(out);
}

bool UringInstance::submit_ring_op(RingOp* op, bool defer) {
    std::vector<Delivery> out;
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        if (stop_.load(std::memory_order_acquire) || !ring_ready_) return false;
        if (!opcodes_probed_) {
            opcodes_ = probe_ring_opcodes(&ring_);
            opcodes_probed_ = true;
        }
        if (!opcodes_.test(op->opcode()) || !room_in_kernel()) return false;
        const bool deferring = defer && loop_side_;
        if (deferring && io_uring_sq_space_left(&ring_) == 0) {
            // Entries left for the drain fill the ring: hand them over now.
            submit_locked(out);
            deferred_ = false;
        }
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
            lock.unlock();
            deliver(out);
            return false;
        }
        op->prepare(sqe);
        io_uring_sqe_set_data64(sqe, ring_op_tag(op));
        entered_kernel(op->opcode());
        if (deferring)
            deferred_ = true;  // this iteration's drain enters the kernel
        else
            submit_locked(out);
    }
    deliver(out);
    return true;
}

void UringInstance::finish_withdrawn_ops() {
    std::vector<RingOp*> ops;
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        ops.swap(withdrawn_ops_);
        has_withdrawn_ops_.store(false, std::memory_order_release);
    }
    for (RingOp* op : ops) op->on_result(-ECANCELED);
}

}  // namespace velorunda
