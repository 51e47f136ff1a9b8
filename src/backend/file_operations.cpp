// The file itself: construction, the Python-visible operations (reads,
// writes, positioning, truncate) and closing.
#include "backend/io_backend_base.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "backend/transfer_step.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "config/runtime_config.hpp"
#include "thread_backend/worker_transfer.hpp"

namespace velorunda {
namespace {

constexpr uint64_t kMaxWriteLength = 4294967295ULL;

PyObject* value_error() { return g_py.ValueError ? g_py.ValueError : PyExc_ValueError; }
PyObject* os_error() { return g_py.OSError ? g_py.OSError : PyExc_OSError; }

// A close's future: None, or the OSError of a failed close(2).
void complete_close(PyObject* future, int err) {
    if (err)
        complete_error(future, os_error(), err, std::strerror(err));
    else
        complete_result(future, Py_None);
}

void complete_closed(PyObject* future) {
    complete_error(future, value_error(), 0, "I/O operation on closed file.");
}

// The size a file of `size` bytes has once fallocate(mode, offset, length) has
// succeeded: kept, shortened by a collapsed range, lengthened by an inserted
// one, or reaching at least the range's end.
int64_t size_after_fallocate(int mode, int64_t offset, int64_t length, int64_t size) {
    if (offset < 0 || length <= 0) return size;  // refused (EINVAL)
    if (mode & FALLOC_FL_KEEP_SIZE) return size;
    if (mode & FALLOC_FL_COLLAPSE_RANGE) return length < size ? size - length : size;
    if (mode & FALLOC_FL_INSERT_RANGE) return length <= INT64_MAX - size ? size + length : size;
    return offset <= INT64_MAX - length ? std::max(size, offset + length) : size;
}

void complete_int(PyObject* future, PyObject* value) {
    if (!value) {
        PyErr_Clear();
        return;
    }
    complete_result(future, value);
    Py_DECREF(value);
}

}  // namespace

IOBackendBase::IOBackendBase(int fd, bool owns_fd) : owns_fd_(owns_fd), fd_(fd) {
    if (owns_fd || fd < 0) return;
    // A descriptor lent by the caller stays theirs: they may close it once
    // our close has returned, and its number may then name another file while
    // an operation of ours still waits to run. Ours use a duplicate we own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own == -1) raise_os_error(errno, "Failed to duplicate file descriptor", nullptr);
    lent_fd_ = fd;
    fd_.store(own, std::memory_order_release);
    owns_fd_ = true;
}

IOBackendBase::~IOBackendBase() { drop_binding(); }

void IOBackendBase::read_config() {
    buffer_size_ = config_get(&RuntimeConfig::buffer_size);
    buffer_pool_max_ = config_get(&RuntimeConfig::buffer_pool_max);
    close_timeout_ms_ = config_get(&RuntimeConfig::close_timeout_ms);
}

void IOBackendBase::init_size_and_position(const DescriptorStat* known) {
    position_ = 0;
    DescriptorStat st;
    if (known) st = *known;
    if (known || stat_descriptor(open_fd(), st)) {
        file_size_ = st.size;
        if (append_mode_) position_ = file_size_;
        kind_ = classify_descriptor(open_fd(), st);
        is_directory_ = S_ISDIR(st.mode);
    } else {
        file_size_ = 0;
    }
}

void IOBackendBase::refresh_file_size(bool exact) {
    uint64_t changes_seen = 0;
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        // A truncate or fallocate not yet run has set the size the kernel will have.
        if (size_changes_issued_ != size_changes_ended_) return;
        changes_seen = size_changes_issued_;
    }
    struct stat st{};
    if (::fstat(open_fd(), &st) != 0) return;
    std::lock_guard<std::mutex> guard(position_mutex_);
    // One issued since (run or not): the kernel's answer may be from before it.
    if (size_changes_issued_ != changes_seen) return;
    // Writes in flight have already counted the bytes they will add.
    if ((exact || st.st_size > file_size_) && st.st_size != file_size_) {
        file_size_ = st.st_size;
        ++size_changes_made_;
    }
}

void IOBackendBase::size_change_ended(const IORequest* request, int err) {
    std::lock_guard<std::mutex> guard(position_mutex_);
    ++size_changes_ended_;
    if (err != 0 && size_changes_made_ == request->size_change) file_size_ = request->size_before;
}

int64_t IOBackendBase::stream_position() {
    std::lock_guard<std::mutex> guard(position_mutex_);
    return position_;
}

