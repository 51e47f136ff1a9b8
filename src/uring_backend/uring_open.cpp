#include "uring_backend/uring_open.hpp"

#include <fcntl.h>
#include <liburing.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velorunda {
namespace {

// The short-lived ring, exited on every path.
class OpenRing {
public:
    OpenRing() { ready_ = io_uring_queue_init(8, &ring_, 0) == 0; }
    ~OpenRing() {
        if (ready_) io_uring_queue_exit(&ring_);
    }
    OpenRing(const OpenRing&) = delete;
    OpenRing& operator=(const OpenRing&) = delete;
    bool ready() const { return ready_; }
    io_uring* get() { return &ring_; }

private:
    io_uring ring_{};
    bool ready_ = false;
};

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
    OpenRing ring;
    if (!ring.ready()) return -1;
    PathCopy copy(path);
    if (!copy.text) return -1;
    io_uring_sqe* sqe = io_uring_get_sqe(ring.get());
    if (!sqe) return -1;
    io_uring_prep_openat(sqe, AT_FDCWD, copy.text, flags, 0644);
    io_uring_sqe_set_data64(sqe, 0);
    if (io_uring_submit(ring.get()) < 0) return -1;
    io_uring_cqe* cqe = nullptr;
    int ret = 0;
    // The open has been handed over: wait for its own result, so that a
    // signal never makes the plain open of the caller race a ring open that
    // is still going on (and would leak its descriptor).
    do {
        ret = io_uring_wait_cqe(ring.get(), &cqe);
    } while (ret == -EINTR);
    if (ret < 0 || !cqe) return -1;
    const int fd = cqe->res;
    io_uring_cqe_seen(ring.get(), cqe);
    return fd;
}

}  // namespace velorunda
