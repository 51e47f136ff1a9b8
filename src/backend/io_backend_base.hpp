// Per-file backend: the state both backends share, the Python-visible file
// operations (identical for both except where a transfer or a flush is carried
// out), and the life of a request.
//
// Ownership and lifetime: the backend is reference counted. The AsyncFile owns
// one reference; every request in flight owns one. A file destroyed while
// operations are still running (a close that timed out) therefore keeps its
// backend, and the descriptor those operations use, until the last of them
// has ended; the owned descriptor is closed then.
//
// Threads and locks: the file operations run on Python threads holding the
// GIL, which also guards the binding fields (loop, create_future_method,
// dispatcher, loop_bound). `position_mutex` guards position and file_size and
// is never held across a system call or a Python call other than an immediate
// completion. `bind_mutex` serialises binding and is waited for with the GIL
// released. Completions run on worker or ring threads: they lower pending_ops
// and signal before taking the GIL.
#pragma once

#include <Python.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "backend/descriptor_kind.hpp"
#include "backend/fork_generation.hpp"
#include "backend/io_request.hpp"
#include "backend/stream_gate.hpp"
#include "backend/write_order.hpp"
#include "bridge/finished_op.hpp"
#include "bridge/loop_dispatcher.hpp"

namespace velorunda {

class RangeList;

// One-entry cache of the last loop a backend kind bound to (GIL held to use).
struct BindingCache {
    std::mutex mutex;
    PyObject* last_loop = nullptr;           // identity only
    PyObject* last_create_future = nullptr;  // strong; keeps last_loop alive
    std::shared_ptr<LoopDispatcher> last_dispatcher;
};

BindingCache& thread_binding_cache();
BindingCache& uring_binding_cache();
// GIL held: empties both caches (cleanup).
void clear_binding_caches();

// Any thread, no GIL needed: the operation of `request` has ended with
// (count, err); its result goes to the loop (the fallback path may take the
// GIL once to schedule a flush). The batch form wakes each loop once.
void finish_request(IORequest* request, int64_t count, int err);
void finish_requests(std::vector<FinishedOp>& batch);
// Loop thread, GIL held, with the loop's drain of this iteration scheduled
// (LoopDispatcher::drain_scheduled_here): the operation ended on this thread
// with `count` bytes; the drain completes it, no wake-up needed.
void finish_request_here(IORequest* request, int64_t count);

class IOBackendBase {
public:
    virtual ~IOBackendBase();
    IOBackendBase(const IOBackendBase&) = delete;
    IOBackendBase& operator=(const IOBackendBase&) = delete;

    // File operations. Each returns a new reference (a future as a rule), or
    // null with a Python error pending.
    virtual PyObject* read(int64_t size);
    virtual PyObject* read_at(int64_t offset, int64_t size);
    virtual PyObject* write(Py_buffer* view, int64_t offset);
    virtual PyObject* seek(int64_t offset, int whence);
    virtual PyObject* flush() = 0;
    virtual PyObject* close();
    virtual PyObject* tell();
    virtual PyObject* truncate(int64_t size);
    // fallocate(2) with `mode` over [offset, offset + length), in the file's
    // order as a truncate is; the size it leaves is taken at once.
    PyObject* fallocate(int mode, int64_t offset, int64_t length);
    virtual PyObject* readinto(PyObject* target);
    // The caller's own number for a lent descriptor, whatever state the file is in.
    virtual int fileno() const { return lent_fd_ != -1 ? lent_fd_ : fd_.load(std::memory_order_acquire); }
    // Waits up to close_timeout_ms for the operations in flight, unless `wait`
    // is false (the caller has waited for them already): those still running
    // then keep the descriptor until the last of them ends. Returns the errno
    // of a close(2) of the file's own descriptor that failed here (a
    // filesystem that reports a lost write there, as NFS and FUSE may), else
    // 0: also for a descriptor lent by the caller, whose own close reports it,
    // and for one closed later, behind operations still running.
    virtual int close_impl(bool wait = true);

