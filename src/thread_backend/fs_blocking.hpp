// Filesystem calls carried out with blocking system calls (on a pool worker).
#pragma once

#include "backend/fs_call.hpp"

namespace velorunda {

// Runs `call` to its end and fills `out` (retrying interrupted calls). Touches
// no Python object; runs without the GIL.
void run_fs_blocking(const FsCall& call, FsOutcome& out);

}  // namespace velorunda
