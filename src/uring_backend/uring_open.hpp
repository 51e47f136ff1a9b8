// Opening a path through an io_uring ring kept by the calling thread.
#pragma once

namespace velorunda {

// Opens `path` with `flags` and mode 0644 through IORING_OP_OPENAT on an
// 8-entry ring of the calling thread, set up at its first open and exited when
// the thread ends. Returns the descriptor, or a negative value when the ring
// could not be used or the kernel's open failed (the caller then opens with
// open(2), whose errno is what gets reported). Blocks like open(2) would; the
// ring is never shared with another thread, nor used in a forked child.
int open_through_ring(const char* path, int flags);

}  // namespace velorunda
