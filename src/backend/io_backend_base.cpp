/*
 * Implements the file-object side shared by the I/O backends. It binds each backend to the running
 * asyncio loop, keeps the file's position and cached size under a mutex, and turns reads and
 * writes into IORequest records passed to submit_transfer. Each record holds a reference to the
 * backend and a count on the loop's dispatcher. When the transfer ends, complete_request or
 * fail_request takes the GIL, builds the result and queues it on the dispatcher, which sets the
 * future later. Closing waits, up to a timeout, for pending operations, and the last one still
 * running closes the descriptor.
 */
#include "backend/io_backend_base.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <stdexcept>
#include <string>

#include "bridge/dispatcher_registry.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "bridge/thread_state.hpp"
#include "config/runtime_config.hpp"

namespace velorunda {
namespace {

// Largest write accepted, 2^32 − 1 bytes, as the overflow message says; a longer buffer is refused
// before any future is made.
constexpr uint64_t kMaxWriteLength = 4294967295ULL;

// Prefer the classes held in g_py, falling back to the builtins when those were never loaded.
PyObject* value_error() { return g_py.ValueError ? g_py.ValueError : PyExc_ValueError; }
PyObject* os_error() { return g_py.OSError ? g_py.OSError : PyExc_OSError; }

void complete_closed(PyObject* future) {
    // Errno 0: a closed file is a usage error, so no system error code is reported.
    complete_error(future, value_error(), 0, "I/O operation on closed file.");
}

// Takes ownership of `value`. A null value means building it failed: the error is cleared and the
// future is left as it is.
void complete_int(PyObject* future, PyObject* value) {
    if (!value) {
        PyErr_Clear();
        return;
    }
    complete_result(future, value);
    Py_DECREF(value);
}

// The old create_future reference is dropped only after the lock is released, since a decrement
// can run Python code that could try to take the same mutex.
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
    // Allocated and never freed, so the cache outlives static destruction at exit.
    static BindingCache* cache = new BindingCache();
    return *cache;
}

// Kept apart from the thread cache, so a loop's entry made for one backend family never serves the
// other.
BindingCache& uring_binding_cache() {
    static BindingCache* cache = new BindingCache();
    return *cache;
}

void clear_binding_caches() {
    clear_cache(thread_binding_cache());
    clear_cache(uring_binding_cache());
}

IOBackendBase::IOBackendBase(int fd, bool owns_fd) : owns_fd_(owns_fd), fd_(fd) {}

IOBackendBase::~IOBackendBase() { drop_binding(); }

void IOBackendBase::drop_binding() {
    // Fields are cleared before any reference is dropped, so code run by a decrement sees no
    // half-dropped binding. Once the interpreter is finalizing, the references are left rather
    // than released.
    PyObject* create_future = create_future_method_;
    PyObject* loop = loop_;
    create_future_method_ = nullptr;
    loop_ = nullptr;
    dispatcher_.reset();
    // The release store makes the next bind_loop take the slow path.
    loop_bound_.store(false, std::memory_order_release);
    if (Py_IsInitialized() && !python_finalizing()) {
        Py_XDECREF(create_future);
        Py_XDECREF(loop);
    }
}

void IOBackendBase::read_config() {
    // A snapshot: configuration changed later is not seen until this runs again.
    buffer_size_ = config_get(&RuntimeConfig::buffer_size);
    buffer_pool_max_ = config_get(&RuntimeConfig::buffer_pool_max);
    close_timeout_ms_ = config_get(&RuntimeConfig::close_timeout_ms);
}

void IOBackendBase::init_size_and_position() {
    position_ = 0;
    // Append mode starts at the end; for example, a 100-byte file opened for append starts at
    // position 100. If fstat fails, the file is treated as empty.
    struct stat st {};
    if (::fstat(open_fd(), &st) == 0) {
        file_size_ = st.st_size;
        if (append_mode_) position_ = file_size_;
    } else {
        file_size_ = 0;
    }
}

// ---------------------------------------------------------------- binding

bool IOBackendBase::rebind_needed() {
    // A closed loop retires its dispatcher here, so every other backend bound to it also sees
    // `retired()` and rebinds.
    if (!dispatcher_ || dispatcher_->retired() || binding_resources_stale()) return true;
    if (loop_is_closed(loop_)) {
        retire_dispatcher(dispatcher_);
        return true;
    }
    return false;
}

bool IOBackendBase::bind_loop() {
    // The acquire load pairs with the release store in bind_slow, so the binding fields it
    // published are visible here.
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) return true;
    return bind_slow();
}

