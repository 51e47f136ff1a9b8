#include "backend/fs_request.hpp"

#include <cerrno>
#include <cstring>

#include "backend/stat_result.hpp"
#include "bridge/dispatcher_registry.hpp"
#include "bridge/gil.hpp"
#include "bridge/loop_futures.hpp"
#include "bridge/py_globals.hpp"
#include "config/runtime_config.hpp"
#include "module/io_uring_probe.hpp"
#include "pool/global_thread_pool.hpp"
#include "thread_backend/fs_blocking.hpp"
#include "thread_backend/worker_transfer.hpp"
#include "uring_backend/uring_fs_entries.hpp"
#include "uring_backend/uring_gil.hpp"
#include "uring_backend/uring_registry.hpp"

namespace velorunda {
namespace {

// The dispatcher and ring of the loop used last (GIL held to use). Weak
// references only: a loop closed or a cleanup run is seen as a stale entry.
struct LastLoop {
    std::weak_ptr<LoopDispatcher> dispatcher;
    std::weak_ptr<UringInstance> ring;
    bool ring_looked_up = false;
};

LastLoop& last_loop() {
    static LastLoop* last = new LastLoop();
    return *last;
}

bool ring_available() {
    static const bool available = probe_io_uring();
    return available;
}

std::shared_ptr<LoopDispatcher> loop_dispatcher(PyObject* loop) {
    LastLoop& last = last_loop();
    std::shared_ptr<LoopDispatcher> dispatcher = last.dispatcher.lock();
    if (dispatcher && !dispatcher->retired() && dispatcher->serves(loop)) return dispatcher;
    dispatcher = dispatcher_for_loop(loop);
    last.dispatcher = dispatcher;
    last.ring.reset();
    last.ring_looked_up = false;
    return dispatcher;
}

// The loop's ring, reaped by the loop (attached to its dispatcher) or by its
// completion thread; empty when io_uring is refused or no ring can be set up:
// the call then goes to a worker.
std::shared_ptr<UringInstance> loop_ring(PyObject* loop, const std::shared_ptr<LoopDispatcher>& dispatcher) {
    if (!ring_available()) return nullptr;
    LastLoop& last = last_loop();
    std::shared_ptr<UringInstance> ring = last.ring.lock();
    if (ring && ring->running() && ring->serves(loop) && ring->owner() == dispatcher.get()) return ring;
    const int wake_fd = dispatcher->loop_side() ? dispatcher->wake_fd() : -1;
    ring = UringRegistry::instance().get_or_create_instance(
        loop, config_get(&RuntimeConfig::io_uring_queue_depth), config_get(&RuntimeConfig::io_uring_sqpoll),
        wake_fd, dispatcher.get());
    if (ring && ring->loop_side()) {
        if (ring->running())
            dispatcher->attach_source(ring);
        else
            ring.reset();
    } else if (ring) {
        try {
            ring->ensure_completion_thread();
        } catch (const std::exception&) {
            ring.reset();
        }
        if (ring && !(ring->running() && ring->thread_started())) ring.reset();
    }
    last.ring = ring;
    last.ring_looked_up = true;
    return ring;
}

PyObject* decode_name(const std::string& name, bool as_str) {
    if (as_str) return PyUnicode_DecodeFSDefaultAndSize(name.data(), Py_ssize_t(name.size()));
    return PyBytes_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
}

}  // namespace

FsRequest::FsRequest(const FsCall& call, FsResult result, bool as_str)
    : call_(call), result_(result), as_str_(as_str) {}

FsRequest::~FsRequest() {
    if (python_usable()) {
        Py_XDECREF(future_);
        Py_XDECREF(filename_);
        Py_XDECREF(filename2_);
    }
}

void FsRequest::set_filenames(PyObject* filename, PyObject* filename2) {
    Py_XINCREF(filename);
    Py_XINCREF(filename2);
    replace_reference(filename_, filename);
    replace_reference(filename2_, filename2);
}

uint8_t FsRequest::opcode() const { return uint8_t(fs_opcode(call_.kind)); }

void FsRequest::prepare(io_uring_sqe* sqe) { prepare_fs_entry(sqe, call_, out_); }

void FsRequest::on_result(int32_t res) {
    take_fs_result(res, out_);
    finished();
}

bool FsRequest::run_elsewhere() {
    // Every call the ring serves has its blocking form on the pool.
    if (start_workers() != 0) return false;
    GlobalThreadPool::instance().submit([this] { run_blocking(); });
    return true;
}

int FsRequest::finish_on_worker(std::function<void(FsOutcome&)> finish_work) {
    if (const int err = start_workers()) return err;
    GlobalThreadPool::instance().submit([this, work = std::move(finish_work)] {
        work(out_);
        finished();
    });
    return 0;
}

void FsRequest::run_on_worker() {
    if (const int err = start_workers()) {
        // No worker to run it: it ends here, with why.
        out_.err = err;
        finished();
        return;
    }
    GlobalThreadPool::instance().submit([this] { run_blocking(); });
}

void FsRequest::run_blocking() {
    run_fs_blocking(call_, out_);
    finished();
}

PyObject* FsRequest::build_success() {
    switch (result_) {
        case FsResult::None:
            Py_RETURN_NONE;
        case FsResult::Stat:
            return make_stat_result(out_.stx);
        case FsResult::Bool:
            Py_RETURN_TRUE;
        case FsResult::Text:
            return decode_name(out_.text, as_str_);
        case FsResult::Names: {
            PyObject* list = PyList_New(Py_ssize_t(out_.names.size()));
            if (!list) return nullptr;
            for (size_t i = 0; i < out_.names.size(); ++i) {
                PyObject* name = decode_name(out_.names[i], as_str_);
                if (!name) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SetItem(list, Py_ssize_t(i), name);  // cannot fail: a new list, in range
            }
            return list;
        }
    }
    Py_RETURN_NONE;
}

PyObject* FsRequest::build_failure(int err) {
    PyObject* message = PyUnicode_DecodeLocale(std::strerror(err), "surrogateescape");
    if (!message) return nullptr;
    PyObject* exc = nullptr;
    if (filename2_) {
        exc = PyObject_CallFunction(PyExc_OSError, "iOOOO", err, message, filename_ ? filename_ : Py_None,
                                    Py_None, filename2_);
    } else if (filename_) {
        exc = PyObject_CallFunction(PyExc_OSError, "iOO", err, message, filename_);
    } else {
        exc = PyObject_CallFunction(PyExc_OSError, "iO", err, message);
    }
    Py_DECREF(message);
    return exc;
}

void FsRequest::finished() {
    // The channel may deliver (and delete) this at once on the loop's thread:
    // nothing here touches it after the push.
    std::shared_ptr<LoopDispatcher> dispatcher = dispatcher_;
    dispatcher->follow(dispatcher->push(FinishedOp{nullptr, 0, 0, this}));
}

void FsRequest::complete_on_loop() {
    PyObject* method = nullptr;
    PyObject* value = nullptr;
    if (out_.err == 0 || result_ == FsResult::Bool) {
        if (out_.err != 0) {
            Py_INCREF(Py_False);
            value = Py_False;
        } else {
            value = build_success();
        }
        method = g_py.str_set_result;
    } else {
        value = build_failure(out_.err);
        method = g_py.str_set_exception;
    }
    if (!value) {
        // The result could not be built (no memory, say): the future fails with that error.
        PyObject *type, *exc, *traceback;
        PyErr_Fetch(&type, &exc, &traceback);
        PyErr_NormalizeException(&type, &exc, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        value = exc;
        method = g_py.str_set_exception;
    }
    if (future_ && value && method) {
        PyObject* result = call_method_one_arg(future_, method, value);
        if (result)
            Py_DECREF(result);
        else if (g_py.InvalidStateError && PyErr_ExceptionMatches(g_py.InvalidStateError))
            PyErr_Clear();  // cancelled while in flight
        else
            PyErr_Print();
    }
    Py_XDECREF(value);
    delete this;
}

void FsRequest::drop() { delete this; }

PyObject* start_fs_request(std::unique_ptr<FsRequest> request) {
    PyObject* loop = running_loop();
    if (!loop) {
        PyErr_SetString(PyExc_RuntimeError, "no running event loop");
        return nullptr;
    }
    PyObject* future = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher;
    std::shared_ptr<UringInstance> ring;
    try {
        dispatcher = loop_dispatcher(loop);
        if (fs_opcode(request->call().kind) >= 0 && !request->call().worker_only)
            ring = loop_ring(loop, dispatcher);
    } catch (const std::exception& e) {
        Py_DECREF(loop);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    // A call for the pool needs its workers: without one to be had it fails
    // at once, before anything of it is counted or handed out.
    if (const int err = ring ? 0 : start_workers()) {
        Py_DECREF(loop);
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    future = new_loop_future(loop, makes_stock_futures(loop), nullptr);
    Py_DECREF(loop);
    if (!future) return nullptr;
    // On the loop side this schedules the iteration's drain, which reaps the
    // ring (a call the kernel finishes inside the submission is delivered then).
    (void)dispatcher->note_operation();
    const bool defer = dispatcher->drain_scheduled_here();
    Py_INCREF(future);
    request->future_ = future;
    dispatcher->in_flight.fetch_add(1, std::memory_order_relaxed);
    request->dispatcher_ = std::move(dispatcher);
    // From here the request belongs to the ring or to a pool task.
    FsRequest* owned = request.release();
    if (ring && ring->submit_ring_op(owned, defer)) return future;
    owned->run_on_worker();
    return future;
}

void forget_fs_loop() {
    LastLoop& last = last_loop();
    last.dispatcher.reset();
    last.ring.reset();
    last.ring_looked_up = false;
}

}  // namespace velorunda
