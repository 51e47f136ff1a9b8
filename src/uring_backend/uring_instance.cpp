#include "uring_backend/uring_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "backend/io_backend_base.hpp"
#include "backend/transfer_step.hpp"
#include "bridge/thread_state.hpp"
#include "config/runtime_config.hpp"
#include "thread_backend/worker_transfer.hpp"
#include "uring_backend/submitter_exit.hpp"
#include "uring_backend/uring_gil.hpp"

namespace velorunda {
namespace {

constexpr uint32_t kTaskrunFlags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
// Bounded waits of the serving loop while work is queued and the eventfd
// poll could not be armed (no free entry), so the queue is retried.
constexpr int64_t kRetryWaitNs = 10'000'000;
// Waits of the stop drain, and how often it asks the kernel again to cancel.
constexpr int64_t kDrainWaitNs = 100'000'000;
constexpr int64_t kRecancelNs = 1'000'000'000;
// After a wait failure the completion queue is walked again after this pause.
constexpr int64_t kErrorPauseNs = 1'000'000;
// A stop drain whose waits keep failing this long gives up (see finish()).
constexpr int64_t kGiveUpNs = 5'000'000'000;

int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void pause_ns(int64_t ns) {
    struct timespec ts{};
    ts.tv_sec = time_t(ns / 1'000'000'000);
    ts.tv_nsec = long(ns % 1'000'000'000);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

}  // namespace

bool changes_files(uint32_t opcode) {
    switch (opcode) {
        case IORING_OP_WRITE:
        case IORING_OP_FSYNC:
        case IORING_OP_FALLOCATE:
        case IORING_OP_RENAMEAT:
        case IORING_OP_UNLINKAT:
        case IORING_OP_MKDIRAT:
        case IORING_OP_SYMLINKAT:
        case IORING_OP_LINKAT:
            return true;
        default:
            return false;
    }
}

namespace {

void fill_entry(io_uring_sqe* sqe, const PendingSqe& entry) {
    switch (entry.opcode) {
        case IORING_OP_READ:
            io_uring_prep_read(sqe, entry.fd, entry.buffer, entry.length, entry.offset);
            break;
        case IORING_OP_WRITE:
            io_uring_prep_write(sqe, entry.fd, entry.buffer, entry.length, entry.offset);
            break;
        case IORING_OP_FSYNC:
            io_uring_prep_fsync(sqe, entry.fd, 0);
            break;
        default:
            io_uring_prep_nop(sqe);
            break;
    }
    sqe->flags = entry.sqe_flags;
    io_uring_sqe_set_data(sqe, entry.request);
}

}  // namespace

// ---------------------------------------------------------------- setup and teardown

UringInstance::UringInstance(Key, PyObject* loop, uint32_t queue_depth, bool sqpoll, const void* owner)
    : owner_(owner), key_(loop), queue_depth_(queue_depth), sqpoll_(sqpoll) {}

std::shared_ptr<UringInstance> UringInstance::make(PyObject* loop, uint32_t queue_depth, bool sqpoll,
                                                   int loop_wake_fd, const void* owner) {
    auto instance = std::make_shared<UringInstance>(Key{}, loop, queue_depth, sqpoll, owner);
    // On every failure below the half-built instance is dropped: its
    // destructor exits a ring that was set up and closes the eventfd.
    auto fail = [&instance](int err) {
        instance->loop_.reset();
        throw std::system_error(err, std::generic_category(), "io_uring setup");
    };
    const uint32_t sqpoll_flag = sqpoll ? IORING_SETUP_SQPOLL : 0;
    if (loop_wake_fd >= 0) {
        // Reaped by the loop's thread. Completions made by the kernel's
        // workers (statx, cold reads) are posted by that thread: with
        // COOP_TASKRUN a worker does not interrupt it with an IPI, which on
        // a virtual machine costs an exit per completion; the posting waits
        // for its next system call (the loop makes one every iteration), and
        // a thread asleep in its selector is woken all the same.
        instance->loop_side_ = true;
        instance->eventfd_ = ::fcntl(loop_wake_fd, F_DUPFD_CLOEXEC, 0);
        if (instance->eventfd_ < 0) {
            instance->eventfd_ = -1;
            fail(errno);
        }
        // Kernels without the cooperative task-run flags (and every SQPOLL
        // ring, which refuses them) take the second attempt.
        if (instance->setup(kTaskrunFlags | sqpoll_flag) != 0) {
            if (const int err = instance->setup(sqpoll_flag)) fail(err);
        }
        // The plain registration: every posted completion signals, including
        // those posted inline on the submitting thread.
        if (const int err = io_uring_register_eventfd(&instance->ring_, instance->eventfd_); err < 0)
            fail(-err);
        instance->running_.store(true, std::memory_order_release);
        return instance;
    }
    instance->eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (instance->eventfd_ < 0) {
        instance->eventfd_ = -1;
        fail(errno);
    }
    // Kernels without the cooperative task-run flags (and every SQPOLL ring,
    // which refuses them) take the second attempt.
    if (instance->setup(kTaskrunFlags | sqpoll_flag) != 0) {
        if (const int err = instance->setup(sqpoll_flag)) fail(err);
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&instance->ring_);
    if (!sqe) fail(EBUSY);
    io_uring_prep_poll_add(sqe, instance->eventfd_, POLLIN);
    io_uring_sqe_set_data64(sqe, kWakeTag);
    if (const int err = io_uring_submit(&instance->ring_); err < 0) fail(-err);
    instance->poll_armed_ = true;
    instance->running_.store(true, std::memory_order_release);
    return instance;
}

int UringInstance::setup(uint32_t flags) {
    ring_ = {};
    if (const int err = io_uring_queue_init(queue_depth_, &ring_, flags); err < 0) {
        ring_ = {};
        return -err;
    }
    ring_ready_ = true;
    ext_arg_ = (ring_.features & IORING_FEAT_EXT_ARG) != 0;
    return 0;
}

UringInstance::~UringInstance() {
    stop_and_join();
    if (!loop_.empty()) {
        // Normally released by whoever took the instance out of the maps.
        if (python_usable()) {
            GilAcquire gil;
            loop_.reset();
        } else {
            loop_.abandon();  // left to the dying process
        }
    }
    if (ring_ready_ && !abandoned_) io_uring_queue_exit(&ring_);
    if (eventfd_ >= 0) ::close(eventfd_);
}

// ---------------------------------------------------------------- thread start and stop

void UringInstance::ensure_completion_thread() {
    if (loop_side_) return;
    auto lock = lock_maybe_releasing_gil(start_mutex_);
    if (stop_.load(std::memory_order_acquire)) return;
    if (thread_started_.exchange(true, std::memory_order_acq_rel)) return;
    try {
        // The thread owns the instance while it serves (see the header).
        thread_ = std::thread([self = shared_from_this()]() mutable {
            self->serve();
            self.reset();
        });
    } catch (...) {
        thread_started_.store(false, std::memory_order_release);
        throw;
    }
}

void UringInstance::forget_after_fork() {
    forked_away_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
    abandoned_ = true;
    in_kernel_.store(0, std::memory_order_release);
    queued_.store(0, std::memory_order_release);
}

void UringInstance::stop_and_join() {
    if (forked_away_.load(std::memory_order_acquire)) return;
    // What the kernel has not given back by then is abandoned (see finish()).
    int64_t expected = 0;
    give_up_at_ns_.compare_exchange_strong(
        expected, now_ns() + int64_t(config_get(&RuntimeConfig::close_timeout_ms)) * 1'000'000,
        std::memory_order_acq_rel);
    running_.store(false, std::memory_order_release);
    stop_.store(true, std::memory_order_release);
    bool never_started = false;
    {
        // After this no thread can start: a stop is final.
        auto lock = lock_maybe_releasing_gil(start_mutex_);
        never_started = !thread_started_.exchange(true, std::memory_order_acq_rel);
    }
    wake_thread();
    if (never_started) {
        // No thread ever served (the loop side reaps without one): settle
        // whatever is left here, then let the ring go at once; a stopped ring
        // takes no more work.
        GilReleaseIfHeld release;
        finish();
        std::lock_guard<std::mutex> reap_lock(reap_mutex_);
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (ring_ready_ && !abandoned_ && in_kernel_.load(std::memory_order_acquire) == 0) {
            io_uring_queue_exit(&ring_);
            ring_ready_ = false;
        }
        // Nothing waits on it any more (the kernel keeps its own reference
        // while the ring lives): files that outlive their closed loop hold
        // no descriptor of it.
        if (eventfd_ >= 0) ::close(eventfd_);
        eventfd_ = -1;
        return;
    }
    auto lock = lock_maybe_releasing_gil(join_mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The completion thread dropped the last owner after serving.
        thread_.detach();
        return;
    }
    GilReleaseIfHeld release;
    thread_.join();
}

void UringInstance::wake_thread() {
    // Under the lock that a stop closes the eventfd with.
    auto lock = lock_maybe_releasing_gil(pending_mutex_);
    if (eventfd_ < 0) return;
    const uint64_t one = 1;
    if (::write(eventfd_, &one, sizeof one) < 0) {
        // Full counter (EAGAIN): a wake-up is already pending.
    }
}

// ---------------------------------------------------------------- submission side

PendingSqe UringInstance::entry_for(IORequest* r) const {
    PendingSqe entry;
    entry.request = r;
    entry.fd = r->fd;
    if (r->op == IoOp::Fsync) {
        entry.opcode = IORING_OP_FSYNC;
        return entry;
    }
    entry.opcode = r->op == IoOp::Write ? IORING_OP_WRITE : IORING_OP_READ;
    // One entry moves at most one chunk; the completion thread submits the rest.
    const uint64_t rest = r->length - r->done;
    entry.length = uint32_t(std::min(rest, kMaxTransferChunk));
    entry.buffer = r->buffer + r->done;
    entry.offset = uint64_t(r->offset) + r->done;
    // The kernel first tries a transfer inline, on the submitting thread (the
    // loop's). Memory the caller lent us (readinto's target, a write's data)
    // may fault for as long as it likes (a file mapping, userfaultfd): such
    // transfers go straight to the kernel's workers, so the fault never holds
    // the loop. A read's own fresh bytes object takes the inline path, unless
    // it is more than the loop's thread should copy (off_loop).
    if (r->view_adopted || r->view_acquired || r->off_loop) entry.sqe_flags = IOSQE_ASYNC;
    return entry;
}

bool UringInstance::room_in_kernel() const {
    // Every request in the kernel posts one completion. More than the
    // completion queue holds and the kernel keeps the rest on an overflow
    // list, posting later ones there too until someone enters the ring to
    // flush it, and none of them signals the eventfd: a loop-side ring, whose
    // loop only reaps when signalled, would wait for them for ever (the
    // drain's look for an overflow races with a polling thread's posting).
    // So the rest waits in `pending_` until reaping makes room.
    return in_kernel_.load(std::memory_order_acquire) < int64_t(ring_.cq.ring_entries);
}

bool UringInstance::enqueue_locked(const PendingSqe& entry, bool& filled) {
    // Nothing overtakes a queued submission.
    if (pending_.empty() && room_in_kernel()) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
            fill_entry(sqe, entry);
            entered_kernel(entry.opcode);
            filled = true;
            return false;
        }
    }
    pending_.push_back(entry);
    queued_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void UringInstance::submit_waiting_locked(std::vector<Delivery>& out) {
    if (!deferred_ && !retry_submit_) return;
    deferred_ = false;
    retry_submit_ = false;
    submit_locked(out);
}

void UringInstance::submit_locked(std::vector<Delivery>& out) {
    remember_submission(*this);
    const int ret = io_uring_submit(&ring_);
    if (ret >= 0) return;
    if (ret == -EAGAIN || ret == -EBUSY || ret == -EINTR) {
        // The entries stay on the ring; the completion thread submits them
        // again after its next reaping.
        retry_submit_ = true;
        return;
    }
    withdraw_unsubmitted_locked(-ret, out);
}

void UringInstance::withdraw_unsubmitted_locked(int err, std::vector<Delivery>& out) {
    if (ring_.flags & IORING_SETUP_SQPOLL) {
        // The polling thread may be reading these entries right now: they
        // cannot be taken back, so they are submitted again later.
        retry_submit_ = true;
        return;
    }
    // Without a polling thread the kernel takes entries only inside
    // io_uring_enter, which runs under pending_mutex_: the entries between the
    // kernel's head and tail are exactly the ones it has not taken. Each is
    // turned into a no-op whose completion is ignored, and its request fails.
    std::vector<PendingSqe> released;  // writes that waited for the failed ones
    const unsigned head = *ring_.sq.khead;
    const unsigned tail = *ring_.sq.ktail;
    for (unsigned i = head; i != tail; ++i) {
        io_uring_sqe* sqe = &ring_.sq.sqes[ring_.sq.array[i & ring_.sq.ring_mask]];
        const uint64_t data = sqe->user_data;
        if (data == kWakeTag) {
            if (sqe->opcode == IORING_OP_POLL_ADD) poll_armed_ = false;
            if (sqe->opcode == IORING_OP_TIMEOUT) timer_armed_ = false;
        } else if (is_ring_op_tag(data)) {
            left_kernel(1, changes_files(sqe->opcode) ? 1 : 0);
            withdrawn_ops_.push_back(ring_op_from_tag(data));
            has_withdrawn_ops_.store(true, std::memory_order_release);
        } else if (data != kInternalTag) {
            left_kernel(1, changes_files(sqe->opcode) ? 1 : 0);
            settle_locked(reinterpret_cast<IORequest*>(data), -err, false, released, out);
        }
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, kInternalTag);
    }
    // They never reached the kernel either: they fail the same way.
    for (std::size_t i = 0; i < released.size(); ++i)
        settle_locked(released[i].request, -err, false, released, out);
}

void UringInstance::drain_pending_locked(bool& filled, std::vector<Delivery>& out) {
    while (!pending_.empty() && room_in_kernel()) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
            if (!filled) break;  // the rest waits for the next wake-up
            submit_locked(out);
            filled = false;
            continue;
        }
        fill_entry(sqe, pending_.front());
        entered_kernel(pending_.front().opcode);
        pending_.pop_front();
        queued_.fetch_sub(1, std::memory_order_acq_rel);
        filled = true;
    }
}

