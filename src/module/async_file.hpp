// AsyncFile's native side: a thin owner of one backend, chosen at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nanobind/nanobind.h>

#include "backend/io_backend_base.hpp"

namespace velorunda {

// Owns the backend's owner reference; dropping it closes the file.
struct BackendHolder {
    IOBackendBase* backend = nullptr;
    BackendHolder() = default;
    ~BackendHolder() {
        if (backend) backend->release_owner();
    }
    BackendHolder(const BackendHolder&) = delete;
    BackendHolder& operator=(const BackendHolder&) = delete;
};

// The io_uring backend first when the probe allows it, the thread-pool
// backend on any failure of that attempt. Each constructor form keeps its own
// once-only probe result.
IOBackendBase* create_backend(const std::string& path, const std::string& mode);
// `known`: the descriptor's fstat, when the caller has just taken it.
IOBackendBase* create_backend(int fd, const std::string& mode, bool owns_fd,
                              const DescriptorStat* known = nullptr);

}  // namespace velorunda

struct PyAsyncFile {
    std::unique_ptr<velorunda::BackendHolder> holder;

    velorunda::IOBackendBase& backend() { return *holder->backend; }
};

// Registers the class AsyncFile on the module.
void register_async_file(nanobind::module_& m);
