// Transfers of files that are served by workers whatever the backend
// (streams, and files on FUSE or network filesystems: see
// backend/descriptor_kind.hpp).
#pragma once

#include "backend/io_request.hpp"

namespace velorunda {

// Hands a prepared request (counted, descriptor set) to the worker pool,
// starting the pool if needed. A stream's requests go through its gate: they
// run in the order they were submitted, one at a time, each starting where
// the one before it ended.
void submit_to_workers(IORequest* request);

// Starts the worker pool (as many workers as configured) unless it runs: 0,
// or the errno of why no worker could be started. Called where an operation
// that needs the workers is issued, before anything of it is handed out, so
// that submit_to_workers finds them there.
int start_workers() noexcept;

}  // namespace velorunda