void UringInstance::arm_wakeup_locked(bool& filled) {
    if (!poll_armed_) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
            io_uring_prep_poll_add(sqe, eventfd_, POLLIN);
            io_uring_sqe_set_data64(sqe, kWakeTag);
            poll_armed_ = true;
            filled = true;
            return;
        }
    }
    if (!poll_armed_ && !timer_armed_) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
            io_uring_prep_timeout(sqe, &timer_spec_, 0, 0);
            io_uring_sqe_set_data64(sqe, kWakeTag);
            timer_armed_ = true;
            filled = true;
        }
    }
}

bool UringInstance::arm_cancel_locked(bool& filled) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) return false;
    // Every request of the ring. Kernels that do not know these flags answer
    // the cancellation with an error; the drain then waits for the requests
    // to end by themselves.
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ALL | IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(sqe, kInternalTag);
    filled = true;
    return true;
}

// ---------------------------------------------------------------- completion side

void UringInstance::settle_locked(IORequest* r, int32_t res, bool may_continue,
                                  std::vector<PendingSqe>& continuations, std::vector<Delivery>& out) {
    // The kernel cancels an entry it meant to hand to one of its workers when
    // it could not start that worker: at a thread limit, and also when signals
    // keep interrupting the thread it starts the worker from (a process with a
    // busy interval timer sees that). Cancellations of ours come only with a
    // stop. While the ring goes on, such a request goes on on the pool's
    // workers from where it stopped, in its file's order, when they can be had.
    if (res == -ECANCELED && may_continue && start_workers() == 0) {
        submit_to_workers(r);
        return;
    }
    if (r->op == IoOp::Fsync) {
        out.push_back({r, 0, res < 0 ? -res : 0});
        if (r->ordered) release_writes_after_locked(r, continuations, out);  // holds nothing
        return;
    }
    if (res < 0) {
        if (res == -EINTR && may_continue) {
            continuations.push_back(entry_for(r));
            return;
        }
        // An error fails the whole transfer, also after some bytes were moved:
        // a short count would pass the error off as the end of the file.
        out.push_back({r, 0, -res});
    } else {
        // The rest of a short transfer is this request's own next entry. A
        // whole write cut off here (its ring stops and may not go on) is
        // carried on by a worker from where it stopped, still in its file's
        // order, as a write whose turn comes after the ring stopped is.
        const bool write = r->op == IoOp::Write;
        switch (after_move(uint64_t(res), write, r->whole, r->length, r->done, r->nothing_moved)) {
            case TransferStep::GoOn:
                if (may_continue) {
                    continuations.push_back(entry_for(r));
                    return;
                }
                if (write && r->whole) {
                    submit_to_workers(r);
                    return;
                }
                out.push_back({r, int64_t(r->done), 0});
                break;
            case TransferStep::Ended:
                out.push_back({r, int64_t(r->done), 0});
                break;
            case TransferStep::NoSpace:
                out.push_back({r, 0, ENOSPC});
                break;
        }
    }
    if (r->ordered) release_writes_after_locked(r, continuations, out);
}

