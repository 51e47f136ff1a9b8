// Which request kinds a ring's kernel accepts (IORING_REGISTER_PROBE), asked
// once per ring.
#pragma once

#include <liburing.h>

#include <bitset>

namespace velorunda {

using OpcodeSet = std::bitset<256>;

// The opcodes `ring` supports; empty when the kernel cannot be asked.
OpcodeSet probe_ring_opcodes(io_uring* ring);

}  // namespace velorunda