bool IOBackendBase::bind_slow() {
    // running_loop returns a new reference; on success it becomes loop_, and on every failure it
    // is dropped.
    PyObject* loop = running_loop();
    if (!loop) return false;
    auto bind_lock = lock_releasing_gil(bind_mutex_);
    // Checked again under the mutex: another thread may have bound while this one waited.
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) {
        Py_DECREF(loop);
        return true;
    }
    PyObject* create_future = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher;
    try {
        BindingCache& cache = binding_cache();
        auto cache_lock = lock_releasing_gil(cache.mutex);
        // The cache compares the loop by address only. It holds the loop's bound create_future
        // method, which keeps that loop alive, so its address cannot be reused while the entry
        // stands.
        if (cache.last_loop == loop && cache.last_create_future && cache.last_dispatcher &&
            !cache.last_dispatcher->retired()) {
            Py_INCREF(cache.last_create_future);
            create_future = cache.last_create_future;
            dispatcher = cache.last_dispatcher;
        } else {
            PyObject* method = g_py.str_create_future ? PyObject_GetAttr(loop, g_py.str_create_future)
                                                      : nullptr;
            // A loop without create_future is reported as no running loop. The attribute error is
            // cleared, and the exception path turns this into a false return.
            if (!method) {
                PyErr_Clear();
                throw std::runtime_error("No running event loop");
            }
            try {
                dispatcher = dispatcher_for_loop(loop);
            } catch (...) {
                // The attribute's reference is still owned here, so it is released before the
                // exception leaves.
                Py_DECREF(method);
                throw;
            }
            PyObject* old = cache.last_create_future;
            // The cache keeps the reference from PyObject_GetAttr, and the increment below is the
            // backend's own.
            cache.last_create_future = method;
            cache.last_loop = loop;
            cache.last_dispatcher = dispatcher;
            Py_INCREF(method);
            create_future = method;
            Py_XDECREF(old);
        }
    } catch (const std::exception&) {
        // Every failure ends as a plain false return with no Python error pending; callers then
        // report "No running event loop" themselves.
        PyErr_Clear();
        Py_XDECREF(create_future);
        Py_DECREF(loop);
        return false;
    }
    try {
        // When this hook throws, nothing of the new binding has been stored, and the previous one
        // stays in place.
        attach_loop_resources(loop);
    } catch (const std::exception&) {
        PyErr_Clear();
        Py_DECREF(create_future);
        Py_DECREF(loop);
        return false;
    }
    PyObject* old_create_future = create_future_method_;
    PyObject* old_loop = loop_;
    loop_ = loop;
    create_future_method_ = create_future;
    dispatcher_ = std::move(dispatcher);
    // The release store publishes loop_, create_future_method_ and dispatcher_ to the acquire
    // loads in bind_loop and close.
    loop_bound_.store(true, std::memory_order_release);
    // Unlocked before the old references are dropped and after_bind runs, since either may run
    // Python code that binds again.
    bind_lock.unlock();
    Py_XDECREF(old_create_future);
    Py_XDECREF(old_loop);
    after_bind();
    return true;
}

// Needs a successful bind first. Returns a new future, or null with a Python error pending.
PyObject* IOBackendBase::create_future() { return PyObject_CallNoArgs(create_future_method_); }

PyObject* IOBackendBase::start_operation(bool& proceed) {
    // Three outcomes: proceed is true with a fresh future; proceed is false with a future that has
    // already failed; or null with an error pending. In the last two cases callers return what
    // they got unchanged.
    proceed = false;
    if (!bind_loop()) {
        PyObject* failed = failed_future(nullptr, value_error(), "No running event loop", 0);
        if (!failed && !PyErr_Occurred())
            PyErr_SetString(value_error(), "No running event loop");
        return failed;
    }
    PyObject* future = create_future();
    proceed = future != nullptr;
    return future;
}

// ---------------------------------------------------------------- data operations