void IOBackendBase::give_back_position(int64_t reserved_end, int64_t read_end) {
    std::lock_guard<std::mutex> guard(position_mutex_);
    // Only while nothing took a range after it (a later read, a seek, a write).
    if (position_ == reserved_end) position_ = read_end;
}

void IOBackendBase::advance_stream_position(int64_t count) {
    std::lock_guard<std::mutex> guard(position_mutex_);
    position_ += count;
}

// ---------------------------------------------------------------- data operations

PyObject* IOBackendBase::read(int64_t size) { return read_range(0, size, true); }

PyObject* IOBackendBase::read_at(int64_t offset, int64_t size) { return read_range(offset, size, false); }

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
    if (is_stream()) {
        if (size == 0) {
            complete_bytes(future, "", 0);
            return future;
        }
        IORequest* request =
            size < 0 ? make_stream_read_request(future) : make_read_request(uint64_t(size), future);
        if (!request) {
            Py_DECREF(future);
            return nullptr;
        }
        request->from_position = use_position;
        request->position_read = use_position;
        request->to_end = size < 0;
        submit(request, IoOp::Read, use_position ? 0 : offset, request->length);
        return future;
    }
    int64_t start = 0;
    int64_t n = 0;
    // Takes the range, unless `first` and the read reaches the tracked end:
    // then the size is asked again and the range taken on a second look.
    auto take_range = [&](bool first) {
        std::lock_guard<std::mutex> guard(position_mutex_);
        start = use_position ? position_ : offset;
        const int64_t available = file_size_ - start;
        if (first && (size < 0 || size > available)) return false;
        if (available > 0) n = size < 0 ? available : std::min(available, size);
        if (use_position) position_ = start + n;
        return true;
    };
    if (!take_range(true)) {
        refresh_file_size();
        take_range(false);
    }
    if (n <= 0) {
        complete_bytes(future, "", 0);
        return future;
    }
    IORequest* request = make_read_request(uint64_t(n), future);
    if (!request) {
        // Nothing is read (no memory for the bytes, say): the position goes
        // back, unless a later range has been taken meanwhile.
        if (use_position) give_back_position(start + n, start);
        Py_DECREF(future);
        return nullptr;
    }
    request->position_read = use_position;
    request->position_reserved = use_position;
    submit(request, IoOp::Read, start, uint64_t(n));
    return future;
}

int64_t IOBackendBase::take_write_range(int64_t offset, uint64_t length, int64_t* changed,
                                        IORequest* request) {
    // An append lands at the kernel's end, which other writers of the file
    // (another process logging to it) may have moved on: it starts from there.
    if (offset < 0 && append_mode_ && !is_stream()) refresh_file_size();
    std::lock_guard<std::mutex> guard(position_mutex_);
    int64_t start = offset;
    if (offset < 0) {
        start = append_mode_ ? file_size_ : position_;
        position_ = int64_t(uint64_t(start) + length);
    }
    if (changed) *changed = std::min(start, file_size_);
    const uint64_t end = uint64_t(start) + length;
    if (end > uint64_t(file_size_)) {
        if (request) request->size_before = file_size_;
        file_size_ = int64_t(end);
        ++size_changes_made_;
        if (request) request->size_change = size_changes_made_;
    }
    return start;
}

void IOBackendBase::write_failed(const IORequest* request) {
    if (request->size_change == 0) return;  // it left the end where it was
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        if (size_changes_made_ == request->size_change) {
            file_size_ = request->size_before;
            ++size_changes_made_;
        }
    }
    // What went through before the failure counts. With no other write in
    // flight the kernel's size is the end: writes issued after this one that
    // failed before it left their ends behind it, and one issued before it
    // that failed may have set the size it started from.
    refresh_file_size(!writes_in_flight());
}

PyObject* IOBackendBase::write(Py_buffer* view, int64_t offset) {
    if (const int err = bind_loop()) return binding_failed(err);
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
        complete_int(future, PyLong_FromLong(0));
        return future;
    }
    if (is_stream()) {
        IORequest* request = make_write_request(view, future);
        if (!request) {
            Py_DECREF(future);
            return nullptr;
        }
        request->from_position = offset < 0;
        request->whole = whole_writes_;
        submit(request, IoOp::Write, offset < 0 ? 0 : offset, length);
        return future;
    }
    IORequest* request = make_write_request(view, future);
    if (!request) {
        Py_DECREF(future);
        return nullptr;
    }
    int64_t changed = 0;
    const int64_t start = take_write_range(offset, length, &changed, request);
    request->whole = whole_writes_;
    submit(request, IoOp::Write, start, length, changed);
    return future;
}

