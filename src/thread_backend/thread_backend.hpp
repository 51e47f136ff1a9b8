// Backend that carries out transfers with blocking pread/pwrite on the
// process-wide worker pool; flush and truncate run on the calling thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/io_backend_base.hpp"

namespace velorunda {

class ThreadIOBackend final : public IOBackendBase {
public:
    // Opens `path` (NUL-terminated) with the flags of `mode`. Throws
    // std::invalid_argument for bad modes, nanobind::python_error when open fails.
    ThreadIOBackend(const char* path, std::string_view mode);
    // Adopts `fd`; it is closed with the file only when `owns_fd`.
    // `known`: the descriptor's fstat, when the caller has just taken it.
    ThreadIOBackend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known = nullptr);
    ~ThreadIOBackend() override;

    PyObject* flush() override;

    uint32_t worker_count() const { return worker_count_; }

private:
    void submit_transfer(IORequest* request) override;
    // On the loop's thread: carries out a read whose bytes are in the page
    // cache at once; false when it must go to a worker (as far as it got).
    bool read_cached_here(IORequest* request);
    BindingCache& binding_cache() override { return thread_binding_cache(); }
    // The pool's workers are started with the binding: a pool that cannot
    // start a thread leaves the file unbound and the operation failed with
    // the errno (EAGAIN), never bound to workers that are not there.
    void attach_loop_resources(PyObject* loop, const std::shared_ptr<LoopDispatcher>& dispatcher) override;

    uint32_t worker_count_ = 0;
    // Cleared once the filesystem refuses reads that must not wait (GIL).
    bool nowait_reads_ = true;
};

// Runs a prepared transfer to its end (range done, end of file or an error),
// retrying interrupted calls and continuing after short transfers, then ends
// the request. Runs without the GIL.
void run_blocking_transfer(IORequest* request);

}  // namespace velorunda
