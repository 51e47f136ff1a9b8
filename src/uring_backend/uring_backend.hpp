// Backend that serves transfers and flushes through the io_uring ring of the
// file's event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/io_backend_base.hpp"

namespace velorunda {

class UringInstance;

class IOUringBackend final : public IOBackendBase {
public:
    // Opens `path` (NUL-terminated) with the flags of `mode`, through a
    // short-lived ring first and with open(2) when that does not give a
    // descriptor. Throws std::invalid_argument for bad modes,
    // nanobind::python_error when the open fails.
    IOUringBackend(const char* path, std::string_view mode);
    // Adopts `fd`; it is closed with the file only when `owns_fd`.
    // `known`: the descriptor's fstat, when the caller has just taken it.
    IOUringBackend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known = nullptr);
    ~IOUringBackend() override;

    PyObject* flush() override;

private:
    void submit_transfer(IORequest* request) override;
    void submit_transfers(IORequest* const* requests, std::size_t count) override;
    // A transfer whose turn came after the file let its ring go (closed).
    void submit_without_ring(IORequest* request);
    // A cached read is copied inline by the submitting thread; one the loop's
    // thread should not copy goes to the kernel's workers instead.
    void judge_inline(IORequest* request);
    BindingCache& binding_cache() override { return uring_binding_cache(); }
    void attach_loop_resources(PyObject* loop, const std::shared_ptr<LoopDispatcher>& dispatcher) override;
    void wait_in_flight(int64_t timeout_ns) override;
    bool binding_resources_stale() const override;
    void release_close_resources() override;

    // The bound loop's ring: set while binding and emptied at the end of
    // close_impl (GIL held), read when submitting, which may be on a worker
    // (a write whose turn comes as the transfer before it ends there): atomic,
    // and each submission holds the ring it took.
    std::atomic<std::shared_ptr<UringInstance>> ring_instance_;
};

// Constructs an io_uring backend; throws on any failure (bad mode, open error).
IOBackendBase* make_uring_backend(const char* path, std::string_view mode);
IOBackendBase* make_uring_backend(int fd, std::string_view mode, bool owns_fd, const DescriptorStat* known);

// GIL held: stops every ring's completion thread (with the GIL released while
// joining), releases the rings' loop references and empties the ring maps.
void stop_all_rings();

}  // namespace velorunda
