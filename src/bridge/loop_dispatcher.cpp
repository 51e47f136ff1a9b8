#include "bridge/loop_dispatcher.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "bridge/dispatcher_registry.hpp"
#include "bridge/flush_timer.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "bridge/thread_state.hpp"
#include "module/left_to_process.hpp"

namespace nb = nanobind;

namespace velorunda {
namespace {

// Operations finished for a dispatcher that had already been retired. Never
// destroyed: what is parked at process exit is left to the process.
struct Parked {
    std::mutex mutex;
    std::vector<FinishedOp> ops;
    std::atomic<std::size_t> count{0};
};

Parked& parked() {
    static auto* shared = new Parked();
    return *shared;
}

}  // namespace

void park_finished(const FinishedOp& op) {
    Parked& p = parked();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.ops.push_back(op);
    p.count.store(p.ops.size(), std::memory_order_release);
}

void forget_parked_after_fork() {
    Parked& p = parked();
    new (&p.mutex) std::mutex();
    leave_to_process(std::move(p.ops));
    p.ops.clear();
    p.count.store(0, std::memory_order_release);
}

namespace {

bool python_usable_here() { return Py_IsInitialized() && !python_finalizing(); }

// A native callable that runs `body` on the dispatcher while it exists.
PyObject* make_callable(const std::weak_ptr<LoopDispatcher>& weak, void (*body)(LoopDispatcher&)) {
    nb::object callable = nb::cpp_function([weak, body]() {
        if (std::shared_ptr<LoopDispatcher> self = weak.lock()) body(*self);
    });
    return callable.release().ptr();
}

// The callback of the weak reference to the loop: the loop is being collected
// (it was dropped without being closed), and its dispatcher goes with it. Runs
// before the loop's memory is freed, so no other loop can have its identity yet.
nb::object on_loop_collected(const std::weak_ptr<LoopDispatcher>& weak) {
    return nb::cpp_function([weak](nb::handle) {
        if (std::shared_ptr<LoopDispatcher> self = weak.lock()) retire_dispatcher(self);
    });
}

// Names of the loop's methods called per iteration (interned once, never released).
PyObject* name_call_soon() {
    static PyObject* const name = PyUnicode_InternFromString("call_soon");
    return name;
}

// GIL held: loop.<name>(callable), with references of our own for the call,
// since Python code it runs may retire the dispatcher that holds them. Null
// with a Python error pending when it fails, or null with none when the loop
// has been collected.
PyObject* call_loop_method(const LoopReference& loop_ref, PyObject* name, PyObject* callable) {
    PyObject* loop = loop_ref.get();
    if (!loop) return nullptr;
    if (!name || !callable) {
        Py_DECREF(loop);
        PyErr_SetString(PyExc_RuntimeError, "dispatcher not set up");
        return nullptr;
    }
    Py_INCREF(callable);
    PyObject* result = call_method_one_arg(loop, name, callable);
    Py_DECREF(callable);
    Py_DECREF(loop);
    return result;
}

}  // namespace

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void release_parked_operations() {
    Parked& p = parked();
    if (p.count.load(std::memory_order_acquire) == 0) return;
    std::vector<FinishedOp> ops;
    {
        std::lock_guard<std::mutex> guard(p.mutex);
        ops.swap(p.ops);
        p.count.store(0, std::memory_order_release);
    }
    for (const FinishedOp& op : ops) drop_finished(op);
}

std::shared_ptr<LoopDispatcher> LoopDispatcher::create(PyObject* loop, uint64_t max_batch, bool adaptive,
                                                       uint32_t target_latency_us) {
    std::shared_ptr<LoopDispatcher> d(new LoopDispatcher(max_batch, adaptive, target_latency_us));
    std::weak_ptr<LoopDispatcher> weak = d;
    if (d->try_loop_side(loop)) {
        d->drain_callable_ = make_callable(weak, [](LoopDispatcher& self) {
            self.drain_scheduled_ = false;
            self.drain_handle_.reset();
            self.drain();
        });
        PyObject* handle = PyObject_CallMethod(loop, "add_reader", "iO", d->eventfd_, d->reader_callable_);
        if (handle) {
            Py_DECREF(handle);
            d->loop_.set(loop, on_loop_collected(weak).ptr());
            d->loop_thread_.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
            return d;
        }
        // No reader on this loop (NotImplementedError, or a loop that is not
        // selector-style): completions come back through call_soon_threadsafe.
        PyErr_Clear();
        ::close(d->eventfd_);
        d->eventfd_ = -1;
        d->loop_side_ = false;
        Py_CLEAR(d->reader_callable_);
        Py_CLEAR(d->drain_callable_);
    }
    if (!g_py.str_call_soon_threadsafe || PyObject_HasAttr(loop, g_py.str_call_soon_threadsafe) != 1) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    d->loop_.set(loop, on_loop_collected(weak).ptr());
    d->drain_callable_ = make_callable(weak, [](LoopDispatcher& self) { self.drain(); });
    return d;
}

bool LoopDispatcher::serves(PyObject* loop) const {
    PyObject* mine = loop_.get();
    Py_XDECREF(mine);  // identity only: a live loop is never at the address of a collected one
    return mine == loop;
}

bool LoopDispatcher::try_loop_side(PyObject* loop) {
    if (PyObject_HasAttrString(loop, "call_soon") != 1) {
        PyErr_Clear();
        return false;
    }
    eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventfd_ < 0) {
        eventfd_ = -1;
        return false;
    }
    loop_side_ = true;
    reader_callable_ = make_callable(weak_from_this(), [](LoopDispatcher& self) { self.drain(); });
    return true;
}