PyObject* IOBackendBase::read(int64_t size) { return read_range(0, size, true); }

PyObject* IOBackendBase::read_at(int64_t offset, int64_t size) {
    return read_range(offset, size, false);
}

PyObject* IOBackendBase::read_range(int64_t offset, int64_t size, bool use_position) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    if (!is_open() || open_fd() == -1) {
        complete_closed(future);
        return future;
    }
    if (!use_position && offset < 0) {
        complete_error(future, value_error(), 0, "negative offset not allowed");
        return future;
    }
    int64_t start = 0;
    int64_t n = 0;
    {
        // The range is reserved under the mutex before any I/O, so concurrent reads at the
        // position get disjoint ranges. A negative size means up to the end. For example, with
        // size 100, position 90 and a request for 50, the read is 10 bytes and the position
        // becomes 100.
        std::lock_guard<std::mutex> guard(position_mutex_);
        start = use_position ? position_ : offset;
        // Bounded by the cached size, which only init, write and truncate change, not by the file
        // as it is on disk.
        const int64_t available = file_size_ - start;
        if (available > 0) n = size < 0 ? available : std::min(available, size);
        if (use_position) position_ = start + n;
    }
    if (n <= 0) {
        // At or past the end, the read completes at once with empty bytes and submits nothing.
        complete_bytes(future, "", 0);
        return future;
    }
    IORequest* request = make_read_request(uint64_t(n), future);
    // The result bytes could not be allocated: MemoryError stays pending and the future is
    // dropped.
    if (!request) {
        Py_DECREF(future);
        return nullptr;
    }
    submit(request, IoOp::Read, start, uint64_t(n));
    return future;
}

PyObject* IOBackendBase::write(Py_buffer* view, int64_t offset) {
    // Binding comes first, before any argument check, so a missing loop is reported the same way
    // as by start_operation.
    if (!bind_loop()) {
        PyObject* failed = failed_future(nullptr, value_error(), "No running event loop", 0);
        if (!failed && !PyErr_Occurred())
            PyErr_SetString(value_error(), "No running event loop");
        return failed;
    }
    // A non-negative offset is write_at. It is refused when the backend is in append mode or the
    // descriptor has O_APPEND, and the error is raised directly, with no future.
    if (offset >= 0) {
        const int flags = ::fcntl(open_fd(), F_GETFL);
        if (append_mode_ || (flags != -1 && (flags & O_APPEND))) {
            PyErr_SetString(value_error(), "write_at() does not support append mode");
            return nullptr;
        }
    }
    const uint64_t length = uint64_t(view->len);
    if (length > kMaxWriteLength) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    PyObject* future = create_future();
    if (!future) return nullptr;
    if (!is_open() || open_fd() == -1) {
        complete_closed(future);
        return future;
    }
    if (length == 0) {
        // An empty write completes with 0 at once and never reaches the transfer.
        complete_int(future, PyLong_FromLong(0));
        return future;
    }
    int64_t start = 0;
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        if (offset < 0) {
            // Append mode always writes at the cached end, whatever the position.
            start = append_mode_ ? file_size_ : position_;
            position_ = int64_t(uint64_t(start) + length);
        } else {
            start = offset;
        }
        const uint64_t end = uint64_t(start) + length;
        // The size grows when the write is reserved, not when it completes. For example, with size
        // 100 and position 100, a 20-byte write starts at 100 and leaves both the position and the
        // size at 120, so a read queued next sees those bytes in range.
        if (end > uint64_t(file_size_)) file_size_ = int64_t(end);
    }
    // The request takes its own buffer on the exporter, so the caller may release `view` once this
    // returns.
    IORequest* request = make_write_request(view, future);
    if (!request) {
        Py_DECREF(future);
        return nullptr;
    }
    submit(request, IoOp::Write, start, length);
    return future;
}

