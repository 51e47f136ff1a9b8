/*
 * Reports whether an io_uring ring can be created, by creating one and tearing it down.
 */
#include "module/io_uring_probe.hpp"

#include <liburing.h>

namespace velorunda {

bool probe_io_uring() {
    struct io_uring ring{};
    // Any non-zero return counts as no ring; the error itself is dropped.
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

}  // namespace velorunda
