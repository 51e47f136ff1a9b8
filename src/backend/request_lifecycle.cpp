// The life of a request: made on the submitting thread (GIL held), ended
// where its outcome is seen, delivered to its future.
#include "backend/io_backend_base.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/fork_generation.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "bridge/thread_state.hpp"
#include "thread_backend/worker_transfer.hpp"

namespace velorunda {

// ---------------------------------------------------------------- requests

IORequest* IOBackendBase::start_request(PyObject* future, uint64_t length, ResultKind kind) {
    IORequest* r = take_request_record();
    r->backend = this;
    retain();
    r->dispatcher = dispatcher_;
    if (r->dispatcher) r->dispatcher->in_flight.fetch_add(1, std::memory_order_relaxed);
    Py_INCREF(future);
    r->future = future;
    r->pooled = nullptr;
    r->block = nullptr;
    r->length = length;
    r->kind = kind;
    r->data_object = nullptr;
    r->view = Py_buffer{};
    r->view_adopted = false;
    r->view_acquired = false;
    r->bytes = nullptr;
    r->op = IoOp::Read;
    r->fd = -1;
    r->offset = 0;
    r->buffer = nullptr;
    r->done = 0;
    r->from_position = false;
    r->to_end = false;
    r->position_read = false;
    r->position_reserved = false;
    r->ordered = false;
    r->nothing_moved = 0;
    r->whole = false;
    r->size_before = 0;
    r->size_change = 0;
    r->fallocate_mode = 0;
    r->off_loop = false;
    return r;
}

IORequest* IOBackendBase::make_stream_read_request(PyObject* future) {
    // Grown by the worker as the stream goes on.
    const uint64_t capacity = std::max<uint64_t>(buffer_size_, 4096);
    void* block = std::malloc(capacity);
    if (!block) {
        PyErr_NoMemory();
        return nullptr;
    }
    IORequest* r = start_request(future, capacity, ResultKind::Data);
    r->block = block;
    return r;
}

IORequest* IOBackendBase::make_read_request(uint64_t length, PyObject* future) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
    if (!bytes) return nullptr;
    IORequest* r = start_request(future, length, ResultKind::Data);
    r->bytes = bytes;
    return r;
}

IORequest* IOBackendBase::make_readinto_request(PyObject* object, Py_buffer* view, uint64_t length,
                                                PyObject* future) {
    IORequest* r = start_request(future, length, ResultKind::Data);
    r->view = *view;
    r->view_adopted = true;
    Py_INCREF(object);
    r->data_object = object;
    return r;
}

IORequest* IOBackendBase::make_write_request(Py_buffer* view, PyObject* future) {
    IORequest* r = start_request(future, uint64_t(view->len), ResultKind::Count);
    r->view_acquired = true;
    if (!view->obj || PyObject_GetBuffer(view->obj, &r->view, PyBUF_SIMPLE) != 0) {
        if (!view->obj && !PyErr_Occurred())
            PyErr_SetString(PyExc_BufferError, "write buffer has no exporting object");
        r->view = Py_buffer{};
        if (r->dispatcher) r->dispatcher->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        r->dispatcher.reset();
        // Keep the pending error across the release (it only drops references).
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        release_request(r);
        PyErr_Restore(type, value, traceback);
        return nullptr;
    }
    Py_INCREF(view->obj);
    r->data_object = view->obj;
    return r;
}

IORequest* IOBackendBase::make_bare_request(PyObject* future) {
    try {
        return make_pooled_request(0, future, ResultKind::None);
    } catch (...) {
        Py_DECREF(future);
        throw;
    }
}

IORequest* IOBackendBase::make_pooled_request(uint64_t length, PyObject* future, ResultKind kind) {
    void* block = nullptr;
    Buffer* pooled = nullptr;
    if (buffer_size_ < length) {
        block = std::malloc(length);
        if (!block) throw std::bad_alloc();
    } else {
        pooled = BufferPool::instance().acquire_buffer(length);
    }
    IORequest* r = start_request(future, length, kind);
    r->block = block;
    r->pooled = pooled;
    return r;
}