PyObject* IOBackendBase::readinto(PyObject* target) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    if (!is_open() || open_fd() == -1) {
        complete_closed(future);
        return future;
    }
    Py_buffer view;
    // A failed buffer request becomes a failed future, not a raised error; the Python error is
    // cleared first.
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        complete_error(future, value_error(), 0, "readinto() requires a writable buffer");
        return future;
    }
    int64_t start = 0;
    int64_t n = 0;
    // With an empty target nothing is reserved, and it completes with 0.
    if (view.len > 0) {
        std::lock_guard<std::mutex> guard(position_mutex_);
        start = position_;
        const int64_t available = file_size_ - start;
        if (available > 0) {
            n = std::min<int64_t>(available, view.len);
            position_ = start + n;
        }
    }
    if (n <= 0) {
        PyBuffer_Release(&view);
        complete_int(future, PyLong_FromLong(0));
        return future;
    }
    // The view passes to the request, which releases it in release_request; on the early return
    // above it is released there instead.
    IORequest* request = make_readinto_request(target, &view, uint64_t(n), future);
    submit(request, IoOp::Read, start, uint64_t(n));
    return future;
}

// ---------------------------------------------------------------- positioning

PyObject* IOBackendBase::seek(int64_t offset, int whence) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    int64_t target = 0;
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        uint64_t base = 0;
        // whence follows os.SEEK_SET, SEEK_CUR and SEEK_END. Any other value sets no target and
        // leaves the position untouched.
        switch (whence) {
            case 0:
                base = 0;
                break;
            case 1:
                base = uint64_t(position_);
                break;
            case 2:
                base = uint64_t(file_size_);
                break;
            default:
                base = UINT64_MAX;
                break;
        }
        if (whence >= 0 && whence <= 2) {
            // Computed with wrap-around, as positions are reported unsigned.
            target = int64_t(base + uint64_t(offset));
            // For example, at position 10, offset −20 with whence 1 wraps to −10, so the position
            // is kept and the future fails. A target beyond the end is accepted, and reads from
            // there return empty bytes.
            if (target >= 0) position_ = target;
        }
    }
    if (whence < 0 || whence > 2) {
        complete_error(future, value_error(), 0, "Invalid whence value");
    } else if (target < 0) {
        const std::string message = "negative seek position " + std::to_string(target);
        complete_error(future, value_error(), 0, message.c_str());
    } else {
        // Seeking needs no I/O; the future completes before it is returned.
        complete_int(future, PyLong_FromUnsignedLongLong(uint64_t(target)));
    }
    return future;
}

PyObject* IOBackendBase::tell() {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    int64_t position = 0;
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        position = position_;
    }
    complete_int(future, PyLong_FromUnsignedLongLong(uint64_t(position)));
    return future;
}

PyObject* IOBackendBase::truncate(int64_t size) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    if (size < 0) {
        complete_error(future, value_error(), 0, "negative size not allowed");
        return future;
    }
    // Runs synchronously on the calling thread. A failure keeps errno in the OSError, and the
    // cached size and position stay as they were.
    if (::ftruncate(open_fd(), size) != 0) {
        complete_error(future, os_error(), errno, "truncate failed");
        return future;
    }
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        file_size_ = size;
        // The position is clamped to the new size. For example, truncating to 50 at position 80
        // leaves the position at 50; a position already inside the file is kept.
        if (uint64_t(size) < uint64_t(position_)) position_ = size;
    }
    complete_result(future, Py_None);
    return future;
}

// ---------------------------------------------------------------- closing

PyObject* IOBackendBase::close() {
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) {
        // The future is made before closing, so a failure to create it returns with the file still
        // open.
        PyObject* future = create_future();
        if (!future) return nullptr;
        close_impl();
        complete_result(future, Py_None);
        return future;
    }
    // Never bound, or bound to a loop that has gone: answer on the running loop
    // without binding.
    PyObject* loop = running_loop();
    // With no running loop, close happens synchronously and returns None rather than a future.
    if (!loop) {
        close_impl();
        Py_RETURN_NONE;
    }
    PyObject* future = g_py.str_create_future ? PyObject_CallMethodNoArgs(loop, g_py.str_create_future)
                                              : nullptr;
    // Here the file is closed even when the future could not be made.
    if (future) complete_result(future, Py_None);
    Py_DECREF(loop);
    close_impl();
    return future;
}

