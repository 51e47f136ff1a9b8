// Ring entries for filesystem calls not bound to an open file.
#pragma once

#include <liburing.h>

#include <cstdint>

#include "backend/fs_call.hpp"

namespace velorunda {

// The IORING_OP_* opcode serving `kind`, or -1 when no ring opcode does
// (listing a directory, reading a link, access checks).
int fs_opcode(FsKind kind);

// Fills `sqe` for `call`; the kernel reads `call`'s strings and writes `out.stx`
// until the entry completes, so both must stay in place until then.
void prepare_fs_entry(io_uring_sqe* sqe, const FsCall& call, FsOutcome& out);

// Stores the kernel's result `res` (cqe->res) in `out`.
void take_fs_result(int32_t res, FsOutcome& out);

}  // namespace velorunda
