// Opening a path through an io_uring ring kept by the calling thread.
#pragma once

#include <climits>

#include "backend/descriptor_kind.hpp"

namespace velorunda {

// What open_through_ring returns when `stop_waiting` ended the open.
inline constexpr int kRingOpenStopped = INT_MIN;  // never a negated errno

// Opens `path` with `flags` and mode 0644 through IORING_OP_OPENAT on an
// 8-entry ring of the calling thread, set up at its first open and exited when
// the thread ends. Returns the descriptor, or a negative value when the ring
// could not be used or the kernel's open failed (the caller then opens with
// open(2), whose errno is what gets reported). Blocks like open(2) would; the
// ring is never shared with another thread, nor used in a forked child.
//
// A signal that interrupts the wait calls `stop_waiting` (as open(2) returns
// EINTR to its caller): false, and the open goes on; true, and the open is
// cancelled, its descriptor closed if it was made all the same, and
// kRingOpenStopped returned. An open asked for on this thread meanwhile (by a
// signal handler that `stop_waiting` ran) returns -1 at once: the ring serves
// one open at a time.
int open_through_ring(const char* path, int flags, bool (*stop_waiting)());

// The ring opens a FIFO for reading without waiting for a writer, where
// open(2) waits: a first read would then see an end of file before any writer
// came. True when `fd`, opened through a ring with `flags`, is such a FIFO.
// `st` is filled (and `have_stat` set) when the descriptor was looked at, for
// the file's own setup. (Opens for writing carry O_CREAT, which the ring
// always carries out as a blocking open.)
bool ring_opened_fifo_read_end(int fd, int flags, DescriptorStat& st, bool& have_stat);

// open(2) of a FIFO for reading waits until a writer has the FIFO open; the
// ring's open does not, and its descriptor `fd` is kept (a writer may have
// paired with it already, and written). This waits as open(2) would have:
// until a writer has the FIFO open, or has had it open since `fd` was made
// (and wrote, or left). Returns true then. Uses the calling thread's ring.
//
// A signal that interrupts the wait calls `stop_waiting` (when given): true,
// and the wait ends, false returned, nothing of it left open; the caller
// closes `fd`. Without it the wait goes on.
bool wait_for_fifo_writer(int fd, bool (*stop_waiting)() = nullptr);

}  // namespace velorunda
