#include "uring_backend/uring_open.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <sys/stat.h>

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

}  // namespace

int open_through_ring(const char* path, int flags) {
    io_uring* ring = t_open_ring.get();
    if (!ring) return -1;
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
    // is still going on (and would leak its descriptor).
    do {
        ret = io_uring_wait_cqe(ring, &cqe);
    } while (ret == -EINTR);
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