int64_t IOBackendBase::write_now(const char* data, uint64_t length) {
    const int fd = open_fd();
    if (!is_open() || fd == -1) return -EBADF;
    const int64_t start = is_stream() ? -1 : take_write_range(-1, length);  // a stream's take no offset
    // Whole, as the package's writes are: a call that moved nothing is tried again.
    uint64_t done = 0;
    uint8_t nothing_moved = 0;
    TransferStep step = length == 0 ? TransferStep::Ended : TransferStep::GoOn;
    while (step == TransferStep::GoOn) {
        const ssize_t moved = start < 0
                                  ? ::write(fd, data + done, length - done)
                                  : ::pwrite(fd, data + done, length - done, off_t(start + int64_t(done)));
        if (moved < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        step = after_move(uint64_t(moved), true, true, length, done, nothing_moved);
    }
    return step == TransferStep::NoSpace ? -ENOSPC : int64_t(done);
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
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        complete_error(future, value_error(), 0, "readinto() requires a writable buffer");
        return future;
    }
    if (is_stream() && view.len > 0) {
        IORequest* request = make_readinto_request(target, &view, uint64_t(view.len), future);
        request->from_position = true;
        submit(request, IoOp::Read, 0, uint64_t(view.len));
        return future;
    }
    int64_t start = 0;
    int64_t n = 0;
    if (view.len > 0) {
        bool reaches_end = false;
        {
            std::lock_guard<std::mutex> guard(position_mutex_);
            reaches_end = view.len > file_size_ - position_;
        }
        if (reaches_end) refresh_file_size();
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
    IORequest* request = make_readinto_request(target, &view, uint64_t(n), future);
    request->position_reserved = true;
    submit(request, IoOp::Read, start, uint64_t(n));
    return future;
}

// ---------------------------------------------------------------- positioning

PyObject* IOBackendBase::seek(int64_t offset, int whence) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    int64_t target = 0;
    // The end is the kernel's, as lseek(2) gives it: another process may have
    // made the file longer (a log being followed).
    if (whence == 2 && !is_stream()) refresh_file_size();
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        uint64_t base = 0;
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
            if (target >= 0) position_ = target;
        }
    }
    if (whence < 0 || whence > 2) {
        complete_error(future, value_error(), 0, "Invalid whence value");
    } else if (target < 0) {
        const std::string message = "negative seek position " + std::to_string(target);
        complete_error(future, value_error(), 0, message.c_str());
    } else {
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
    const int fd = open_fd();
    if (!is_open() || fd == -1 || is_stream()) {
        // Nothing to order it behind (a closed file fails with EBADF, a pipe
        // or a device with the error ftruncate gives it): answered here.
        if (::ftruncate(fd, size) != 0) {
            complete_error(future, os_error(), errno, "truncate failed");
            return future;
        }
        std::lock_guard<std::mutex> guard(position_mutex_);
        file_size_ = size;
        ++size_changes_made_;
        if (uint64_t(size) < uint64_t(position_)) position_ = size;
        complete_result(future, Py_None);
        return future;
    }
    // Run by a worker on every backend: without one to be had, it fails here,
    // before the size and the file's order count it.
    if (const int err = start_workers()) {
        complete_error(future, os_error(), err, std::strerror(err));
        return future;
    }
    IORequest* request = make_bare_request(future);
    // The size and position it leaves are taken now, as a write takes its
    // range: what is issued after it (a write through the position, an
    // append, a seek to the end) starts from them. Until it has ended, that
    // size stands against the kernel's (see refresh_file_size).
    int64_t changed = size;  // where the bytes it changes start
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        changed = std::min(size, file_size_);
        request->size_before = file_size_;
        file_size_ = size;
        request->size_change = ++size_changes_made_;
        ++size_changes_issued_;
        if (uint64_t(size) < uint64_t(position_)) position_ = size;
    }
    // In the file's order, from the bytes it changes to the end: it runs on a
    // worker once the reads and writes issued before it there have ended, and
    // those there issued after it wait for it. Carried on without the event
    // loop, as a write is.
    submit(request, IoOp::Truncate, size, 0, changed);
    return future;
}

