// Entry point of the _velorunda extension: module docstring, interpreter
// objects and the registration of the Python API in its fixed order.
#include <cstdio>
#include <string_view>

#include <nanobind/nanobind.h>

#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "config/backend_info.hpp"
#include "config/config_functions.hpp"
#include "module/async_file.hpp"
#include "module/cleanup.hpp"
#include "module/fork_guard.hpp"
#include "module/fs_functions.hpp"
#include "module/open_async.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(_velorunda, m) {
    // Turns off nanobind's report of objects still alive when the interpreter ends.
    nb::set_leak_warnings(false);
    // Checked first, before the fork handlers are installed or anything is registered, so an
    // unusable Python fails the import with nothing set up.
    if (!velorunda::python_checks_found())
        throw nb::import_error("this Python lacks PyGILState_Check or Py_IsFinalizing");
    m.attr("__doc__") = nb::str("Cross-platform async file I/O module");
    // A failure here only warns: the import goes on, and the pending Python error is cleared so
    // that it does not surface from some later call.
    try {
        velorunda::cache_py_globals();
    } catch (const std::exception& e) {
        // The stable-ABI build's message ends in a newline of its own.
        std::string_view what(e.what());
        while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.remove_suffix(1);
        // The precision argument prints the trimmed view without needing a terminator, so "boom\n
        // " prints as "boom" followed by one newline.
        std::printf("Warning: Failed to cache globals: %.*s\n", int(what.size()), what.data());
        std::fflush(stdout);
        PyErr_Clear();
    }
    // The static flag inside inits this once per process, even if the module is initialised again.
    velorunda::install_fork_handlers();
    m.def("cleanup", &velorunda::cleanup, "Perform native cleanup (safe to call from Python atexit)");
    register_async_file(m);
    m.def("set_handle_pool_limits", &velorunda::set_handle_pool_limits, "max_per_key"_a, "max_total"_a,
          "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", &velorunda::drain_handle_pool,
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &velorunda::drain_buffer_pool,
          "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", &velorunda::get_handle_pool_limits,
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &velorunda::set_worker_count, "count"_a,
          "Set global IO worker count (cross-platform)");
    m.def("configure", &velorunda::configure, "options"_a, velorunda::kConfigureDoc);
    m.def("get_config", &velorunda::get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &velorunda::reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &velorunda::get_backend_info, velorunda::kBackendInfoDoc);
    // Comes after register_async_file: OpenRequest builds its result through
    // nb::type<PyAsyncFile>(), which needs the class registered first.
    register_open_async(m);
    register_fs_functions(m);
}
