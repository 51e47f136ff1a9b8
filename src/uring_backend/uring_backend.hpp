// Backend that serves transfers and flushes through the io_uring ring of the
// file's event loop.
#pragma once

#include <string_view>

#include "backend/io_backend_base.hpp"

namespace velorunda {

// Constructs an io_uring backend; throws on any failure (bad mode, open error).
IOBackendBase* make_uring_backend(const char* path, std::string_view mode);
IOBackendBase* make_uring_backend(int fd, std::string_view mode, bool owns_fd);

// GIL held: stops every ring's completion thread (with the GIL released while
// joining), releases the rings' loop references and empties the ring maps.
void stop_all_rings();

}  // namespace velorunda
