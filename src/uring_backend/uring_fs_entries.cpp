/*
 * Maps filesystem call kinds to io_uring opcodes, fills a submission entry from an FsCall, and
 * splits a completion's signed result into an errno or a value. Kinds whose fs_opcode is -1 get
 * only a no-op entry.
 */
#include "uring_backend/uring_fs_entries.hpp"

namespace velorunda {

int fs_opcode(FsKind kind) {
    switch (kind) {
        case FsKind::Open:
            return IORING_OP_OPENAT;
        case FsKind::Statx:
            return IORING_OP_STATX;
        case FsKind::Rename:
            return IORING_OP_RENAMEAT;
        case FsKind::Unlink:
            return IORING_OP_UNLINKAT;
        case FsKind::Mkdir:
            return IORING_OP_MKDIRAT;
        case FsKind::Link:
            return IORING_OP_LINKAT;
        case FsKind::Symlink:
            return IORING_OP_SYMLINKAT;
        case FsKind::Fallocate:
            return IORING_OP_FALLOCATE;
        case FsKind::Fadvise:
            return IORING_OP_FADVISE;
        case FsKind::Readlink:
        case FsKind::Listdir:
        case FsKind::Access:
        case FsKind::Makedirs:  // several calls, each after the one before: one worker runs them all
            return -1;
    }
    // Reached only for a value outside the enumerators, which falls back to -1 like the multi-call
    // kinds.
    return -1;
}

void prepare_fs_entry(io_uring_sqe* sqe, const FsCall& c, FsOutcome& out) {
    switch (c.kind) {
        case FsKind::Open:
            io_uring_prep_openat(sqe, c.dirfd, c.path.c_str(), c.flags, mode_t(c.mode));
            break;
        case FsKind::Statx:
            // c.flags is passed as the statx lookup flags, and only the STATX_BASIC_STATS fields
            // are asked for.
            io_uring_prep_statx(sqe, c.dirfd, c.path.c_str(), c.flags, STATX_BASIC_STATS, &out.stx);
            break;
        case FsKind::Rename:
            io_uring_prep_renameat(sqe, c.dirfd, c.path.c_str(), c.dirfd2, c.path2.c_str(), 0);
            break;
        case FsKind::Unlink:
            io_uring_prep_unlinkat(sqe, c.dirfd, c.path.c_str(), c.flags);
            break;
        case FsKind::Mkdir:
            io_uring_prep_mkdirat(sqe, c.dirfd, c.path.c_str(), mode_t(c.mode));
            break;
        case FsKind::Link:
            io_uring_prep_linkat(sqe, c.dirfd, c.path.c_str(), c.dirfd2, c.path2.c_str(), c.flags);
            break;
        case FsKind::Symlink:
            // symlinkat takes no source directory: c.path is the link's target text, and dirfd2
            // with path2 name the new link.
            io_uring_prep_symlinkat(sqe, c.path.c_str(), c.dirfd2, c.path2.c_str());
            break;
        case FsKind::Fallocate:
            // Fallocate and fadvise reuse dirfd as the open file's descriptor, and mode as the
            // fallocate mode or the advice.
            io_uring_prep_fallocate(sqe, c.dirfd, int(c.mode), off_t(c.offset), off_t(c.length));
            break;
        case FsKind::Fadvise:
            io_uring_prep_fadvise(sqe, c.dirfd, uint64_t(c.offset), off_t(c.length), int(c.mode));
            break;
        case FsKind::Readlink:
        case FsKind::Listdir:
        case FsKind::Access:
        case FsKind::Makedirs:
            io_uring_prep_nop(sqe);  // never chosen for the ring (fs_opcode gives -1)
            break;
    }
}

void take_fs_result(int32_t res, FsOutcome& out) {
    if (res < 0) {
        // Ring results are negative errnos: res -2 gives err 2 and res 0, while a nonnegative res
        // such as a new descriptor 7 gives err 0 and res 7.
        out.err = -res;
        out.res = 0;
    } else {
        out.err = 0;
        out.res = res;
    }
}

}  // namespace velorunda