void UringInstance::release_writes_after_locked(IORequest* r, std::vector<PendingSqe>& continuations,
                                                std::vector<Delivery>& out) {
    // The writes waiting for this one go on as its continuations would, on
    // this ring, also while a stop lets changes end; once the stop cancels,
    // they fail as everything unsubmitted does (and so on down the order).
    std::vector<IORequest*> ready;
    IOBackendBase::leave_write_order(r, ready);
    for (std::size_t i = 0; i < ready.size(); ++i) {
        IORequest* next = ready[i];
        if (next->op == IoOp::Truncate || next->op == IoOp::Fallocate) {
            // Truncates and fallocates run on a worker, whatever the ring; the
            // writes after them go on from there (the pool's submit takes no
            // lock of ours).
            submit_to_workers(next);
            continue;
        }
        if (!writes_cut_off_) {
            continuations.push_back(entry_for(next));
            continue;
        }
        out.push_back({next, 0, ECANCELED});
        IOBackendBase::leave_write_order(next, ready);
    }
}

bool UringInstance::wait_and_reap(bool timed, int64_t timeout_ns, std::vector<Reaped>& reaped,
                                  bool& poll_fired, bool& timer_fired) {
    io_uring_cqe* first = nullptr;
    int ret = 0;
    if (timed && ext_arg_) {
        struct __kernel_timespec ts{};
        ts.tv_sec = timeout_ns / 1'000'000'000;
        ts.tv_nsec = timeout_ns % 1'000'000'000;
        ret = io_uring_wait_cqe_timeout(&ring_, &first, &ts);
    } else {
        ret = io_uring_wait_cqe(&ring_, &first);
    }
    bool ok = true;
    if (ret < 0 && ret != -ETIME && ret != -EINTR && ret != -EEXIST && ret != -EAGAIN && ret != -EBUSY) {
        // The wait itself failed. Requests may still be in the kernel, so the
        // thread does not give up: it pauses and walks the completion queue
        // directly (it is shared memory), then waits again.
        ok = false;
        pause_ns(kErrorPauseNs);
    }
    collect(reaped, poll_fired, timer_fired);
    return ok;
}

