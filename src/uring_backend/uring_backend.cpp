#include "uring_backend/uring_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "backend/open_path.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "config/runtime_config.hpp"
#include "thread_backend/open_mode.hpp"
#include "thread_backend/worker_transfer.hpp"
#include "uring_backend/uring_instance.hpp"
#include "uring_backend/uring_open.hpp"
#include "uring_backend/uring_registry.hpp"

namespace velorunda {
namespace {

// A signal interrupted the ring's open (GIL released): the program's handlers
// run, as for open(2) (open_path); one that raises ends the open, its
// exception left pending.
bool signal_handler_raised() {
    GilAcquire gil;
    return PyErr_CheckSignals() != 0;
}

}  // namespace

IOUringBackend::IOUringBackend(const char* path, std::string_view mode) : IOBackendBase(-1, true) {
    const OpenMode parsed = parse_path_mode(mode);
    read_config();
    append_mode_ = parsed.append;
    int fd = -1;
    DescriptorStat st;
    bool have_stat = false;
    {
        // The open and the first look at the file may wait for the filesystem
        // (or, for a FIFO, for a writer): other threads run meanwhile.
        GilRelease unlocked;
        fd = open_through_ring(path, parsed.open_flags, signal_handler_raised);
        // A FIFO's read end is kept (a writer may have paired with it, and
        // written), and the open waits for a writer as open(2) would have.
        if (fd >= 0 && ring_opened_fifo_read_end(fd, parsed.open_flags, st, have_stat) &&
            !wait_for_fifo_writer(fd, signal_handler_raised)) {
            ::close(fd);
            fd = kRingOpenStopped;
        }
    }
    if (fd == kRingOpenStopped) throw OpenInterrupted();
    if (fd < 0) {
        fd = open_path(path, parsed.open_flags);
        if (fd == -1) raise_os_error(errno, "Failed to open file", path);
    }
    set_fd(fd);
    {
        GilRelease unlocked;
        init_size_and_position(have_stat ? &st : nullptr);
    }
    mark_open();
}

IOUringBackend::IOUringBackend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known)
    : IOBackendBase(fd, owns_fd) {
    read_config();
    append_mode_ = parse_fd_mode(mode);
    mark_open();
    init_size_and_position(known);
}

IOUringBackend::~IOUringBackend() {
    close_impl();
    ring_instance_.store(nullptr);
}

void IOUringBackend::attach_loop_resources(PyObject* loop,
                                           const std::shared_ptr<LoopDispatcher>& dispatcher) {
    // Served by the pool's workers, not the ring (FUSE, network filesystems,
    // streams): bound only once they are there.
    if (kind_.workers_only) {
        if (const int err = start_workers()) throw std::system_error(err, std::generic_category());
    }
    const uint32_t queue_depth = config_get(&RuntimeConfig::io_uring_queue_depth);
    const bool sqpoll = config_get(&RuntimeConfig::io_uring_sqpoll);
    const int wake_fd = dispatcher->loop_side() ? dispatcher->wake_fd() : -1;
    // An instance stopped between the lookup and the thread start (a cleanup
    // on another thread) is replaced by the next lookup.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::shared_ptr<UringInstance> instance = UringRegistry::instance().get_or_create_instance(
            loop, queue_depth, sqpoll, wake_fd, dispatcher.get());
        if (!instance) break;
        if (instance->loop_side()) {
            if (!instance->running()) continue;
            dispatcher->attach_source(instance);
            ring_instance_.store(std::move(instance));
            return;
        }
        instance->ensure_completion_thread();  // a thread that cannot start: its errno
        if (instance->running() && instance->thread_started()) {
            ring_instance_.store(std::move(instance));
            return;
        }
    }
    throw std::runtime_error("Failed to acquire io_uring instance");
}

void IOUringBackend::wait_in_flight(int64_t timeout_ns) {
    // The loop's thread may be the one waiting here: reap the ring ourselves
    // rather than wait for a drain only that thread can run.
    std::shared_ptr<UringInstance> instance = ring_instance_.load();
    if (instance && instance->loop_side() && instance->running()) {
        instance->settle_for_close(timeout_ns);
        return;
    }
    IOBackendBase::wait_in_flight(timeout_ns);
}

bool IOUringBackend::binding_resources_stale() const {
    // No ring while open means the binding must be made again; a closed file
    // has let its ring go and needs none.
    const std::shared_ptr<UringInstance> instance = ring_instance_.load();
    if (!instance) return is_open();
    return !instance->running();
}

void IOUringBackend::release_close_resources() { ring_instance_.store(nullptr); }

void IOUringBackend::submit_without_ring(IORequest* request) {
    // The file let its ring go when it was closed (dropped with operations in
    // flight, or a close that gave up waiting): a write or fsync whose turn in
    // its file's order comes now still takes place, on the pool's workers, as
    // one whose ring stopped does. Nothing else is issued on a closed file.
    const IoOp op = request->op;
    if (request->ordered && (op == IoOp::Write || op == IoOp::Fsync)) {
        if (const int err = start_workers()) {
            finish_request(request, 0, err);
            return;
        }
        submit_to_workers(request);
        return;
    }
    finish_request(request, 0, EINVAL);
}

void IOUringBackend::submit_transfer(IORequest* request) {
    const std::shared_ptr<UringInstance> instance = ring_instance_.load();
    if (!instance) {
        submit_without_ring(request);
        return;
    }
    judge_inline(request);
    instance->submit_request(request, dispatcher_ && dispatcher_->drain_scheduled_here());
}

void IOUringBackend::submit_transfers(IORequest* const* requests, std::size_t count) {
    const std::shared_ptr<UringInstance> instance = ring_instance_.load();
    if (!instance) {
        for (std::size_t i = 0; i < count; ++i) submit_without_ring(requests[i]);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) judge_inline(requests[i]);
    instance->submit_requests(requests, count, dispatcher_ && dispatcher_->drain_scheduled_here());
}

void IOUringBackend::judge_inline(IORequest* request) {
    if (request->op == IoOp::Read && dispatcher_ && !request->view_adopted && !request->view_acquired)
        request->off_loop = !dispatcher_->take_inline_bytes(request->length - request->done);
}

PyObject* IOUringBackend::flush() {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    if (!is_open() || fileno() == -1) {
        PyObject* os_error = g_py.OSError ? g_py.OSError : PyExc_OSError;
        complete_error(future, os_error, 0, "flush on closed file");
        return future;
    }
    IORequest* request = make_bare_request(future);
    submit(request, IoOp::Fsync, 0, 0);
    return future;
}

IOBackendBase* make_uring_backend(const char* path, std::string_view mode) {
    return new IOUringBackend(path, mode);
}

IOBackendBase* make_uring_backend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known) {
    return new IOUringBackend(fd, mode, owns_fd, known);
}

}  // namespace velorunda