    // Request life (shared by both backends). The end of an operation on the
    // thread that saw it (no GIL needed; lets a waiting close go on); the
    // result then travels through the loop's dispatcher (finish_request).
    void operation_finished();
    // Loop thread, GIL held: completes the request's future and ends it.
    static void deliver(const FinishedOp& op);
    IORequest* make_pooled_request(uint64_t length, PyObject* future, ResultKind kind);
    // A request that moves no bytes (flush, truncate, fallocate) for `future`;
    // when it cannot be made, the future is dropped and the exception goes on.
    IORequest* make_bare_request(PyObject* future);
    IORequest* make_readinto_request(PyObject* object, Py_buffer* view, uint64_t length, PyObject* future);
    IORequest* make_read_request(uint64_t length, PyObject* future);
    // A read of a stream to its end, into a block the worker grows.
    IORequest* make_stream_read_request(PyObject* future);
    IORequest* make_write_request(Py_buffer* view, PyObject* future);

    // The AsyncFile lets go of the backend: close it without waiting for the
    // operations in flight (they keep the descriptor until the last ends), then
    // drop the owner's reference (GIL held).
    void release_owner();

    // A read through the position whose future was cancelled while it was in
    // flight still moved the position past its bytes. When it ends, its outcome
    // is handed to `sink(future, outcome, failed)` (GIL held, loop thread), so
    // that its owner can keep the bytes; without a sink they are dropped.
    // GIL held; `sink` may be None.
    void set_orphan_sink(PyObject* sink);
    // Writes issued from now on are carried whole (see IORequest::whole): they
    // move every byte or fail. GIL held.
    void set_whole_writes(bool whole) { whole_writes_ = whole; }

    // Descriptors that are not served by byte range (see descriptor_kind.hpp):
    // their transfers run on workers, in order, one at a time.
    bool is_stream() const { return kind_.stream; }
    // What the descriptor was when the file was set up.
    bool is_directory() const { return is_directory_; }
    bool positional() const { return kind_.positional; }
    StreamGate<IORequest*>& stream_gate() { return stream_gate_; }

    // Writes over the same bytes take place in the order issued (see
    // write_order.hpp). Any thread, no GIL needed, while `request` still holds
    // its backend: the write has ended; appends to `ready` the writes of its
    // file whose turn has come, for the caller to carry on. Nothing for a
    // request not in an order.
    static void leave_write_order(IORequest* request, std::vector<IORequest*>& ready);
    // As leave_write_order, then hands the ready writes over as a submission
    // would (a stopped ring fails them, and so on down the order).
    static void write_ended(IORequest* request);
    // A stream transfer through the position starts where the last one ended.
    int64_t stream_position();
    void advance_stream_position(int64_t count);
    // A read through the position that took [.., reserved_end) ended at
    // read_end: the position follows it back, unless it moved on since.
    void give_back_position(int64_t reserved_end, int64_t read_end);

    // Asks the kernel for the file's size: a read that reaches the tracked end
    // (another process may have made the file longer), or a fallocate. Grows
    // the tracked size, or sets it exactly when `exact` (nothing written through
    // this file may be in flight then).
    void refresh_file_size(bool exact = false);
    // GIL held, on the thread running `loop` (borrowed): binds a file made for
    // that loop now, so its first operation need not look the loop up.
    void bind_to_running(PyObject* loop);
    // A truncate or fallocate has ended: run, failed (`err`), or never run.
    // One that failed gives back the size it set, unless the tracked size
    // changed again since (a later write's end, a later truncate: they stand).
    void size_change_ended(const IORequest* request, int err);
    // GIL held, as a failed write is delivered. A write that moved the
    // tracked end and failed (the disk full, the file size limit, an I/O
    // error), also after some of its bytes went through, leaves the end where
    // the kernel has it, not where the whole write would have put it: a seek
    // to the end, a read to the end and a write there start at the file's
    // real end, with no gap the program never wrote. A later write's end or
    // a truncate issued since stands while it is in flight.
    void write_failed(const IORequest* request);
    // For finalizers (a text file dropped with text it has not written yet):
    // writes through the position now, with blocking calls on the calling
    // thread and no event loop. The caller has released the GIL and keeps
    // `data` alive. Returns the bytes written or -errno.
    int64_t write_now(const char* data, uint64_t length);