LoopDispatcher::~LoopDispatcher() {
    // Normally retired (with the GIL) before the last owner lets go. A dispatcher
    // that still holds references here is being destroyed at process exit or from
    // a thread without the GIL; its references are then left to the process.
    if (!retired_.load(std::memory_order_acquire) && python_usable_here()) {
        PyGILState_STATE state = PyGILState_Ensure();
        retire();
        PyGILState_Release(state);
    }
    // Left to the process when they could not be released above.
    loop_.abandon();
    drain_handle_.abandon();
    if (eventfd_ >= 0) ::close(eventfd_);
}

// ---------------------------------------------------------------- producers

void LoopDispatcher::signal_locked() {
    if (eventfd_ < 0) return;
    const uint64_t one = 1;
    if (::write(eventfd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is saturated, a wake-up is pending anyway.
    }
}

LoopDispatcher::Wake LoopDispatcher::push(const FinishedOp& op) {
    const int64_t left = in_flight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    std::unique_lock<std::mutex> lock(mutex_);
    if (retired_.load(std::memory_order_acquire)) {
        lock.unlock();
        park_finished(op);
        return Wake::None;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(op);
    if (loop_side_) {
        // A running drain looks at the queue again before it ends.
        if (was_empty && !draining_) signal_locked();
        return Wake::None;
    }
    const int64_t now = steady_now_ns();
    sizer_.record_arrival(now);
    if (was_empty) oldest_pending_ns_.store(now, std::memory_order_seq_cst);
    const bool full = queue_.size() >= sizer_.threshold();
    return (left == 0 || full) ? Wake::Flush : Wake::Deadline;
}

void LoopDispatcher::push_here(const FinishedOp& op) {
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(op);
}

void LoopDispatcher::schedule_from_any_thread() {
    if (flush_scheduled_.load(std::memory_order_acquire) || retired()) return;
    if (!python_usable_here()) return;  // the interpreter is going away
    if (python_thread_holds_gil()) {
        schedule_flush();
        return;
    }
    keep_python_thread_state();
    // Not a scoped guard: CPython ends a thread that waits for the GIL once
    // finalization has begun, and the unwinding must not release a GIL this
    // thread never got.
    PyGILState_STATE gil = PyGILState_Ensure();
    schedule_flush();
    PyGILState_Release(gil);
}

void LoopDispatcher::schedule_flush() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (queue_.empty() || flush_scheduled_.load(std::memory_order_relaxed) || retired()) return;
        flush_scheduled_.store(true, std::memory_order_relaxed);
    }
    PyObject* handle = call_loop_method(loop_, g_py.str_call_soon_threadsafe, drain_callable_);
    if (handle) {
        Py_DECREF(handle);
        return;
    }
    PyObject* loop = loop_.get();
    if (!loop && !PyErr_Occurred()) {
        // Collected: its dispatcher is retired as that happens.
        retire_dispatcher(shared_from_this());
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const bool closed = loop && loop_is_closed(loop);
    Py_XDECREF(loop);
    if (closed) {
        // A closed loop takes nothing more: what it is owed is dropped
        // quietly, and so is whatever arrives for it later.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        retire_dispatcher(shared_from_this());
        return;
    }
    PyErr_Restore(type, value, traceback);
    PyErr_Print();
    std::lock_guard<std::mutex> guard(mutex_);
    flush_scheduled_.store(false, std::memory_order_release);
}

void LoopDispatcher::follow(Wake wake) {
    switch (wake) {
        case Wake::Flush:
            schedule_from_any_thread();
            break;
        case Wake::Deadline:
            arm_deadline();
            break;
        case Wake::None:
            break;
    }
}

void LoopDispatcher::arm_deadline() {
    if (!armed_.exchange(true, std::memory_order_seq_cst)) FlushTimer::instance().arm(shared_from_this());
}

std::size_t LoopDispatcher::queued() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

// ---------------------------------------------------------------- the loop's side

bool LoopDispatcher::note_operation() {
    if (retired()) return false;
    if (!loop_side_ || PyThread_get_thread_ident() != loop_thread_.load(std::memory_order_relaxed))
        return loop_open();
    if (drain_scheduled_) {
        // Still queued on the loop (only the loop holds the handle): the loop lives.
        if (drain_handle_.alive()) return true;
        // Dropped unrun: the loop was closed with it queued, or it was cancelled.
        drain_scheduled_ = false;
        drain_handle_.reset();
    }
    if (schedule_drain()) return true;
    return loop_open();
}

bool LoopDispatcher::loop_open() const {
    PyObject* loop = loop_.get();
    if (!loop) return false;
    const bool closed = loop_is_closed(loop);
    Py_DECREF(loop);
    return !closed;
}

bool LoopDispatcher::schedule_drain() {
    if (drain_scheduled_) return true;
    PyObject* handle = call_loop_method(loop_, name_call_soon(), drain_callable_);
    if (!handle) {
        PyErr_Clear();  // "Event loop is closed", as a rule
        return false;
    }
    drain_handle_.set(handle, nullptr);
    Py_DECREF(handle);
    drain_scheduled_ = true;
    return true;
}

bool LoopDispatcher::take_inline_bytes(uint64_t bytes) {
    if (bytes > kInlineBytes) return false;
    // Elsewhere than on the loop's thread with its drain to come, each read
    // is judged by itself (the fallback has no drain per iteration).
    if (!drain_scheduled_here()) return true;
    if (bytes > kInlineBytes - inline_bytes_) return false;
    inline_bytes_ += bytes;
    return true;
}

void LoopDispatcher::attach_source(std::shared_ptr<CompletionSource> source) {
    if (retired()) return;
    source_ = std::move(source);
}

void LoopDispatcher::take_batch(std::vector<FinishedOp>& batch, bool& more) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::size_t n = std::min<std::size_t>(queue_.size(), max_batch_);
    batch.assign(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    more = !queue_.empty();
    if (!loop_side_) {
        if (more)
            oldest_pending_ns_.store(steady_now_ns(), std::memory_order_seq_cst);
        else {
            oldest_pending_ns_.store(0, std::memory_order_seq_cst);
            flush_scheduled_.store(false, std::memory_order_release);
        }
    }
}

void LoopDispatcher::drain() {
    if (retired()) return;
    release_parked_operations();
    bool source_more = false;
    if (loop_side_) {
        loop_thread_.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
        inline_bytes_ = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            draining_ = true;
        }
        if (source_) source_->submit_deferred();
        // Read before reaping: a completion posted after this read signals again.
        uint64_t count = 0;
        if (::read(eventfd_, &count, sizeof count) < 0) {
            // EAGAIN: nothing signalled (a drain scheduled by a submission).
        }
        if (source_) {
            // Kept alive across the reap: a close may replace the source.
            std::shared_ptr<CompletionSource> source = source_;
            source_more = source->reap();
        }
    }
    std::vector<FinishedOp> batch;
    batch.swap(batch_);
    bool more = false;
    take_batch(batch, more);
    const bool delivered = !batch.empty();
    for (const FinishedOp& op : batch) deliver_finished(op);
    batch.clear();
    if (batch_.capacity() < batch.capacity()) batch_.swap(batch);
    if (retired()) return;
    if (!loop_side_) {
        if (!more) return;
        PyObject* handle = call_loop_method(loop_, g_py.str_call_soon_threadsafe, drain_callable_);
        if (handle) {
            Py_DECREF(handle);
        } else {
            PyErr_Clear();
            flush_scheduled_.store(false, std::memory_order_release);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        draining_ = false;
        more = more || !queue_.empty();
    }
    // When a delivery ended everything in flight (cached reads done inside the
    // submit, as a rule), the next drain is scheduled at once, behind the tasks
    // just woken: what they submit in the next iteration is then reaped in that
    // same iteration, instead of one iteration later. While other operations
    // are still out (in the kernel's workers, on the pool) the loop waits for
    // their wake-up instead of polling for them, so they arrive in batches and
    // the loop's thread leaves the CPU to the threads doing the work.
    const bool all_ended = delivered && in_flight.load(std::memory_order_acquire) == 0;
    if (more || source_more || all_ended) schedule_drain();
}

void LoopDispatcher::reap_for_closed_loop() {
    if (!loop_side_ || retired()) return;
    std::shared_ptr<CompletionSource> source = source_;
    if (!source) return;
    source->submit_deferred();
    source->reap();
}

// ---------------------------------------------------------------- retirement

void LoopDispatcher::retire() {
    if (retired_.exchange(true, std::memory_order_acq_rel)) return;
    PyObject* loop = loop_.get();  // null once collected: its selector went with it
    if (loop_side_ && loop && eventfd_ >= 0) {
        PyObject* result = PyObject_CallMethod(loop, "remove_reader", "i", eventfd_);
        if (result)
            Py_DECREF(result);
        else
            PyErr_Clear();  // a closed loop has let its readers go already
    }
    Py_XDECREF(loop);
    if (std::shared_ptr<CompletionSource> source = std::move(source_)) source->stop_source();
    std::deque<FinishedOp> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dropped.swap(queue_);
        oldest_pending_ns_.store(0, std::memory_order_seq_cst);
        if (eventfd_ >= 0) ::close(eventfd_);
        eventfd_ = -1;
    }
    for (const FinishedOp& op : dropped) drop_finished(op);
    release_parked_operations();
    drain_handle_.reset();
    drain_scheduled_ = false;
    Py_CLEAR(drain_callable_);
    Py_CLEAR(reader_callable_);
    loop_.reset();
}

}  // namespace velorunda
