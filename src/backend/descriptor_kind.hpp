// What kind of descriptor a file is served through, decided once at open.
//
// Regular files on local filesystems are served by byte range: reads and
// writes reserve their ranges at submission and run concurrently, on the ring
// where there is one. Everything else is not:
//  - streams (pipes, FIFOs, sockets, character and block devices, event and
//    epoll descriptors, and pseudo files whose size the kernel reports as 0,
//    as in /proc and /sys) are read until the kernel says end of file, in
//    order, one operation at a time, on workers;
//  - regular files on FUSE and network filesystems are served by workers, so
//    the loop never waits for such a file inside a ring submission (the
//    kernel first tries a transfer inline).
#pragma once

#include <cstdint>

namespace velorunda {

// What an open looks at: the descriptor's type and size, and the unique id
// of the mount it is on (0 where the kernel gives none).
struct DescriptorStat {
    unsigned mode = 0;
    int64_t size = 0;
    uint64_t mount_id = 0;
};

// statx of `fd`. False, with errno set, when it failed.
bool stat_descriptor(int fd, DescriptorStat& st);

struct DescriptorKind {
    // Served as a stream (see above).
    bool stream = false;
    // pread and pwrite work on it (false for pipes, sockets and the like,
    // whose transfers take no offset).
    bool positional = true;
    // Transfers go to workers even on the io_uring backend.
    bool workers_only = false;
};

// Looks at `fd`, whose statx the caller took: for a regular file, the type of
// its filesystem (fstatfs, once per mount); for the rest, a zero-length pread.
DescriptorKind classify_descriptor(int fd, const DescriptorStat& st);

// Fork: the forking thread holds the lock of the filesystem types kept per
// mount across fork() (its holders never wait while holding it), so a child
// finds it free.
void filesystem_types_before_fork();
void filesystem_types_after_fork();  // in the parent and in the child

}  // namespace velorunda