    bool is_open() const { return is_open_.load(std::memory_order_acquire); }
    bool loop_bound() const { return loop_bound_.load(std::memory_order_acquire); }
    PyObject* bound_loop() const { return loop_; }
    int64_t pending_ops() const { return pending_ops_.load(std::memory_order_acquire); }

protected:
    // Batched reads (backend/range_reads.cpp) make and submit requests as read_at does.
    friend PyObject* read_ranges(IOBackendBase& backend, RangeList& ranges);

    IOBackendBase(int fd, bool owns_fd);

    // Copies buffer_size, buffer_pool_max and close_timeout_ms from the configuration.
    void read_config();
    // Takes the file size (and the position in append mode) from fstat, and
    // tells what kind of descriptor this is.
    // `known`: the descriptor's fstat when the caller has just taken it.
    void init_size_and_position(const DescriptorStat* known = nullptr);
    // A write of a regular file takes its range: at `offset`, or (offset < 0)
    // at the position, or the end in append mode, moving the position past it.
    // The tracked size grows to its end. Returns where it starts; `changed`
    // (if given) is where the bytes it changes start: the tracked end, when
    // it starts past it (the gap reads as zeros once it has taken place).
    // When the write moved the tracked end, `request` (if given) notes the
    // end before it and that change (see write_failed).
    int64_t take_write_range(int64_t offset, uint64_t length, int64_t* changed = nullptr,
                             IORequest* request = nullptr);
    // Whether a write, truncate or fallocate issued on this file is still in
    // its file's order (not ended). Any thread.
    bool writes_in_flight() { return write_order_.has_writes(fork_generation()); }

    // Waits (GIL held by the caller, released here) up to `timeout_ns` for
    // operations in flight to end. A backend whose completions are reaped by
    // the loop's own thread reaps them here.
    virtual void wait_in_flight(int64_t timeout_ns);

    // Carries out a prepared transfer (request->op, fd, offset, buffer, length):
    // the pool runs it or the ring takes it. The request is already counted.
    virtual void submit_transfer(IORequest* request) = 0;
    // Several prepared transfers handed over together (one ring submission).
    virtual void submit_transfers(IORequest* const* requests, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) submit_transfer(requests[i]);
    }
    // Binding hooks: which cache, resources to attach under bind_mutex (may
    // throw std::runtime_error to leave the backend unbound, std::system_error
    // to report why), work after it.
    virtual BindingCache& binding_cache() = 0;
    virtual void attach_loop_resources(PyObject* loop, const std::shared_ptr<LoopDispatcher>& dispatcher) {
        (void)loop;
        (void)dispatcher;
    }
    virtual void after_bind() {}
    // True when resources attached at binding can no longer serve (stopped ring).
    virtual bool binding_resources_stale() const { return false; }
    // Released at the end of close_impl, before the descriptor (ring share).
    virtual void release_close_resources() {}
    // GIL held: drop what attach_loop_resources took (rebinding, destruction).
    virtual void detach_loop_resources() {}

    // Binds to the running loop on first use, and again when the bound loop
    // has been closed or cleanup released its dispatcher. Returns 0 when
    // bound, kNoRunningLoop without a running loop, or the errno of a resource
    // the binding could not get (EMFILE for the loop's ring at the limit).
    static constexpr int kNoRunningLoop = -1;
    int bind_loop();
    // The future (or the raised exception) of an operation whose binding failed.
    PyObject* binding_failed(int err);
    // Start of every operation: binding (with its failure rule) and the new
    // future. Returns the object to hand back; `proceed` tells whether it is a
    // fresh future the operation goes on with.
    PyObject* start_operation(bool& proceed);
    // Counts a request and hands it over (a write over bytes an earlier read
    // or write still covers, or a read over bytes an earlier write still
    // covers, waits for it in the file's order). `order_from`: where the bytes
    // a write changes start, when before `offset` (see take_write_range).
    void submit(IORequest* request, IoOp op, int64_t offset, uint64_t length, int64_t order_from = -1);
    // Hands a counted, prepared request to the workers or to the backend.
    void hand_over(IORequest* request);

