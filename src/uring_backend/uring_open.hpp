// Opening a path through an io_uring ring kept by the calling thread.
#pragma once

#include <climits>

#include "backend/descriptor_kind.hpp"

namespace velorunda {

// What open_through_ring returns when `interrupted` ended the open.
// (never a descriptor, nor the -1 of a failure).
inline constexpr int kRingOpenInterrupted = INT_MIN;

// Called when a signal interrupts the wait for the ring's open: true ends the
// open (a handler raised), false lets it go on.
using RingOpenInterrupted = bool (*)(void* context);

// Opens `path` with `flags` and mode 0644 through IORING_OP_OPENAT on an
// 8-entry ring of the calling thread, set up at its first open and exited when
// the thread ends. Returns the descriptor, or -1 when the ring could not be
// used or the kernel's open failed (the caller then opens with open(2), whose
// errno is what gets reported). Blocks like open(2) would; the ring is never
// shared with another thread, nor used in a forked child. When a signal
// interrupts the wait and `interrupted(context)` says so, the ring's open is
// cancelled and waited for (a descriptor it made before the cancel reached it
// is closed) and kRingOpenInterrupted is returned.
int open_through_ring(const char* path, int flags, RingOpenInterrupted interrupted = nullptr,
                      void* context = nullptr);

// The ring opens a FIFO for reading without waiting for a writer, where
// open(2) waits: a first read would then see an end of file before any writer
// came. True when `fd`, opened through a ring with `flags`, is such a FIFO.
// `st` is filled (and `have_stat` set) when the descriptor was looked at, for
// the file's own setup. (Opens for writing carry O_CREAT, which the ring
// always carries out as a blocking open.)
bool ring_opened_fifo_read_end(int fd, int flags, DescriptorStat& st, bool& have_stat);

}  // namespace velorunda
