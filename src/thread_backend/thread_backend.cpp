#include "thread_backend/thread_backend.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "backend/open_path.hpp"
#include "backend/transfer_step.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "config/runtime_config.hpp"
#include "pool/global_thread_pool.hpp"
#include "thread_backend/open_mode.hpp"
#include "thread_backend/worker_transfer.hpp"

namespace velorunda {
namespace {

uint32_t configured_worker_count() {
    return compute_worker_count(config_get(&RuntimeConfig::io_worker_count),
                                std::thread::hardware_concurrency());
}

// The operation ends here, on the worker: its result is queued for the
// loop and the worker goes on with its next task.
void finish_transfer(IORequest* r, int64_t count, int err) { finish_request(r, count, err); }

}  // namespace

ThreadIOBackend::ThreadIOBackend(const char* path, std::string_view mode) : IOBackendBase(-1, true) {
    read_config();
    worker_count_ = configured_worker_count();
    const OpenMode parsed = parse_path_mode(mode);
    append_mode_ = parsed.append;
    const int fd = open_path(path, parsed.open_flags);
    if (fd == -1) raise_os_error(errno, "Failed to open file", path);
    set_fd(fd);
    {
        // The first look at the file may wait for the filesystem: other
        // threads run meanwhile.
        GilRelease unlocked;
        init_size_and_position();
    }
    mark_open();
}

ThreadIOBackend::ThreadIOBackend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known)
    : IOBackendBase(fd, owns_fd) {
    read_config();
    worker_count_ = configured_worker_count();
    append_mode_ = parse_fd_mode(mode);
    mark_open();
    init_size_and_position(known);
}

ThreadIOBackend::~ThreadIOBackend() { close_impl(); }

void ThreadIOBackend::attach_loop_resources(PyObject* loop,
                                            const std::shared_ptr<LoopDispatcher>& dispatcher) {
    (void)loop;
    (void)dispatcher;
    if (const int err = GlobalThreadPool::instance().try_ensure_started(worker_count_))
        throw std::system_error(err, std::generic_category());
}

void ThreadIOBackend::submit_transfer(IORequest* request) {
    if (request->op == IoOp::Fsync) {
        submit_to_workers(request);
        return;
    }
    if (request->op == IoOp::Read && read_cached_here(request)) return;
    GlobalThreadPool::instance().submit([request] { run_blocking_transfer(request); });
}

// A read whose bytes are all in the page cache costs a copy: made on the
// loop's thread, it needs no worker and no wake-up, and its completion joins
// the drain this iteration already has. RWF_NOWAIT never waits for the disk:
// a read the cache cannot serve (whole or in part) goes on on a worker from
// where it stopped. Reads into the caller's memory always go to a worker, as
// on the ring: that memory may fault slowly.
bool ThreadIOBackend::read_cached_here(IORequest* r) {
    if (!nowait_reads_ || r->view_adopted || r->view_acquired || is_stream() || !positional()) return false;
    if (!r->dispatcher || !r->dispatcher->drain_scheduled_here()) return false;
    if (!r->dispatcher->take_inline_bytes(r->length)) return false;
    uint64_t done = 0;
    while (done < r->length) {
        struct iovec iov{r->buffer + done, std::min(r->length - done, kMaxTransferChunk)};
        const ssize_t moved = ::preadv2(r->fd, &iov, 1, off_t(r->offset + int64_t(done)), RWF_NOWAIT);
        if (moved == 0) break;  // end of file
        if (moved < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: not (all) cached. Anything else is left to the worker's
            // plain pread to report; a filesystem that does not take the flag
            // is not asked again.
            if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS || errno == EPERM)
                nowait_reads_ = false;
            r->done = done;
            return false;
        }
        done += uint64_t(moved);
    }
    finish_request_here(r, int64_t(done));
    return true;
}

void run_blocking_transfer(IORequest* r) {
    // A read begun on the loop's thread, or a write a stopped ring began, goes on from there.
    const bool write = r->op == IoOp::Write;
    while (r->done < r->length) {
        const uint64_t chunk = std::min(r->length - r->done, kMaxTransferChunk);
        const off_t at = off_t(r->offset + int64_t(r->done));
        const ssize_t moved = write ? ::pwrite(r->fd, r->buffer + r->done, chunk, at)
                                    : ::pread(r->fd, r->buffer + r->done, chunk, at);
        if (moved < 0) {
            if (errno == EINTR) continue;
            // An error fails the whole transfer, also after some bytes were moved:
            // a short count would pass the error off as the end of the file.
            finish_transfer(r, 0, errno);
            return;
        }
        const TransferStep step =
            after_move(uint64_t(moved), write, r->whole, r->length, r->done, r->nothing_moved);
        if (step == TransferStep::NoSpace) {
            finish_transfer(r, 0, ENOSPC);
            return;
        }
        if (step == TransferStep::Ended) break;
    }
    finish_transfer(r, int64_t(r->done), 0);
}

PyObject* ThreadIOBackend::flush() {
    bool proceed = false;
    PyObject* future = start_operation(proceed);
    if (!proceed) return future;
    PyObject* os_error = g_py.OSError ? g_py.OSError : PyExc_OSError;
    const int fd = fileno();
    if (!is_open() || fd == -1) {
        complete_error(future, os_error, 0, "flush on closed file");
        return future;
    }
    if (!is_stream()) {
        // On a worker, never on the loop's thread: an fsync waits for the disk
        // (or a network filesystem's server) for as long as it takes. It waits
        // for the writes still in flight in the file's order, so that it covers
        // them. Without a worker to be had, it fails here.
        if (const int err = start_workers()) {
            complete_error(future, os_error, err, std::strerror(err));
            return future;
        }
        submit(make_bare_request(future), IoOp::Fsync, 0, 0);
        return future;
    }
    // A pipe or a device: nothing to wait for (the kernel answers at once).
    if (::fsync(fd) != 0)
        complete_error(future, os_error, errno, "fsync failed");
    else
        complete_result(future, Py_None);
    return future;
}

}  // namespace velorunda