    int open_fd() const { return fd_.load(std::memory_order_acquire); }
    void set_fd(int fd) { fd_.store(fd, std::memory_order_release); }
    void mark_open() { is_open_.store(true, std::memory_order_release); }

    // Lifetime: see the class comment.
    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release_ref();
    // GIL held: counts an operation in flight (see forget_parent_operations).
    void count_operation() {
        forget_parent_operations();
        pending_ops_.fetch_add(1, std::memory_order_relaxed);
    }
    // GIL held. In a forked child, the operations its parent had in flight on
    // this file were counted there and never end here: the file's first count,
    // or its close, in a new process forgets them, so that a close in the child
    // neither waits for them nor leaves the descriptor open behind them.
    void forget_parent_operations();

    std::shared_ptr<LoopDispatcher> dispatcher_;
    std::atomic<int64_t> pending_ops_{0};
    // Signalled by a finishing operation only while a close waits
    // (`close_waiters_`): an operation's end costs no system call otherwise.
    // The waiter counts itself before it looks at `pending_ops_`, and a
    // finisher counts its operation off before it looks at the waiters (both
    // sequentially consistent), so one of them always sees the other.
    std::counting_semaphore<> completion_signal_{0};
    std::atomic<int32_t> close_waiters_{0};
    uint64_t buffer_size_ = 65536;
    uint64_t buffer_pool_max_ = 512;
    uint32_t close_timeout_ms_ = 4000;
    bool owns_fd_ = false;
    // The descriptor the caller lent (not closed by us); -1 when the file opened its own.
    int lent_fd_ = -1;
    std::atomic<bool> is_open_{false};
    std::mutex position_mutex_;
    int64_t position_ = 0;
    int64_t file_size_ = 0;
    // Truncates and fallocates issued and ended, ever: while one has not
    // ended, the size it set stands against the kernel's, which may still be
    // the old one. `size_changes_made_` counts the changes of file_size_ after
    // the file was set up. Guarded by position_mutex_.
    uint64_t size_changes_issued_ = 0;
    uint64_t size_changes_ended_ = 0;
    uint64_t size_changes_made_ = 0;
    bool append_mode_ = false;
    DescriptorKind kind_;
    bool is_directory_ = false;
    PyObject* orphan_sink_ = nullptr;  // owned; GIL
    bool whole_writes_ = false;        // GIL
    std::atomic<bool> loop_bound_{false};
    std::mutex bind_mutex_;
    PyObject* loop_ = nullptr;
    PyObject* create_future_method_ = nullptr;
    bool stock_futures_ = false;  // the loop makes stock futures (bridge/loop_futures.hpp)

private:
    friend void drop_finished(const FinishedOp& op);
    bool rebind_needed();
    // `running`: the running loop when the caller has it (a new reference, taken over).
    int bind_slow(PyObject* running = nullptr);
    void drop_binding();
    PyObject* create_future();
    PyObject* read_range(int64_t offset, int64_t size, bool advance_position);
    void release_request(IORequest* request);
    IORequest* start_request(PyObject* future, uint64_t length, ResultKind kind);

    std::atomic<int> fd_{-1};
    std::atomic<int64_t> refs_{1};
    // The process generation whose operations `pending_ops_` counts (GIL).
    uint32_t ops_generation_ = fork_generation();
    // Descriptor whose close waits for the operations still using it.
    std::mutex deferred_close_mutex_;
    int deferred_close_fd_ = -1;
    std::atomic<bool> deferred_close_{false};
    StreamGate<IORequest*> stream_gate_;
    WriteOrder<IORequest*> write_order_;
};

}  // namespace velorunda
