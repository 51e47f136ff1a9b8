// An entry on a loop's ring that is not a file transfer: a filesystem call
// (open, stat, rename, ...) that prepares its own entry and takes its result.
//
// Ownership: the ring does not own the operation. Between prepare() and
// on_result() the kernel may read the memory it points at (paths, the statx
// buffer), so the operation lives at least until on_result(), which the ring
// calls exactly once for every entry it accepted, also when it is stopped
// (cancelled entries report -ECANCELED).
#pragma once

#include <liburing.h>

#include <cstdint>

namespace velorunda {

class RingOp {
public:
    virtual ~RingOp() = default;
    // The IORING_OP_* opcode of the entry (checked against the ring's probe).
    virtual uint8_t opcode() const = 0;
    // Fills the entry (user data excepted). Runs under the ring's submission lock.
    virtual void prepare(io_uring_sqe* sqe) = 0;
    // The kernel's result (cqe->res). Runs on the thread reaping the ring,
    // without the GIL and without any ring lock.
    virtual void on_result(int32_t res) = 0;
    // The kernel cancelled the entry while its ring goes on (it could not start
    // a worker for it): true when the operation has been handed to another
    // runner, which ends it; otherwise on_result() follows with -ECANCELED.
    // Runs where on_result() does.
    virtual bool run_elsewhere() { return false; }
};

// User data of a RingOp entry: its address with this bit set (addresses are
// aligned; 0 and 1 are the ring's own tags).
inline constexpr uint64_t kRingOpBit = 2;

inline uint64_t ring_op_tag(RingOp* op) { return reinterpret_cast<uint64_t>(op) | kRingOpBit; }
inline bool is_ring_op_tag(uint64_t data) { return data > 1 && (data & kRingOpBit) != 0; }
inline RingOp* ring_op_from_tag(uint64_t data) { return reinterpret_cast<RingOp*>(data & ~kRingOpBit); }

}  // namespace velorunda