void UringInstance::collect(std::vector<Reaped>& reaped, bool& poll_fired, bool& timer_fired) {
    const std::size_t before = reaped.size();
    std::vector<std::pair<RingOp*, int32_t>> ops;
    for (int pass = 0; pass < 2; ++pass) {
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            const uint64_t data = cqe->user_data;
            if (is_ring_op_tag(data)) {
                ops.emplace_back(ring_op_from_tag(data), cqe->res);
            } else if (data == kWakeTag) {
                if (cqe->res == -ETIME)
                    timer_fired = true;
                else
                    poll_fired = true;
            } else if (data != kInternalTag) {
                reaped.push_back({reinterpret_cast<IORequest*>(data), cqe->res});
            }
        }
        if (seen) io_uring_cq_advance(&ring_, seen);
        // Completions the kernel could not post (a full completion queue) are
        // backlogged; only an enter with GETEVENTS moves them into the ring.
        if (seen || !(IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_CQ_OVERFLOW)) break;
        if (io_uring_get_events(&ring_) < 0) break;
    }
    // Changes are counted in before their entries are filled: with none in the
    // kernel (reads only, as a rule) nothing reaped is one.
    const bool changes_out = changes_in_kernel_.load(std::memory_order_acquire) != 0;
    if (reaped.size() > before) {
        int64_t changes = 0;
        if (changes_out)
            for (std::size_t i = before; i < reaped.size(); ++i)
                changes += reaped[i].request->op != IoOp::Read ? 1 : 0;
        left_kernel(int64_t(reaped.size() - before), changes);
    }
    if (!ops.empty()) {
        int64_t changes = 0;
        if (changes_out)
            for (const auto& entry : ops) changes += changes_files(entry.first->opcode()) ? 1 : 0;
        left_kernel(int64_t(ops.size()), changes);
        // Each queues its result on its loop's channel (no GIL, no ring lock).
        // One the kernel cancelled while the ring goes on goes elsewhere if it
        // can (see settle_locked).
        const bool go_on = !stop_.load(std::memory_order_acquire);
        for (const auto& [op, res] : ops)
            if (!(res == -ECANCELED && go_on && op->run_elsewhere())) op->on_result(res);
    }
}

