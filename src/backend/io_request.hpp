// The record of one submitted operation, from submission on a Python thread
// to its end on the thread that sees the outcome. Records are recycled through
// per-thread free lists (up to 64 per thread).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "backend/buffer_pool.hpp"
#include "bridge/loop_dispatcher.hpp"

namespace velorunda {

class IOBackendBase;

enum class ResultKind : uint8_t { Data = 0, Count = 1, None = 2 };
// Truncate: ftruncate to `offset`; Fallocate: fallocate(fallocate_mode, offset,
// length). Both always on a worker (see IOBackendBase::truncate and fallocate).
enum class IoOp : uint8_t { Read, Write, Fsync, Truncate, Fallocate };

struct IORequest {
    // First field: a completion that carries only the record's address finds its backend.
    IOBackendBase* backend = nullptr;
    std::shared_ptr<LoopDispatcher> dispatcher;
    PyObject* future = nullptr;
    Buffer* pooled = nullptr;
    void* block = nullptr;
    uint64_t length = 0;
    ResultKind kind = ResultKind::Data;
    PyObject* data_object = nullptr;
    Py_buffer view{};
    bool view_adopted = false;
    bool view_acquired = false;
    PyObject* bytes = nullptr;

    // Transfer state, set at submission (GIL held) and then used only by the
    // thread carrying out the transfer: the operation, the descriptor (kept
    // open until the request ends), the file offset of the first byte, the
    // storage address and the bytes moved so far.
    IoOp op = IoOp::Read;
    int fd = -1;
    int64_t offset = 0;
    char* buffer = nullptr;
    uint64_t done = 0;
    // Stream transfers only (see backend/stream_transfer.hpp): the start is
    // the file position when the transfer runs, and a read goes on to the end
    // of the stream, growing `block` as it goes.
    bool from_position = false;
    bool to_end = false;
    // A read through the position: if its future was cancelled when it ends,
    // the outcome goes to the file's orphan sink (see IOBackendBase).
    bool position_read = false;
    // A read of a regular file whose range [offset, offset + length) was taken
    // from the position when it was submitted (read and readinto).
    bool position_reserved = false;
    // A read, write or truncate of a regular file in its file's order
    // (WriteOrder), from submission until the thread that sees its end lets
    // the transfers after it go.
    bool ordered = false;
    // The system calls in a row that moved nothing of a write (see
    // transfer_step.hpp), and whether the write is carried whole: its rest is
    // written by the request itself wherever it runs, and it either moves
    // every byte or fails, before the transfers after it over its bytes go.
    uint8_t nothing_moved = 0;
    bool whole = false;
    // A truncate or fallocate, or a write that moved the end: the size the
    // file tracked before it and the change of the tracked size it made (see
    // IOBackendBase::size_change_ended and write_failed); a fallocate's mode.
    int64_t size_before = 0;
    uint64_t size_change = 0;
    int32_t fallocate_mode = 0;
    // A read sent straight to the kernel's workers (IOSQE_ASYNC) rather than
    // copied on the submitting thread (see LoopDispatcher::take_inline_bytes).
    bool off_loop = false;

    // Storage the system call reads into or writes from, in the fixed order:
    // a held view, the bytes object, the pooled buffer, the allocated block.
    char* storage() const;
};

// Largest byte count Linux moves in one read or write.
inline constexpr uint64_t kMaxTransferChunk = 0x7ffff000ULL;

// Per-thread recycling of request records.
IORequest* take_request_record();
void recycle_request_record(IORequest* request);
// Records kept by the calling thread (for tests of the recycling).
std::size_t kept_request_records();

}  // namespace velorunda
