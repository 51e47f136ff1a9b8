#include "uring_backend/uring_open.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

int open_through_ring(const char* path, int flags, bool (*stop_waiting)()) {
    // An open made by a signal handler while this thread's open waits: open(2)'s.
    if (t_open_ring.busy) return -1;
    io_uring* ring = t_open_ring.get();
    if (!ring) return -1;
    struct Busy {
        Busy() { t_open_ring.busy = true; }
        ~Busy() { t_open_ring.busy = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
    } busy;
    PathCopy copy(path);
    if (!copy.text) return -1;
    io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (!sqe) {
        // Never the case for a ring that serves one open at a time; start over.
        t_open_ring.drop();
        return -1;
    }
    io_uring_prep_openat(sqe, AT_FDCWD, copy.text, flags, 0644);
    io_uring_sqe_set_data64(sqe, 0);
    if (io_uring_submit(ring) < 0) {
        t_open_ring.drop();
        return -1;
    }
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

}  // namespace velorunda