void UringInstance::settle_reaped(std::vector<Reaped>& reaped, std::vector<Delivery>& out) {
    std::vector<PendingSqe> continuations;
    auto lock = lock_maybe_releasing_gil(pending_mutex_);
    const bool go_on = !stop_.load(std::memory_order_acquire);
    bool filled = retry_submit_ || deferred_;
    retry_submit_ = false;
    deferred_ = false;
    for (const Reaped& r : reaped) settle_locked(r.request, r.res, go_on, continuations, out);
    for (const PendingSqe& c : continuations) enqueue_locked(c, filled);
    if (go_on) drain_pending_locked(filled, out);
    if (filled) submit_locked(out);
    reaped.clear();
}

void UringInstance::submit_deferred() {
    std::vector<Delivery> out;
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        if (!deferred_ || stop_.load(std::memory_order_acquire) || !ring_ready_) return;
        deferred_ = false;
        submit_locked(out);
    }
    deliver(out);
}

// The loop's drain reaps with the GIL held. Another Python thread submitting to
// this ring (a file used from another thread's loop) waits for pending_mutex_
// with the GIL released and takes the GIL back while holding it: the drain
// must not wait for that lock with the GIL held, or each waits for the other.
bool UringInstance::reap() {
    std::unique_lock<std::mutex> reap_lock(reap_mutex_, std::try_to_lock);
    // A close or a stop that is reaping delivers what it finds itself.
    if (!reap_lock.owns_lock() || stop_.load(std::memory_order_acquire) || !ring_ready_) return false;
    std::vector<Reaped> reaped;
    std::vector<Delivery> out;
    bool poll_fired = false;
    bool timer_fired = false;
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        submit_waiting_locked(out);
    }
    // Resubmissions complete inline and a backlog flushed by a submission is
    // not signalled: look again, a few times, then leave the rest to the
    // drain's next turn.
    auto left_in_ring = [this] {
        return io_uring_cq_ready(&ring_) > 0 ||
               (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_CQ_OVERFLOW) != 0;
    };
    for (int pass = 0; pass < 4; ++pass) {
        collect(reaped, poll_fired, timer_fired);
        settle_reaped(reaped, out);
        if (!left_in_ring()) break;
    }
    bool more = left_in_ring();
    {
        auto lock = lock_maybe_releasing_gil(pending_mutex_);
        // Nothing in the kernel will signal for these: the drain comes back.
        more =
            more || retry_submit_ || (!pending_.empty() && in_kernel_.load(std::memory_order_acquire) == 0);
    }
    reap_lock.unlock();
    deliver(out);
    return more;
}