void IOBackendBase::close_impl() {
    bool expected = true;
    // Only the first caller to flip is_open_ goes on; any later close returns at once.
    if (!is_open_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return;
    using namespace std::chrono;
    // For example, a close_timeout_ms_ of 500 sets the deadline 500,000,000 ns from now.
    const int64_t deadline = steady_now_ns() + int64_t(close_timeout_ms_) * 1000000;
    while (pending_ops_.load(std::memory_order_acquire) > 0) {
        const int64_t now = steady_now_ns();
        if (now >= deadline) break;
        const int64_t remaining_ms = (deadline - now) / 1000000;
        // Under a millisecond left counts as expired, since a zero wait would not block.
        if (remaining_ms == 0) break;
        // The GIL is released during the wait so other threads, including those delivering
        // results, can run. Each finished operation releases the semaphore, which wakes this loop
        // to check the count again.
        GilRelease release;
        (void)completion_signal_.try_acquire_for(milliseconds(remaining_ms));
    }
    // Resources are released even if the wait timed out with operations still pending.
    release_close_resources();
    if (!owns_fd_) return;
    // The exchange makes sure only one path takes the descriptor and no new request reads it
    // afterwards.
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd == -1) return;
    // Operations still running after a timed-out wait keep using this
    // descriptor: its close waits for the last of them.
    std::lock_guard<std::mutex> guard(deferred_close_mutex_);
    deferred_close_fd_ = fd;
    // Store the flag, then load the count, both sequentially consistent. operation_finished
    // decrements the count and then loads the flag, so at least one side sees the other; the mutex
    // and the −1 check ensure exactly one of them closes.
    deferred_close_.store(true, std::memory_order_seq_cst);
    if (pending_ops_.load(std::memory_order_seq_cst) == 0) {
        ::close(deferred_close_fd_);
        deferred_close_fd_ = -1;
    }
}

void IOBackendBase::release_owner() {
    // Closes first, then drops the owner's reference. In-flight requests hold their own
    // references, so deletion waits for the last of them.
    close_impl();
    release_ref();
}

