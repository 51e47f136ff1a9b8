// Opening a path through a short-lived io_uring ring of its own.
#pragma once

namespace velorunda {

// Opens `path` with `flags` and mode 0644 through IORING_OP_OPENAT on an
// 8-entry ring set up and exited by this call. Returns the descriptor, or a
// negative value when the ring could not be used or the kernel's open failed
// (the caller then opens with open(2), whose errno is what gets reported).
// Blocks like open(2) would; the ring is never shared.
int open_through_ring(const char* path, int flags);

}  // namespace velorunda
