#include "uring_backend/uring_open.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velorunda {
namespace {

// Bumped in the child of every fork: a ring made before the fork shares its
// queues with the parent and must not be used by the child.
std::atomic<unsigned> g_fork_generation{0};

void note_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// The calling thread's open ring: set up on first use and kept, so that a path
// open costs one submission instead of a ring setup and teardown. It serves
// one open at a time and only this thread, and is exited when the thread ends
// (or dropped and made again after a failure, or in a forked child).
class OpenRing {
public:
    OpenRing() = default;
    ~OpenRing() { drop(); }
    OpenRing(const OpenRing&) = delete;
    OpenRing& operator=(const OpenRing&) = delete;

    // The ring, set up if needed; nullptr when no ring can be set up.
    io_uring* get() {
        const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
        if (ready_ && generation != generation_) {
            // Inherited through fork: the mappings and the descriptor are this
            // process's copies; exiting them leaves the parent's ring alone.
            drop();
        }
        if (!ready_) {
            static const bool registered = [] {
                return pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
            }();
            (void)registered;
            if (io_uring_queue_init(8, &ring_, 0) < 0) {
                ring_ = {};
                return nullptr;
            }
            ready_ = true;
            generation_ = generation;
        }
        return &ring_;
    }

    // Exits the ring; the next get() sets up a new one.
    void drop() {
        if (ready_) io_uring_queue_exit(&ring_);
        ring_ = {};
        ready_ = false;
    }

    // Set while an open of this thread is on the ring: a signal handler that
    // runs meanwhile (see stop_waiting) on this thread and opens a file must
    // neither take that open's completion for its own nor drop the ring.
    bool busy = false;

private:
    io_uring ring_{};
    bool ready_ = false;
    unsigned generation_ = 0;
};

thread_local OpenRing t_open_ring;

// NUL-terminated copy of the path the kernel reads, freed on every path.
struct PathCopy {
    char* text;
    explicit PathCopy(const char* path) : text(::strdup(path)) {}
    ~PathCopy() { std::free(text); }
    PathCopy(const PathCopy&) = delete;
    PathCopy& operator=(const PathCopy&) = delete;
};

// The open (user data 0) was let go by its caller: asks the kernel to cancel
// it and waits until it has ended, closing the descriptor it made all the
// same. False when the ring's state is unknown afterwards (dropped then).
bool cancel_open(io_uring* ring) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (!sqe) return false;
    io_uring_prep_cancel64(sqe, 0, 0);
    io_uring_sqe_set_data64(sqe, 1);
    if (io_uring_submit(ring) < 0) return false;
    // Both the open's completion and the cancel's own.
    for (bool open_ended = false, cancel_ended = false; !(open_ended && cancel_ended);) {
        io_uring_cqe* cqe = nullptr;
        const int ret = io_uring_wait_cqe(ring, &cqe);
        if (ret == -EINTR) continue;
        if (ret < 0 || !cqe) return false;
        if (io_uring_cqe_get_data64(cqe) == 0) {
            if (cqe->res >= 0) ::close(cqe->res);
            open_ended = true;
        } else {
            cancel_ended = true;
        }
        io_uring_cqe_seen(ring, cqe);
    }
    return true;
}

// Puts the open of `path` (user data 0) on the calling thread's `ring`, which
// has none in flight, and submits it: `in_worker`, and the kernel makes it in
// a worker of its own as a blocking open, without trying it inline first.
// False when the ring could not take it (dropped then).
bool submit_open(io_uring* ring, const char* path, int flags, bool in_worker) {
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (!sqe) {
        // Never the case for a ring that serves one open at a time; start over.
        t_open_ring.drop();
        return false;
    }
    io_uring_prep_openat(sqe, AT_FDCWD, path, flags, 0644);
    io_uring_sqe_set_data64(sqe, 0);
    if (in_worker) sqe->flags |= IOSQE_ASYNC;
    if (io_uring_submit(ring) < 0) {
        t_open_ring.drop();
        return false;
    }
    return true;
}

// Marks this thread's ring as serving an open, for as long as it lives.
class BusyRing {
public:
    BusyRing() { t_open_ring.busy = true; }
    ~BusyRing() { t_open_ring.busy = false; }
    BusyRing(const BusyRing&) = delete;
    BusyRing& operator=(const BusyRing&) = delete;
};