void UringInstance::settle_for_close(int64_t timeout_ns) {
    GilReleaseIfHeld release;
    std::unique_lock<std::mutex> reap_lock(reap_mutex_);
    // A stop settles everything itself (it held the lock until it had).
    if (stop_.load(std::memory_order_acquire) || !ring_ready_) return;
    std::vector<Reaped> reaped;
    std::vector<Delivery> out;
    bool poll_fired = false;
    bool timer_fired = false;
    {
        // Entries left for the loop's drain: the wait below is for them too.
        std::lock_guard<std::mutex> lock(pending_mutex_);
        submit_waiting_locked(out);
    }
    if (ext_arg_) {
        wait_and_reap(true, std::min(timeout_ns, kDrainWaitNs), reaped, poll_fired, timer_fired);
    } else {
        collect(reaped, poll_fired, timer_fired);
        if (reaped.empty()) pause_ns(std::min<int64_t>(timeout_ns, 1'000'000));
    }
    settle_reaped(reaped, out);
    reap_lock.unlock();
    deliver(out);
}

void UringInstance::settle_before_submitter_exits(int64_t deadline_ns) {
    // Python's join() returns before this runs: the program may meanwhile stop
    // the instance (its exit's cleanup), whose stop then reaps. This thread only
    // has to outlive what it submitted.
    while (in_kernel() > 0 && !forked_away_.load(std::memory_order_acquire)) {
        const int64_t left = deadline_ns - now_ns();
        if (left <= 0) return;
        if (loop_side_ && running())
            settle_for_close(left);
        else
            pause_ns(std::min<int64_t>(left, 1'000'000));  // the completion thread or the stop reaps
    }
}

