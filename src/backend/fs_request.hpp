// A filesystem call submitted from the event loop's thread and completed as an
// asyncio future of that loop: on the loop's ring when the ring's kernel
// supports the call's opcode, on a pool worker otherwise (the caller cannot
// tell which).
//
// Ownership: start_fs_request() takes the request. From then on it belongs to
// whoever carries the call out (the ring or a pool task), which queues it on
// the loop's completion channel when the call has ended (no GIL needed); the
// loop's thread then completes the future and deletes it (or the channel
// drops it, when the loop has gone). Its Python references (the future, the
// file names) are touched only with the GIL held: when it is started and when
// its result is delivered or dropped.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <string>

#include "backend/fs_call.hpp"
#include "bridge/finished_op.hpp"
#include "bridge/loop_dispatcher.hpp"
#include "uring_backend/ring_op.hpp"

namespace velorunda {

// How a successful call becomes a Python value.
enum class FsResult : uint8_t {
    None,   // None
    Stat,   // os.stat_result from the statx fields
    Bool,   // access: True when the call succeeded (a failure is False, not an error)
    Text,   // readlink: bytes, or str when `as_str`
    Names,  // listdir: list of bytes, or of str when `as_str`
};

class FsRequest : public RingOp, public LoopCompletion {
public:
    FsRequest(const FsCall& call, FsResult result, bool as_str);
    ~FsRequest() override;
    FsRequest(const FsRequest&) = delete;
    FsRequest& operator=(const FsRequest&) = delete;

    // GIL held. The names an OSError reports (new references taken; null for none).
    void set_filenames(PyObject* filename, PyObject* filename2);

    // RingOp.
    uint8_t opcode() const override;
    void prepare(io_uring_sqe* sqe) override;
    void on_result(int32_t res) override;
    bool run_elsewhere() override;

    // Runs the call with blocking system calls (on a pool worker), then delivers.
    void run_blocking();
    // Hands run_blocking to a pool worker; when no worker can be started, the
    // call ends at once with the errno (delivered as any outcome).
    void run_on_worker();

    // LoopCompletion.
    void complete_on_loop() override;
    void drop() override;

    const FsCall& call() const { return call_; }

protected:
    // Runs `finish_work` on a pool worker (a ring result that needs a blocking
    // step before it is final), then delivers. Any thread, no GIL needed.
    // Returns 0, or the errno of why no worker could be started: nothing was
    // then handed over and the caller still ends the request.
    int finish_on_worker(std::function<void(FsOutcome&)> finish_work);

    // GIL held, on delivery. The value of a successful call, or null with a
    // Python error pending.
    virtual PyObject* build_success();
    // GIL held, on delivery. The exception for errno `err`, or null with a
    // Python error pending. By default the os module's: OSError(err,
    // strerror(err), filename[, None, filename2]).
    virtual PyObject* build_failure(int err);
    // The loop the request delivers to (a new reference, or null; on delivery,
    // the running one).
    PyObject* loop() const { return dispatcher_ ? dispatcher_->loop() : nullptr; }

    FsCall call_;
    FsOutcome out_;
    FsResult result_;
    bool as_str_;
    PyObject* filename_ = nullptr;
    PyObject* filename2_ = nullptr;

private:
    friend PyObject* start_fs_request(std::unique_ptr<FsRequest> request);
    // Any thread, no GIL needed: queues the outcome on the loop's channel.
    void finished();

    PyObject* future_ = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher_;
};

// GIL held, on the event loop's thread. Submits `request` and returns a new
// future of the running loop, or null with a Python error pending (no running
// loop: RuntimeError).
PyObject* start_fs_request(std::unique_ptr<FsRequest> request);

// GIL held: forgets the loop whose dispatcher and ring were looked up last
// (cleanup).
void forget_fs_loop();

}  // namespace velorunda
