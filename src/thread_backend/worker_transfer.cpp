#include "thread_backend/worker_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "backend/fork_generation.hpp"
#include "backend/io_backend_base.hpp"
#include "backend/transfer_step.hpp"
#include "config/runtime_config.hpp"
#include "pool/global_thread_pool.hpp"
#include "thread_backend/thread_backend.hpp"

namespace velorunda {
namespace {

struct Outcome {
    int64_t count = 0;  // bytes moved, when err is 0
    int err = 0;
};

// One system call, retried when interrupted. A stream transfer through the
// position of a descriptor that takes no offset uses plain read and write;
// every other one names its offset (and fails with ESPIPE where the
// descriptor takes none, as pread and pwrite do).
ssize_t move_once(const IORequest* r, bool plain, char* at, uint64_t length, int64_t offset) {
    const uint64_t chunk = std::min(length, kMaxTransferChunk);
    for (;;) {
        ssize_t moved = 0;
        if (r->op == IoOp::Write)
            moved = plain ? ::write(r->fd, at, chunk) : ::pwrite(r->fd, at, chunk, off_t(offset));
        else
            moved = plain ? ::read(r->fd, at, chunk) : ::pread(r->fd, at, chunk, off_t(offset));
        if (moved >= 0 || errno != EINTR) return moved;
    }
}

// Reads until the stream says end of file, growing the request's block.
Outcome read_to_end(IORequest* r, bool plain, int64_t start) {
    uint64_t done = 0;
    for (;;) {
        if (done == r->length) {
            const uint64_t grown = r->length * 2;
            void* block = std::realloc(r->block, grown);
            if (!block) return {0, ENOMEM};
            r->block = block;
            r->buffer = static_cast<char*>(block);
            r->length = grown;
        }
        const ssize_t moved = move_once(r, plain, r->buffer + done, r->length - done, start + int64_t(done));
        if (moved < 0) return {0, errno};  // never a short result for an error
        if (moved == 0) return {int64_t(done), 0};
        done += uint64_t(moved);
    }
}

// fallocate(2) of a fallocate request: 0 or the errno.
int allocate(const IORequest* r) {
    int ret = 0;
    do {
        ret = ::fallocate(r->fd, r->fallocate_mode, off_t(r->offset), off_t(int64_t(r->length)));
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : errno;
}

Outcome run_stream(IORequest* r) {
    IOBackendBase* backend = r->backend;
    if (r->op == IoOp::Fsync) return {0, ::fsync(r->fd) == 0 ? 0 : errno};
    if (r->op == IoOp::Fallocate) return {0, allocate(r)};
    const bool through_position = r->from_position;
    const bool plain = through_position && !backend->positional();
    const int64_t start = through_position ? (plain ? 0 : backend->stream_position()) : r->offset;
    Outcome outcome;
    if (r->op == IoOp::Read && r->to_end) {
        outcome = read_to_end(r, plain, start);
    } else if (r->op == IoOp::Read) {
        // One read, as a stream gives what it has.
        const ssize_t moved = move_once(r, plain, r->buffer, r->length, start);
        outcome = moved < 0 ? Outcome{0, errno} : Outcome{moved, 0};
    } else {
        uint64_t done = 0;
        uint8_t nothing_moved = 0;
        TransferStep step = TransferStep::GoOn;
        while (step == TransferStep::GoOn) {
            const ssize_t moved =
                move_once(r, plain, r->buffer + done, r->length - done, start + int64_t(done));
            if (moved < 0) return {0, errno};
            step = after_move(uint64_t(moved), true, r->whole, r->length, done, nothing_moved);
        }
        outcome = step == TransferStep::NoSpace ? Outcome{0, ENOSPC} : Outcome{int64_t(done), 0};
    }
    if (through_position && !plain && outcome.err == 0) backend->advance_stream_position(outcome.count);
    return outcome;
}

// Runs `r` and then whatever its gate hands out next, on this worker.
void run_stream_chain(IORequest* r) {
    while (r) {
        IOBackendBase* backend = r->backend;
        const Outcome outcome = run_stream(r);
        // Asked while `r` still holds the backend: ending it may let the backend go.
        std::optional<IORequest*> next = backend->stream_gate().next();
        finish_request(r, outcome.count, outcome.err);
        r = next.value_or(nullptr);
    }
}

void run_fsync(IORequest* r) { finish_request(r, 0, ::fsync(r->fd) == 0 ? 0 : errno); }

void run_truncate(IORequest* r) {
    int ret = 0;
    do {
        ret = ::ftruncate(r->fd, off_t(r->offset));
    } while (ret != 0 && errno == EINTR);
    finish_request(r, 0, ret == 0 ? 0 : errno);
}

void run_fallocate(IORequest* r) { finish_request(r, 0, allocate(r)); }

}  // namespace

int start_workers() noexcept {
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    if (pool.started() != 0) return 0;
    return pool.try_ensure_started(compute_worker_count(config_get(&RuntimeConfig::io_worker_count),
                                                        std::thread::hardware_concurrency()));
}

void submit_to_workers(IORequest* r) {
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    if (pool.started() == 0)
        pool.ensure_started(compute_worker_count(config_get(&RuntimeConfig::io_worker_count),
                                                 std::thread::hardware_concurrency()));
    if (r->backend->is_stream()) {
        if (r->backend->stream_gate().enter(r, fork_generation())) pool.submit([r] { run_stream_chain(r); });
    } else if (r->op == IoOp::Fsync) {
        pool.submit([r] { run_fsync(r); });
    } else if (r->op == IoOp::Truncate) {
        pool.submit([r] { run_truncate(r); });
    } else if (r->op == IoOp::Fallocate) {
        pool.submit([r] { run_fallocate(r); });
    } else {
        pool.submit([r] { run_blocking_transfer(r); });
    }
}

}  // namespace velorunda
