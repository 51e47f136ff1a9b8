/*
 * Asks the kernel, through liburing's probe, which opcodes a ring accepts, and sets one bit per
 * supported opcode.
 */
#include "uring_backend/uring_opcode_probe.hpp"

namespace velorunda {

OpcodeSet probe_ring_opcodes(io_uring* ring) {
    OpcodeSet supported;
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (!probe) return supported;
    // Bounded by 256 as well as last_op, so a kernel reporting later opcodes never indexes past
    // the bitset.
    for (int op = 0; op < 256 && op <= probe->last_op; ++op) {
        if (io_uring_opcode_supported(probe, op)) supported.set(size_t(op));
    }
    io_uring_free_probe(probe);
    return supported;
}

}  // namespace velorunda