PyObject* IOBackendBase::fallocate(int mode, int64_t offset, int64_t length) {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    if (!is_open() || open_fd() == -1) {
        complete_closed(future);
        return future;
    }
    if (const int err = start_workers()) {  // as for a truncate
        complete_error(future, os_error(), err, std::strerror(err));
        return future;
    }
    IORequest* request = make_bare_request(future);
    request->fallocate_mode = mode;
    // As a truncate: the size it leaves is taken now, and stands against the
    // kernel's until it has ended (a failure gives it back). It changes the
    // file from the lower of its offset and the end on.
    int64_t changed = 0;
    {
        std::lock_guard<std::mutex> guard(position_mutex_);
        changed = std::clamp<int64_t>(offset, 0, file_size_);
        request->size_before = file_size_;
        const int64_t after =
            is_stream() ? file_size_ : size_after_fallocate(mode, offset, length, file_size_);
        if (after != file_size_) {
            file_size_ = after;
            ++size_changes_made_;
        }
        request->size_change = size_changes_made_;
        ++size_changes_issued_;
    }
    // Runs on a worker (a stream's in its turn), carried on without the event loop.
    submit(request, IoOp::Fallocate, offset, uint64_t(length), changed);
    return future;
}

// ---------------------------------------------------------------- closing

PyObject* IOBackendBase::close() {
    // The descriptor is closed in every case; a failed close(2) fails the
    // future (or raises, with no loop to answer on), as the built-in file's
    // close raises.
    if (loop_bound_.load(std::memory_order_acquire) && !rebind_needed()) {
        PyObject* future = create_future();
        if (!future) return nullptr;
        complete_close(future, close_impl());
        return future;
    }
    // Never bound, or bound to a loop that has gone: answer on the running loop
    // without binding.
    PyObject* loop = running_loop();
    if (!loop) {
        if (const int err = close_impl()) {
            PyObject* cls = errno_exception_class(err);
            if (PyObject* exc = build_exception(cls, err, std::strerror(err))) {
                PyErr_SetObject(cls, exc);
                Py_DECREF(exc);
            }
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    PyObject* future = g_py.str_create_future ? call_method_noargs(loop, g_py.str_create_future) : nullptr;
    Py_DECREF(loop);
    const int err = close_impl();
    if (future) complete_close(future, err);
    return future;
}

int IOBackendBase::close_impl(bool wait) {
    bool expected = true;
    if (!is_open_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return 0;
    forget_parent_operations();
    using namespace std::chrono;
    const int64_t deadline = steady_now_ns() + (wait ? int64_t(close_timeout_ms_) * 1000000 : 0);
    close_waiters_.fetch_add(1, std::memory_order_seq_cst);
    while (pending_ops_.load(std::memory_order_seq_cst) > 0) {
        const int64_t now = steady_now_ns();
        if (now >= deadline) break;
        wait_in_flight(deadline - now);
    }
    close_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    release_close_resources();
    if (!owns_fd_) return 0;
    const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd == -1) return 0;
    {
        // Operations still running after a timed-out wait keep using this
        // descriptor: its close waits for the last of them.
        std::lock_guard<std::mutex> guard(deferred_close_mutex_);
        deferred_close_fd_ = fd;
        deferred_close_.store(true, std::memory_order_seq_cst);
        if (pending_ops_.load(std::memory_order_seq_cst) != 0) return 0;
        deferred_close_fd_ = -1;  // closed here, then
    }
    // A network or FUSE filesystem writes back or asks its server in close(2),
    // for as long as that takes: without the GIL, other threads run meanwhile.
    std::optional<GilRelease> unlocked;
    if (!python_finalizing() && python_thread_holds_gil()) unlocked.emplace();
    const int err = ::close(fd) != 0 ? errno : 0;
    // Linux releases the descriptor whatever close(2) says; EINTR tells of
    // nothing lost. A descriptor lent by the caller is only our duplicate of
    // it: the caller's own close reports what the filesystem has to say.
    return err == EINTR || lent_fd_ != -1 ? 0 : err;
}

void IOBackendBase::wait_in_flight(int64_t timeout_ns) {
    const int64_t ms = timeout_ns / 1000000;
    if (ms == 0) {
        // Less than a millisecond left: one last look.
        GilRelease release;
        (void)completion_signal_.try_acquire_for(std::chrono::nanoseconds(timeout_ns));
        return;
    }
    GilRelease release;
    (void)completion_signal_.try_acquire_for(std::chrono::milliseconds(ms));
}

void IOBackendBase::release_owner() {
    // Dropped, usually on the loop's thread (garbage collection): never wait
    // there for what is in flight. Each operation holds the backend, the
    // writes go on in their order, and the descriptor is closed when the last
    // of them ends.
    close_impl(false);
    Py_CLEAR(orphan_sink_);
    release_ref();
}

void IOBackendBase::set_orphan_sink(PyObject* sink) {
    if (sink == Py_None) sink = nullptr;
    Py_XINCREF(sink);
    replace_reference(orphan_sink_, sink);
}

void IOBackendBase::release_ref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace velorunda
