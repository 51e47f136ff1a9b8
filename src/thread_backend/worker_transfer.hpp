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

}  // namespace velorunda