void IOBackendBase::submit(IORequest* request, IoOp op, int64_t offset, uint64_t length, int64_t order_from) {
    request->op = op;
    request->offset = offset;
    request->length = length;
    request->buffer = request->storage();
    request->done = 0;
    count_operation();
    request->fd = open_fd();
    if (request->fd < 0 || !is_open()) {
        // Closed while the request was being made (a finalizer run by an
        // allocation can close the file): never hand out a stale descriptor.
        finish_request(request, 0, EBADF);
        return;
    }
    if (op == IoOp::Fsync && !is_stream()) {
        // Synced once the writes issued before it have ended, so that it covers
        // them; what is issued after it does not wait for it.
        request->ordered = true;
        if (!write_order_.enter_barrier(request, fork_generation())) return;  // write_ended hands it over
    } else if (!is_stream()) {
        // An append goes wherever the end is when it runs: every later one
        // waits for it, so they land in the order issued. A write past the end
        // also changes the gap before it (zeros where the end was). A truncate
        // changes the file from the lower of its new size and the old end on
        // (bytes cut off, or zeros added up to it), and a fallocate from the
        // lower of its offset and the old end on (holes, zeros, ranges moved,
        // a new end): each follows the reads and writes there issued before
        // it, and those issued after it wait for it.
        const bool write = op != IoOp::Read;
        const bool to_end = op == IoOp::Truncate || op == IoOp::Fallocate;
        const uint64_t start =
            uint64_t(order_from >= 0 && (order_from < offset || to_end) ? order_from : offset);
        const uint64_t end = to_end || (write && append_mode_) ? UINT64_MAX : uint64_t(offset) + length;
        request->ordered = true;
        if (!write_order_.enter(request, start, end, fork_generation(), write))
            return;  // write_ended hands it over
    }
    hand_over(request);
}

void IOBackendBase::hand_over(IORequest* request) {
    if (kind_.workers_only || request->op == IoOp::Truncate || request->op == IoOp::Fallocate)
        submit_to_workers(request);
    else
        submit_transfer(request);
}

void IOBackendBase::leave_write_order(IORequest* request, std::vector<IORequest*>& ready) {
    if (!request->ordered) return;
    request->ordered = false;
    request->backend->write_order_.leave(request, ready);
}

void IOBackendBase::write_ended(IORequest* request) {
    if (!request->ordered) return;
    // Handing a write over can end it at once (a stopped ring fails it), which
    // ends up here again: that nested call adds to the outer call's list, so
    // a long order unwinds in a loop rather than in a deep recursion.
    thread_local std::vector<IORequest*>* unwinding = nullptr;
    if (unwinding) {
        leave_write_order(request, *unwinding);
        return;
    }
    std::vector<IORequest*> ready;
    leave_write_order(request, ready);
    unwinding = &ready;
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i]->backend->hand_over(ready[i]);
    unwinding = nullptr;
}

void IOBackendBase::forget_parent_operations() {
    const uint32_t generation = fork_generation();
    if (ops_generation_ == generation) return;
    ops_generation_ = generation;
    // Every operation counted now is the parent's: those of this process are
    // counted through here, after it.
    pending_ops_.store(0, std::memory_order_seq_cst);
}

void IOBackendBase::operation_finished() {
    if (pending_ops_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        deferred_close_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> guard(deferred_close_mutex_);
        if (deferred_close_fd_ != -1) {
            ::close(deferred_close_fd_);
            deferred_close_fd_ = -1;
        }
    }
    if (close_waiters_.load(std::memory_order_seq_cst) > 0) completion_signal_.release();
}

