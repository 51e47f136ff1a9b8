#include "bridge/loop_dispatcher.hpp"

#include <chrono>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "bridge/flush_timer.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"

namespace nb = nanobind;

namespace velorunda {

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<LoopDispatcher> LoopDispatcher::create(PyObject* loop, uint64_t max_batch,
                                                       bool adaptive, uint32_t target_latency_us) {
    std::shared_ptr<LoopDispatcher> d(new LoopDispatcher(max_batch, adaptive, target_latency_us));
    d->call_soon_threadsafe_ =
        g_py.str_call_soon_threadsafe ? PyObject_GetAttr(loop, g_py.str_call_soon_threadsafe)
                                      : nullptr;
    if (!d->call_soon_threadsafe_) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    Py_INCREF(loop);
    d->loop_ = loop;
    // The callable refers to the dispatcher weakly: a flush still queued on the
    // loop after the dispatcher is gone does nothing.
    std::weak_ptr<LoopDispatcher> weak = d;
    nb::object callable = nb::cpp_function([weak]() {
        if (std::shared_ptr<LoopDispatcher> self = weak.lock()) self->flush_completions();
    });
    d->flush_callable_ = callable.release().ptr();
    return d;
}

LoopDispatcher::~LoopDispatcher() {
    // Normally retired (with the GIL) before the last owner lets go. A dispatcher
    // that still holds references here is being destroyed at process exit or from
    // a thread without the GIL; its references are then left to the process.
    if (!retired_.load(std::memory_order_acquire) && Py_IsInitialized() && !python_finalizing()) {
        PyGILState_STATE state = PyGILState_Ensure();
        retire();
        PyGILState_Release(state);
    }
}

bool LoopDispatcher::enqueue(PyObject* callable, PyObject* argument, PyObject* method_name) {
    if (!callable || !argument) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
        return false;
    }
    if (retired()) {
        Py_DECREF(callable);
        Py_DECREF(argument);
        return false;
    }
    const int64_t now = steady_now_ns();
    std::lock_guard<std::mutex> guard(mutex_);
    sizer_.record_arrival(now);
    if (pending_.empty()) oldest_pending_ns_.store(now, std::memory_order_seq_cst);
    pending_.push_back(Pending{callable, argument, method_name});
    return pending_.size() >= sizer_.threshold();
}

void LoopDispatcher::schedule_flush() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (pending_.empty() || flush_scheduled_.load(std::memory_order_relaxed) || retired())
            return;
        flush_scheduled_.store(true, std::memory_order_relaxed);
    }
    PyObject* handle = PyObject_CallOneArg(call_soon_threadsafe_, flush_callable_);
    if (handle) {
        Py_DECREF(handle);
        return;
    }
    PyErr_Print();
    std::lock_guard<std::mutex> guard(mutex_);
    flush_scheduled_.store(false, std::memory_order_release);
}

void LoopDispatcher::arm_deadline() {
    if (!armed_.exchange(true, std::memory_order_seq_cst)) FlushTimer::instance().arm(shared_from_this());
}

void LoopDispatcher::flush_completions() {
    std::vector<Pending> batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(spare_);
        batch.swap(pending_);
        oldest_pending_ns_.store(0, std::memory_order_seq_cst);
        flush_scheduled_.store(false, std::memory_order_release);
    }
    for (auto& [callable, argument, method_name] : batch) {
        PyObject* result = method_name ? PyObject_CallMethodOneArg(callable, method_name, argument)
                                       : PyObject_CallOneArg(callable, argument);
        if (result) {
            Py_DECREF(result);
        } else if (g_py.InvalidStateError && PyErr_ExceptionMatches(g_py.InvalidStateError)) {
            PyErr_Clear();
        } else {
            PyErr_Print();
        }
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
    batch.clear();
    std::lock_guard<std::mutex> guard(mutex_);
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

void LoopDispatcher::retire() {
    if (retired_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<Pending> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dropped.swap(pending_);
        oldest_pending_ns_.store(0, std::memory_order_seq_cst);
    }
    for (auto& [callable, argument, method_name] : dropped) {
        (void)method_name;
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
    Py_CLEAR(call_soon_threadsafe_);
    Py_CLEAR(flush_callable_);
    Py_CLEAR(loop_);
}

}  // namespace velorunda
