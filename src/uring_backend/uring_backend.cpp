#include "uring_backend/uring_backend.hpp"

#include <stdexcept>

namespace velorunda {

// Integration placeholder until the ring backend lands: every attempt fails,
// so files fall back to the thread-pool backend.
IOBackendBase* make_uring_backend(const char*, std::string_view) {
    throw std::runtime_error("io_uring backend not built");
}

IOBackendBase* make_uring_backend(int, std::string_view, bool) {
    throw std::runtime_error("io_uring backend not built");
}

void stop_all_rings() {}

}  // namespace velorunda
