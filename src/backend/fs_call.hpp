// A filesystem call not bound to an open file (open, stat, rename, ...): what
// the system call needs and what it gave back, as plain data. Both ways of
// carrying it out fill the same outcome: a blocking call on a pool worker
// (thread_backend/fs_blocking) or an entry on the loop's ring
// (uring_backend/uring_fs_entries).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velorunda {

enum class FsKind : uint8_t {
    Open,       // openat(dirfd, path, flags, mode) -> descriptor
    Statx,      // statx(dirfd, path, flags, STATX_BASIC_STATS)
    Rename,     // renameat(dirfd, path, dirfd2, path2)
    Unlink,     // unlinkat(dirfd, path, flags)  (AT_REMOVEDIR: rmdir)
    Mkdir,      // mkdirat(dirfd, path, mode)
    Link,       // linkat(dirfd, path, dirfd2, path2, flags)
    Symlink,    // symlinkat(path, dirfd2, path2)
    Readlink,   // readlinkat(dirfd, path) -> text
    Listdir,    // entries of the directory at path (or of descriptor dirfd when path is empty)
    Access,     // faccessat(dirfd, path, mode, flags) -> 0 or errno
    Fallocate,  // fallocate(dirfd as the file, mode, offset, length)
    Fadvise,    // posix_fadvise(dirfd as the file, offset, length, mode)
    Makedirs,   // a directory and the missing ones above it, as os.makedirs (see `levels`)
};

struct FsCall {
    FsKind kind = FsKind::Statx;
    int dirfd = AT_FDCWD;
    int dirfd2 = AT_FDCWD;
    std::string path;
    std::string path2;
    int flags = 0;
    uint32_t mode = 0;
    int64_t offset = 0;
    int64_t length = 0;
    // Never on the ring (an argument the ring entry cannot carry).
    bool worker_only = false;
    // Makedirs: the directory (levels[0], made with `mode`) and the ones above
    // it that may be missing, each the parent of the one before (made with
    // 0777); `dot[i]`: the last component of levels[i] is "." (it is there
    // once levels[i + 1] is). `flags` is 1 for exist_ok. On failure, `res` is
    // the level whose error is reported.
    std::vector<std::string> levels;
    std::vector<bool> dot;
};

struct FsOutcome {
    int32_t res = 0;  // the call's result (a descriptor for Open), when err == 0
    int err = 0;      // positive errno: the call failed
    struct statx stx{};
    std::string text;                // Readlink
    std::vector<std::string> names;  // Listdir
};

}  // namespace velorunda