void IOBackendBase::release_ref() {
    // The thread that drops the last reference deletes the backend.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---------------------------------------------------------------- requests

IORequest* IOBackendBase::start_request(PyObject* future, uint64_t length, ResultKind kind) {
    // Records are reused, so every field is reset here. The backend reference is returned in
    // release_request.
    IORequest* r = take_request_record();
    r->backend = this;
    retain();
    r->dispatcher = dispatcher_;
    // The dispatcher's in-flight count goes up per request and comes down in deliver, or on
    // make_write_request's failure path.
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
    // Allocated at the full length; deliver_completion trims it if the transfer returns fewer
    // bytes.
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
    // view_adopted marks the caller's writable view as owned by the request, and it also makes the
    // completion an int count rather than bytes.
    r->view_adopted = true;
    Py_INCREF(object);
    r->data_object = object;
    return r;
}

IORequest* IOBackendBase::make_write_request(Py_buffer* view, PyObject* future) {
    IORequest* r = start_request(future, uint64_t(view->len), ResultKind::Count);
    r->view_acquired = true;
    // A second buffer taken on the exporter, so the request's view lives independently of the
    // caller's.
    if (!view->obj || PyObject_GetBuffer(view->obj, &r->view, PyBUF_SIMPLE) != 0) {
        if (!view->obj && !PyErr_Occurred())
            PyErr_SetString(PyExc_BufferError, "write buffer has no exporting object");
        r->view = Py_buffer{};
        // The count and dispatcher are undone before the release, so the record leaves with no
        // completion queued.
        if (r->dispatcher) r->dispatcher->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        r->dispatcher.reset();
        // Keep the pending error across the release (it only drops references).
        PyObject *type, *value, *traceback;
        // The pending error is saved because dropping references can run Python code that changes
        // it.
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
    // Lengths above buffer_size_ get their own allocation, others come from the pool. For example,
    // with a 64 KiB buffer size, a 1 MiB request is allocated with malloc.
    if (buffer_size_ < length) {
        block = std::malloc(length);
        // Throws rather than returning null; the record has not been taken yet, so nothing needs
        // undoing.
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
    // Counted before the descriptor check, so fail_request's operation_finished balances it on the
    // closed path too.
    pending_ops_.fetch_add(1, std::memory_order_relaxed);
    // The descriptor is read once and stored in the record, so the transfer uses the value checked
    // here.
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
    // The last operation to finish after a close that timed out is the one that closes the
    // descriptor, as described in close_impl.
    if (pending_ops_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        deferred_close_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> guard(deferred_close_mutex_);
        if (deferred_close_fd_ != -1) {
            ::close(deferred_close_fd_);
            deferred_close_fd_ = -1;
        }
    }
    // Released for every operation, so a waiting close_impl wakes and checks the count again.
    completion_signal_.release();
}

namespace {

// Hands the request's future, the name of the method completing it and its
// argument to the request's dispatcher, and applies the flush rule.
void deliver(IORequest* r, PyObject* method_name, PyObject* argument) {
    // Ownership of the future and the dispatcher moves out of the record, so release_request does
    // not drop them again.
    PyObject* future = r->future;
    r->future = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher = std::move(r->dispatcher);
    int64_t left = -1;
    if (dispatcher) left = dispatcher->in_flight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (future && method_name && argument && dispatcher) {
        const bool full = dispatcher->enqueue(future, argument, method_name);
        // The dispatcher is flushed now when this was the last request in flight or its queue is
        // full; otherwise a deadline is armed so completions are batched.
        if (left == 0 || full)
            dispatcher->schedule_flush();
        else
            dispatcher->arm_deadline();
    } else {
        // With any part missing, for example a result that could not be built, the references are
        // dropped and the future is never set.
        Py_XDECREF(future);
        Py_XDECREF(argument);
    }
}

}  // namespace

void IOBackendBase::complete_request(IORequest* r, int64_t count) {
    // The pending count comes down before the GIL is taken, so a waiting close does not wait on
    // delivery.
    operation_finished();
    deliver_completion(r, count);
}

void IOBackendBase::fail_request(IORequest* r, int err) {
    operation_finished();
    deliver_failure(r, err);
}

void IOBackendBase::deliver_completion(IORequest* r, int64_t count) {
    // While the interpreter finalizes, no GIL is taken, and the record and its backend reference
    // are left as they are.
    if (python_finalizing()) return;  // the interpreter is going away: leave the record
    keep_python_thread_state();
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = nullptr;
    // A write or a readinto completes with the byte count.
    if (r->kind == ResultKind::Count || (r->kind == ResultKind::Data && r->view_adopted)) {
        result = PyLong_FromSsize_t(Py_ssize_t(count));
    } else if (r->kind == ResultKind::Data && r->bytes) {
        PyObject* bytes = r->bytes;
        r->bytes = nullptr;
        // A short read is copied into a new object of the right size. For example, a length of 100
        // with a count of 40 gives 40 bytes, and the original object is released.
        if (int64_t(r->length) > count) {
            result = PyBytes_FromStringAndSize(PyBytes_AS_STRING(bytes), Py_ssize_t(count));
            Py_DECREF(bytes);
        } else {
            result = bytes;
        }
    } else if (r->kind == ResultKind::Data) {
        // Pooled or malloc'd storage is copied into new bytes.
        result = PyBytes_FromStringAndSize(r->storage(), Py_ssize_t(count));
    } else {
        Py_INCREF(Py_None);
        result = Py_None;
    }
    // A result that could not be built leaves a null argument, and deliver drops the future.
    if (!result) PyErr_Clear();
    deliver(r, g_py.str_set_result, result);
    release_request(r);
    PyGILState_Release(gil);
}

void IOBackendBase::deliver_failure(IORequest* r, int err) {
    if (python_finalizing()) return;
    keep_python_thread_state();
    PyGILState_STATE gil = PyGILState_Ensure();
    // errno_exception_class chooses the exception class from the errno.
    PyObject* exception = build_exception(errno_exception_class(err), err, "I/O operation failed");
    if (!exception) PyErr_Clear();
    deliver(r, g_py.str_set_exception, exception);
    release_request(r);
    PyGILState_Release(gil);
}

void IOBackendBase::release_request(IORequest* r) {
    Py_CLEAR(r->future);
    Py_CLEAR(r->bytes);
    // Released only when the view came from the caller (readinto) or was taken here (write), and
    // only if it was filled.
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
    // Read before recycling, because the record may be reused. The backend is released last, since
    // its final reference deletes it.
    IOBackendBase* backend = r->backend;
    r->backend = nullptr;
    recycle_request_record(r);
    backend->release_ref();
}

}  // namespace velorunda
