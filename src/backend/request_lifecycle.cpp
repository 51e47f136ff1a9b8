// The life of a request: made on the submitting thread (GIL held), ended
// where its outcome is seen, delivered to its future.
#include "backend/io_backend_base.hpp"

#include <cerrno>
#include <cstdlib>

#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "bridge/thread_state.hpp"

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

void IOBackendBase::submit(IORequest* request, IoOp op, int64_t offset, uint64_t length) {
    request->op = op;
    request->offset = offset;
    request->length = length;
    request->buffer = request->storage();
    request->done = 0;
    pending_ops_.fetch_add(1, std::memory_order_relaxed);
    request->fd = open_fd();
    if (request->fd < 0 || !is_open()) {
        // Closed while the request was being made (a finalizer run by an
        // allocation can close the file): never hand out a stale descriptor.
        fail_request(request, EBADF);
        return;
    }
    submit_transfer(request);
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
    completion_signal_.release();
}

namespace {

// Hands the request's future, the name of the method completing it and its
// argument to the request's dispatcher, and applies the flush rule.
void deliver(IORequest* r, PyObject* method_name, PyObject* argument) {
    PyObject* future = r->future;
    r->future = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher = std::move(r->dispatcher);
    int64_t left = -1;
    if (dispatcher) left = dispatcher->in_flight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (future && method_name && argument && dispatcher) {
        const bool full = dispatcher->enqueue(future, argument, method_name);
        if (left == 0 || full)
            dispatcher->schedule_flush();
        else
            dispatcher->arm_deadline();
    } else {
        Py_XDECREF(future);
        Py_XDECREF(argument);
    }
}

}  // namespace

void IOBackendBase::complete_request(IORequest* r, int64_t count) {
    operation_finished();
    deliver_completion(r, count);
}

void IOBackendBase::fail_request(IORequest* r, int err) {
    operation_finished();
    deliver_failure(r, err);
}

void IOBackendBase::deliver_completion(IORequest* r, int64_t count) {
    if (python_finalizing()) return;  // the interpreter is going away: leave the record
    keep_python_thread_state();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = nullptr;
    if (r->kind == ResultKind::Count || (r->kind == ResultKind::Data && r->view_adopted)) {
        result = PyLong_FromSsize_t(Py_ssize_t(count));
    } else if (r->kind == ResultKind::Data && r->bytes) {
        PyObject* bytes = r->bytes;
        r->bytes = nullptr;
        if (int64_t(r->length) > count) {
            result = PyBytes_FromStringAndSize(PyBytes_AS_STRING(bytes), Py_ssize_t(count));
            Py_DECREF(bytes);
        } else {
            result = bytes;
        }
    } else if (r->kind == ResultKind::Data) {
        result = PyBytes_FromStringAndSize(r->storage(), Py_ssize_t(count));
    } else {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    if (!result) PyErr_Clear();
    deliver(r, g_py.str_set_result, result);
    release_request(r);
    PyGILState_Release(gil);
}

void IOBackendBase::deliver_failure(IORequest* r, int err) {
    if (python_finalizing()) return;
    keep_python_thread_state();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* exception = build_exception(errno_exception_class(err), err, "I/O operation failed");
    if (!exception) PyErr_Clear();
    deliver(r, g_py.str_set_exception, exception);
    release_request(r);
    PyGILState_Release(gil);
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