void UringInstance::deliver(std::vector<Delivery>& batch) {
    if (has_withdrawn_ops_.load(std::memory_order_acquire)) finish_withdrawn_ops();
    if (batch.empty()) return;
    finish_requests(batch);
}

void UringInstance::serve() {
    pthread_setname_np(pthread_self(), "velorunda-ring");
    never_wait_at_thread_exit();
    std::vector<Reaped> reaped;
    std::vector<PendingSqe> continuations;
    std::vector<Delivery> out;
    bool timed = false;
    while (!stop_.load(std::memory_order_acquire)) {
        bool poll_fired = false;
        bool timer_fired = false;
        wait_and_reap(timed, kRetryWaitNs, reaped, poll_fired, timer_fired);
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            const bool go_on = !stop_.load(std::memory_order_acquire);
            bool filled = retry_submit_;
            retry_submit_ = false;
            for (const Reaped& r : reaped) settle_locked(r.request, r.res, go_on, continuations, out);
            for (const PendingSqe& c : continuations) enqueue_locked(c, filled);
            continuations.clear();
            drain_pending_locked(filled, out);
            if (timer_fired) timer_armed_ = false;
            if (poll_fired) {
                poll_armed_ = false;
                uint64_t count = 0;  // reset the counter, or the new poll fires at once
                if (::read(eventfd_, &count, sizeof count) < 0) {}
            }
            if (go_on) arm_wakeup_locked(filled);
            // Without the eventfd poll a queued submission would wait for an
            // unrelated completion: bound the next wait instead.
            timed = !pending_.empty() || retry_submit_ || !poll_armed_;
            if (go_on && timed && !ext_arg_ && !timer_armed_) {
                if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
                    io_uring_prep_timeout(sqe, &timer_spec_, 0, 0);
                    io_uring_sqe_set_data64(sqe, kWakeTag);
                    timer_armed_ = true;
                    filled = true;
                }
            }
            if (filled) submit_locked(out);
            if (retry_submit_) timed = true;
        }
        reaped.clear();
        deliver(out);
    }
    finish();
}

