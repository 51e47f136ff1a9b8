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

namespace velorunda {

struct DescriptorKind {
    // Served as a stream (see above).
    bool stream = false;
    // pread and pwrite work on it (false for pipes, sockets and the like,
    // whose transfers take no offset).
    bool positional = true;
    // Transfers go to workers even on the io_uring backend.
    bool workers_only = false;
};

// Looks at `fd` (fstat, and fstatfs or a zero-length pread where needed).
// `st_mode` and `st_size` come from the caller's fstat.
DescriptorKind classify_descriptor(int fd, unsigned st_mode, long long st_size);

}  // namespace velorunda
