// Binding a file to the running event loop: the per-kind cache of the last
// loop, the first binding, and rebinding when the loop or its resources went.
#include "backend/io_backend_base.hpp"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "bridge/dispatcher_registry.hpp"
#include "bridge/gil.hpp"
#include "bridge/loop_futures.hpp"
#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

PyObject* value_error() { return g_py.ValueError ? g_py.ValueError : PyExc_ValueError; }

void clear_cache(BindingCache& cache) {
    PyObject* old = nullptr;
    {
        auto lock = lock_releasing_gil(cache.mutex);
        old = cache.last_create_future;
        cache.last_create_future = nullptr;
        cache.last_loop = nullptr;
        cache.last_dispatcher.reset();
    }
    Py_XDECREF(old);
}

}  // namespace

BindingCache& thread_binding_cache() {
    static BindingCache* cache = new BindingCache();
    return *cache;
}

BindingCache& uring_binding_cache() {
    static BindingCache* cache = new BindingCache();
    return *cache;
}

void clear_binding_caches() {
    clear_cache(thread_binding_cache());
    clear_cache(uring_binding_cache());
}

void IOBackendBase::drop_binding() {
    PyObject* create_future = create_future_method_;
    PyObject* loop = loop_;
    create_future_method_ = nullptr;
    loop_ = nullptr;
    dispatcher_.reset();
    loop_bound_.store(false, std::memory_order_release);
    if (Py_IsInitialized() && !python_finalizing()) {
        Py_XDECREF(create_future);
        Py_XDECREF(loop);
    }
}

// ---------------------------------------------------------------- binding

bool IOBackendBase::rebind_needed() {
    // Held here, not used through the member: asking the loop (note_operation)
    // and retiring (remove_reader, stopping the ring) run Python code and let
    // the GIL go, and another thread using the file meanwhile may bind it
    // again, dropping what the member held while it is still in use here.
    const std::shared_ptr<LoopDispatcher> dispatcher = dispatcher_;
    if (!dispatcher || dispatcher->retired() || binding_resources_stale()) return true;
    // A native check on the loop's thread, once per loop iteration; it asks
    // the loop itself only when called from another thread.
    if (!dispatcher->note_operation()) {
        retire_dispatcher(dispatcher);
        return true;
    }
    return false;
}

int IOBackendBase::bind_loop() {
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) return 0;
    if (const int err = bind_slow()) return err;
    if (const std::shared_ptr<LoopDispatcher> dispatcher = dispatcher_) (void)dispatcher->note_operation();
    return 0;
}

void IOBackendBase::bind_to_running(PyObject* loop) {
    if (loop_bound_.load(std::memory_order_acquire)) return;
    Py_INCREF(loop);
    if (bind_slow(loop) != 0) PyErr_Clear();  // left unbound: the first operation binds
}

int IOBackendBase::bind_slow(PyObject* running) {
    PyObject* loop = running ? running : running_loop();
    if (!loop) return kNoRunningLoop;
    const bool stock = makes_stock_futures(loop);
    auto bind_lock = lock_releasing_gil(bind_mutex_);
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) {
        Py_DECREF(loop);
        return 0;
    }
    PyObject* create_future = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher;
    try {
        BindingCache& cache = binding_cache();
        auto cache_lock = lock_releasing_gil(cache.mutex);
        if (cache.last_loop == loop && cache.last_create_future && cache.last_dispatcher &&
            !cache.last_dispatcher->retired()) {
            Py_INCREF(cache.last_create_future);
            create_future = cache.last_create_future;
            dispatcher = cache.last_dispatcher;
        } else {
            PyObject* method =
                g_py.str_create_future ? PyObject_GetAttr(loop, g_py.str_create_future) : nullptr;
            if (!method) {
                PyErr_Clear();
                throw std::runtime_error("No running event loop");
            }
            try {
                dispatcher = dispatcher_for_loop(loop);
            } catch (...) {
                Py_DECREF(method);
                throw;
            }
            PyObject* old = cache.last_create_future;
            cache.last_create_future = method;
            cache.last_loop = loop;
            cache.last_dispatcher = dispatcher;
            Py_INCREF(method);
            create_future = method;
            Py_XDECREF(old);
        }
    } catch (const std::exception&) {
        PyErr_Clear();
        Py_XDECREF(create_future);
        Py_DECREF(loop);
        return kNoRunningLoop;
    }
    int failure = 0;
    try {
        attach_loop_resources(loop, dispatcher);
    } catch (const std::system_error& error) {
        failure = error.code().value() > 0 ? error.code().value() : kNoRunningLoop;
    } catch (const std::exception&) {
        failure = kNoRunningLoop;
    }
    if (failure) {
        PyErr_Clear();
        Py_DECREF(create_future);
        Py_DECREF(loop);
        return failure;
    }
    PyObject* old_create_future = create_future_method_;
    PyObject* old_loop = loop_;
    loop_ = loop;
    create_future_method_ = create_future;
    stock_futures_ = stock;
    dispatcher_ = std::move(dispatcher);
    loop_bound_.store(true, std::memory_order_release);
    bind_lock.unlock();
    Py_XDECREF(old_create_future);
    Py_XDECREF(old_loop);
    after_bind();
    return 0;
}

PyObject* IOBackendBase::create_future() {
    // Held for the call: making the future runs Python code, during which
    // another thread using the file may bind it again and release these.
    PyObject* loop = Py_XNewRef(loop_);
    PyObject* create_future = Py_XNewRef(create_future_method_);
    PyObject* future = new_loop_future(loop, stock_futures_, create_future);
    Py_XDECREF(create_future);
    Py_XDECREF(loop);
    return future;
}

PyObject* IOBackendBase::binding_failed(int err) {
    if (err == kNoRunningLoop) {
        PyObject* failed = failed_future(nullptr, value_error(), "No running event loop", 0);
        if (!failed && !PyErr_Occurred()) PyErr_SetString(value_error(), "No running event loop");
        return failed;
    }
    // The loop runs, but what serving the file on it needs could not be had.
    const char* message = std::strerror(err);
    PyObject* failed = failed_future(nullptr, errno_exception_class(err), message, err);
    if (!failed && !PyErr_Occurred()) {
        PyObject* exc = build_exception(errno_exception_class(err), err, message);
        if (exc) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            Py_DECREF(exc);
        }
    }
    return failed;
}

PyObject* IOBackendBase::start_operation(bool& proceed) {
    proceed = false;
    if (const int err = bind_loop()) return binding_failed(err);
    PyObject* future = create_future();
    proceed = future != nullptr;
    return future;
}

}  // namespace velorunda
