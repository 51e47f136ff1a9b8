/*
 * Reports which backend newly opened files get: io_uring when the kernel probe succeeds, the
 * thread pool otherwise. The platform entry is "linux" in both cases, and is_truly_async is true
 * only for io_uring.
 */
#include "config/backend_info.hpp"

#include "module/io_uring_probe.hpp"

namespace nb = nanobind;

namespace velorunda {

const char* const kBackendInfoDoc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "\n"
    "Example:\n"
    "    >>> info = velorunda.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': "
    "'...'}\n";

nb::dict get_backend_info() {
    // The probe runs once, on the first call, and its result is reused for every later call in the
    // process.
    static const bool available = probe_io_uring();
    nb::dict info;
    info["platform"] = "linux";
    if (available) {
        info["backend"] = "io_uring";
        info["is_truly_async"] = true;
        info["description"] = "io_uring - native async I/O (Linux 5.1+)";
    } else {
        info["backend"] = "thread_pool";
        info["is_truly_async"] = false;
        info["description"] = "Thread pool - fallback mode (io_uring not available)";
    }
    return info;
}

}  // namespace velorunda