void UringInstance::finish() {
    // Held throughout: on the loop side nobody else reaps while this settles.
    std::lock_guard<std::mutex> reap_lock(reap_mutex_);
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<Reaped> reaped;
    std::vector<PendingSqe> continuations;
    std::vector<Delivery> out;
    // Writes and other changes to files, once issued, take place, as they do
    // on the worker pool: they are handed to the kernel and waited for (short
    // ones resumed) before anything is cancelled, for at most half the close
    // timeout. Everything else is cancelled at once.
    const int64_t stop_at = give_up_at_ns_.load(std::memory_order_acquire);
    const int64_t now_at_start = now_ns();
    const int64_t changes_until =
        stop_at == 0 ? now_at_start + kGiveUpNs : now_at_start + (stop_at - now_at_start) / 2;
    bool cancelled = false;
    int64_t last_cancel = 0;
    // Holding pending_mutex_: cancels what is left once no change waits.
    auto cancel_when_changes_ended = [&](bool& filled, int64_t now) {
        const bool changes_left = !pending_.empty() || changes_in_kernel_.load(std::memory_order_acquire) > 0;
        if (!cancelled && changes_left && now < changes_until) return;
        if (!cancelled) {
            writes_cut_off_ = true;
            for (const PendingSqe& p : pending_)
                settle_locked(p.request, -ECANCELED, false, continuations, out);
            pending_.clear();
            queued_.store(0, std::memory_order_release);
            cancelled = true;
        } else if (now - last_cancel < kRecancelNs) {
            return;  // requests already running may become cancellable later
        }
        if (in_kernel_.load(std::memory_order_acquire) > 0 && arm_cancel_locked(filled)) last_cancel = now;
    };
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // Queued submissions that never reached the kernel: changes go on, the rest fail.
        std::erase_if(pending_, [&](const PendingSqe& p) {
            if (changes_files(p.opcode)) return false;
            settle_locked(p.request, -ECANCELED, false, continuations, out);
            return true;
        });
        queued_.store(int64_t(pending_.size()), std::memory_order_release);
        if (ring_ready_) {
            bool filled = retry_submit_ || deferred_;
            retry_submit_ = false;
            deferred_ = false;
            drain_pending_locked(filled, out);
            cancel_when_changes_ended(filled, now_at_start);
            if (filled) submit_locked(out);
        }
    }
    deliver(out);
    int64_t failing_since = 0;
    // Every request in the kernel completes or is cancelled; each result is
    // delivered (ECANCELED arrives as an error). Only then may the ring go.
    while (ring_ready_ && in_kernel_.load(std::memory_order_acquire) > 0) {
        bool poll_fired = false;
        bool timer_fired = false;
        if (!ext_arg_) {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            if (!timer_armed_) {
                if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
                    io_uring_prep_timeout(sqe, &timer_spec_, 0, 0);
                    io_uring_sqe_set_data64(sqe, kWakeTag);
                    timer_armed_ = true;
                    submit_locked(out);
                }
            }
        }
        const int64_t give_up_at = give_up_at_ns_.load(std::memory_order_acquire);
        const int64_t wake_at = cancelled ? give_up_at : changes_until;
        const int64_t wait_ns =
            wake_at == 0 ? kDrainWaitNs : std::clamp<int64_t>(wake_at - now_ns(), 1'000'000, kDrainWaitNs);
        const bool ok = wait_and_reap(true, wait_ns, reaped, poll_fired, timer_fired);
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            if (timer_fired) timer_armed_ = false;
            if (poll_fired) poll_armed_ = false;
            bool filled = retry_submit_;
            retry_submit_ = false;
            for (const Reaped& r : reaped)
                settle_locked(r.request, r.res, !cancelled && r.request->op == IoOp::Write, continuations,
                              out);
            for (const PendingSqe& c : continuations) enqueue_locked(c, filled);
            continuations.clear();
            if (!cancelled) drain_pending_locked(filled, out);
            cancel_when_changes_ended(filled, now_ns());
            if (filled) submit_locked(out);
        }
        reaped.clear();
        deliver(out);
        if (give_up_at != 0 && now_ns() >= give_up_at && in_kernel_.load(std::memory_order_acquire) > 0) {
            // Stuck past the close timeout (cancellation cannot reach every
            // operation, a fault being served by a slow filesystem say). The
            // requests still in the kernel are left there for good: never
            // settled, their memory and descriptors never released, the ring
            // never exited, so the kernel may still finish them safely.
            abandoned_ = true;
            break;
        }
        if (ok) {
            failing_since = 0;
        } else if (failing_since == 0) {
            failing_since = now_ns();
        } else if (now_ns() - failing_since >= kGiveUpNs) {
            // The ring cannot be waited on any more. What is still in the
            // kernel is never settled and the ring is never exited, so no
            // memory the kernel may write is released (it leaks instead).
            abandoned_ = true;
            break;
        }
    }
}

}  // namespace velorunda
