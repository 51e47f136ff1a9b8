// A finished operation on its way to its future, and a source of them that
// the loop's own thread reaps (a ring).
#pragma once

#include <cstdint>

namespace velorunda {

struct IORequest;

// A finished operation that is not a file request (a filesystem call, say):
// it completes its own future.
class LoopCompletion {
public:
    virtual ~LoopCompletion() = default;
    // Loop thread, GIL held: completes the future, then ends the operation.
    virtual void complete_on_loop() = 0;
    // GIL held: ends the operation without completing its future.
    virtual void drop() = 0;
};

struct FinishedOp {
    IORequest* request;
    int64_t count;                    // bytes moved (or 0) when err is 0
    int err;                          // positive errno: the operation failed
    LoopCompletion* other = nullptr;  // set instead of `request` for other operations
};

class CompletionSource {
public:
    virtual ~CompletionSource() = default;
    // Loop thread, GIL held: ends every operation that has completed (their
    // results are queued on their dispatchers). True when work is left that
    // only another drain moves on, with nothing in flight to signal it.
    virtual bool reap() = 0;
    // Loop thread: hands the kernel what was left for this drain (before the
    // drain clears its wake-up, so what completes inline does not wake it again).
    virtual void submit_deferred() {}
    // GIL held: no more work; what is in flight is cancelled and settled.
    virtual void stop_source() = 0;
};

// Loop thread, GIL held: completes the future of `op` and ends its request.
void deliver_finished(const FinishedOp& op);
// GIL held: ends the request of `op` without completing its future.
void drop_finished(const FinishedOp& op);

}  // namespace velorunda
