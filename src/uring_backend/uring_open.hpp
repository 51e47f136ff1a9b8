// Opening a path through an io_uring ring kept by the calling thread.
#pragma once

#include "backend/descriptor_kind.hpp"

namespace velorunda {

// Opens `path` with `flags` and mode 0644 through IORING_OP_OPENAT on an
// 8-entry ring of the calling thread, set up at its first open and exited when
// the thread ends. Returns the descriptor, or a negative value when the ring
// could not be used or the kernel's open failed (the caller then opens with
// open(2), whose errno is what gets reported). Blocks like open(2) would; the
// ring is never shared with another thread, nor used in a forked child.
int open_through_ring(const char* path, int flags);

// The ring opens a FIFO for reading without waiting for a writer, where
// open(2) waits: a first read would then see an end of file before any writer
// came. True when `fd`, opened through a ring with `flags`, is such a FIFO.
// `st` is filled (and `have_stat` set) when the descriptor was looked at, for
// the file's own setup. (Opens for writing carry O_CREAT, which the ring
// always carries out as a blocking open.)
bool ring_opened_fifo_read_end(int fd, int flags, DescriptorStat& st, bool& have_stat);

}  // namespace velorunda
