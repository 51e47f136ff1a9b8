// Whether the kernel lets this process set up an io_uring ring.
#pragma once

namespace velorunda {

// Sets up an 8-entry ring with no flags and tears it down. Never raises.
bool probe_io_uring();

}  // namespace velorunda