namespace {

// Queues a finished operation on its dispatcher (or parks it when it has
// none). The caller keeps the dispatcher alive across the call: once queued,
// the request may be delivered and released by the loop at any moment.
LoopDispatcher::Wake queue_finished(LoopDispatcher* dispatcher, const FinishedOp& op) {
    if (dispatcher) return dispatcher->push(op);
    park_finished(op);
    return LoopDispatcher::Wake::None;
}

// The outcome of a cancelled read through the position, to the file's sink.
void hand_to_sink(PyObject* sink, PyObject* future, PyObject* outcome, bool failed) {
    PyObject* result =
        PyObject_CallFunctionObjArgs(sink, future, outcome, failed ? Py_True : Py_False, nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(sink);
}

}  // namespace

void finish_request(IORequest* r, int64_t count, int err) {
    // Run on a worker, or failed before.
    if (r->op == IoOp::Truncate || r->op == IoOp::Fallocate) r->backend->size_change_ended(r, err);
    IOBackendBase::write_ended(r);
    r->backend->operation_finished();
    std::shared_ptr<LoopDispatcher> dispatcher = r->dispatcher;
    const LoopDispatcher::Wake wake = queue_finished(dispatcher.get(), FinishedOp{r, count, err});
    if (wake != LoopDispatcher::Wake::None) dispatcher->follow(wake);
}

void finish_request_here(IORequest* r, int64_t count) {
    IOBackendBase::write_ended(r);  // a read in its file's order lets the writes after it go
    r->backend->operation_finished();
    r->dispatcher->push_here(FinishedOp{r, count, 0});
}

void finish_requests(std::vector<FinishedOp>& batch) {
    // One wake per dispatcher for the whole batch (one GIL take on the fallback path).
    std::vector<std::shared_ptr<LoopDispatcher>> flush;
    std::vector<std::shared_ptr<LoopDispatcher>> deadline;
    for (const FinishedOp& op : batch) {
        IOBackendBase::write_ended(op.request);
        op.request->backend->operation_finished();
        std::shared_ptr<LoopDispatcher> dispatcher = op.request->dispatcher;
        const LoopDispatcher::Wake wake = queue_finished(dispatcher.get(), op);
        auto& list = wake == LoopDispatcher::Wake::Flush ? flush : deadline;
        if (wake == LoopDispatcher::Wake::None) continue;
        if (std::find(list.begin(), list.end(), dispatcher) == list.end())
            list.push_back(std::move(dispatcher));
    }
    batch.clear();
    for (auto& d : deadline)
        if (std::find(flush.begin(), flush.end(), d) == flush.end()) d->arm_deadline();
    if (flush.empty()) return;
    if (flush.size() == 1 || !Py_IsInitialized() || python_finalizing() || python_thread_holds_gil()) {
        for (auto& d : flush) d->schedule_from_any_thread();
        return;
    }
    keep_python_thread_state();
    PyGILState_STATE gil = PyGILState_Ensure();
    for (auto& d : flush) d->schedule_flush();
    PyGILState_Release(gil);
}

void deliver_finished(const FinishedOp& op) {
    if (op.other) {
        op.other->complete_on_loop();
        return;
    }
    IOBackendBase::deliver(op);
}

void drop_finished(const FinishedOp& op) {
    if (op.other) {
        op.other->drop();
        return;
    }
    op.request->backend->release_request(op.request);
}

void IOBackendBase::deliver(const FinishedOp& op) {
    IORequest* r = op.request;
    PyObject* method = nullptr;
    PyObject* argument = nullptr;
    if (op.err != 0 && r->op == IoOp::Truncate) {
        method = g_py.str_set_exception;
        argument = build_exception(g_py.OSError ? g_py.OSError : PyExc_OSError, op.err, "truncate failed");
    } else if (op.err != 0 && r->op == IoOp::Fallocate) {
        // As os.fallocate reports it: OSError(errno, strerror), of the errno's class.
        method = g_py.str_set_exception;
        PyObject* message = PyUnicode_DecodeLocale(std::strerror(op.err), "surrogateescape");
        argument = message ? PyObject_CallFunction(PyExc_OSError, "iO", op.err, message) : nullptr;
        Py_XDECREF(message);
    } else if (op.err != 0) {
        if (r->op == IoOp::Write) r->backend->write_failed(r);
        method = g_py.str_set_exception;
        argument = build_exception(errno_exception_class(op.err), op.err, "I/O operation failed");
    } else {
        method = g_py.str_set_result;
        const int64_t count = op.count;
        if (r->kind == ResultKind::Count || (r->kind == ResultKind::Data && r->view_adopted)) {
            argument = PyLong_FromSsize_t(Py_ssize_t(count));
        } else if (r->kind == ResultKind::Data && r->bytes) {
            PyObject* bytes = r->bytes;
            r->bytes = nullptr;
            if (int64_t(r->length) > count) {
                argument = PyBytes_FromStringAndSize(PyBytes_AsString(bytes), Py_ssize_t(count));
                Py_DECREF(bytes);
            } else {
                argument = bytes;
            }
        } else if (r->kind == ResultKind::Data) {
            argument = PyBytes_FromStringAndSize(r->storage(), Py_ssize_t(count));
        } else {
            Py_INCREF(Py_None);
            argument = Py_None;
        }
    }
    if (!argument) PyErr_Clear();
    if (r->position_reserved && op.err == 0 && uint64_t(op.count) < r->length) {
        // The file ended before the range the read took (another process cut
        // it): the position goes back to just past what was read.
        r->backend->give_back_position(r->offset + int64_t(r->length), r->offset + op.count);
    }
    PyObject* future = r->future;
    r->future = nullptr;
    PyObject* sink = r->position_read ? r->backend->orphan_sink_ : nullptr;
    Py_XINCREF(sink);
    // The request lets go of everything (the buffer views above all) before
    // the future completes, so code woken by it finds the caller's object free.
    r->backend->release_request(r);
    if (future && argument && method) {
        PyObject* result = call_method_one_arg(future, method, argument);
        if (result) {
            Py_DECREF(result);
        } else if (g_py.InvalidStateError && PyErr_ExceptionMatches(g_py.InvalidStateError)) {
            PyErr_Clear();  // already done: cancelled while in flight
            if (sink) hand_to_sink(sink, future, argument, op.err != 0);
        } else {
            PyErr_Print();
        }
    }
    Py_XDECREF(sink);
    Py_XDECREF(future);
    Py_XDECREF(argument);
}

void IOBackendBase::release_request(IORequest* r) {
    Py_CLEAR(r->future);
    Py_CLEAR(r->bytes);
    if ((r->view_adopted || r->view_acquired) && r->view.buf) PyBuffer_Release(&r->view);
    r->view = Py_buffer{};
    r->view_adopted = false;
    r->view_acquired = false;
    Py_CLEAR(r->data_object);
    if (r->pooled)
        BufferPool::instance().release_buffer(r->pooled);
    else if (r->block)
        std::free(r->block);
    r->pooled = nullptr;
    r->block = nullptr;
    r->dispatcher.reset();
    IOBackendBase* backend = r->backend;
    r->backend = nullptr;
    recycle_request_record(r);
    backend->release_ref();
}

}  // namespace velorunda