// poll(2), going on after a signal unless `stop_waiting` (when given) says to
// stop. Returns the ready count, 0 on a timeout, -1 when stopped. A poll that
// fails otherwise counts as ready: the wait gives up rather than spin.
int poll_for(pollfd* fds, nfds_t count, int timeout_ms, bool (*stop_waiting)()) {
    for (;;) {
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready >= 0) return ready;
        if (errno != EINTR) return 1;
        if (stop_waiting && stop_waiting()) return -1;
    }
}

}  // namespace

int open_through_ring(const char* path, int flags, bool (*stop_waiting)()) {
    // An open made by a signal handler while this thread's open waits: open(2)'s.
    if (t_open_ring.busy) return -1;
    io_uring* ring = t_open_ring.get();
    if (!ring) return -1;
    BusyRing busy;
    PathCopy copy(path);
    if (!copy.text) return -1;
    if (!submit_open(ring, copy.text, flags, false)) return -1;
    io_uring_cqe* cqe = nullptr;
    int ret = 0;
    // The open has been handed over: wait for its own result, so that a
    // signal never makes the plain open of the caller race a ring open that
    // is still going on (and would leak its descriptor). The caller decides
    // whether a signal ends the wait; the open is then cancelled and waited for.
    for (;;) {
        ret = io_uring_wait_cqe(ring, &cqe);
        if (ret != -EINTR) break;
        if (stop_waiting()) {
            if (!cancel_open(ring)) t_open_ring.drop();  // the kernel settles the open
            return kRingOpenStopped;
        }
    }
    if (ret < 0 || !cqe) {
        // The ring's state is unknown: exit it (the kernel settles the open).
        t_open_ring.drop();
        return -1;
    }
    const int fd = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    return fd;
}

bool ring_opened_fifo_read_end(int fd, int flags, DescriptorStat& st, bool& have_stat) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_NONBLOCK)) return false;
    have_stat = stat_descriptor(fd, st);
    return have_stat && S_ISFIFO(st.mode);
}

bool wait_for_fifo_writer(int fd, bool (*stop_waiting)()) {
    pollfd fifo{fd, POLLIN, 0};
    if (const int ready = poll_for(&fifo, 1, 0, stop_waiting); ready != 0) return ready > 0;
    // A writer that is there but silent shows nothing on `fd`: a blocking open
    // of the same FIFO for reading returns once one is there, or comes. It is
    // made in the kernel's worker (through the descriptor's /proc link: the
    // FIFO `fd` is, not whatever the name means now), while this thread
    // watches `fd` too: a writer that came and went just before the reopen
    // began shows there, and the reopen, waiting for the next one, is
    // cancelled. Without the ring, the wait is for a writer to write or leave.
    io_uring* ring = t_open_ring.busy ? nullptr : t_open_ring.get();
    if (!ring) return poll_for(&fifo, 1, -1, stop_waiting) > 0;
    BusyRing busy;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (!submit_open(ring, link.c_str(), O_RDONLY | O_CLOEXEC, true)) {
        return poll_for(&fifo, 1, -1, stop_waiting) > 0;
    }
    pollfd both[2] = {fifo, {ring->ring_fd, POLLIN, 0}};
    if (const int ready = poll_for(both, 2, -1, stop_waiting); ready < 0 || both[1].revents == 0) {
        // Stopped, or a writer showed on `fd`.
        if (!cancel_open(ring)) t_open_ring.drop();  // the kernel settles the open
        return ready > 0;
    }
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(ring, &cqe) < 0 || !cqe) {
        // Readable with nothing to take: the ring's state is unknown.
        t_open_ring.drop();
        return poll_for(&fifo, 1, -1, stop_waiting) > 0;
    }
    const int again = cqe->res;
    io_uring_cqe_seen(ring, cqe);
    if (again >= 0) {
        ::close(again);
        return true;
    }
    // No reopen (no /proc, no descriptor or kernel worker to be had).
    return poll_for(&fifo, 1, -1, stop_waiting) > 0;
}

}  // namespace velorunda
