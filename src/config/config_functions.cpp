/*
 * Implements the configuration calls Python makes. configure copies the current record, overwrites
 * the fields whose keys the dict holds, checks them and stores the whole record only when every
 * check passes, so a failing call changes nothing. Keys not read here are ignored. After each
 * store or reset, the buffer pool's cache limit is brought in line with buffer_pool_max, and the
 * handle-pool calls only return fixed limits.
 */
#include "config/config_functions.hpp"

#include <stdexcept>

#include "backend/buffer_pool.hpp"
#include "config/runtime_config.hpp"

namespace nb = nanobind;

namespace velorunda {

const char* const kConfigureDoc =
    "Configure velorunda with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> velorunda.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

namespace {

// The value stored under `key`, or null when the key is absent.
PyObject* lookup(nb::dict& options, const char* key) {
    // Returns a reference borrowed from the dict; a key stored with the value None yields Py_None,
    // not null, so it is read and then refused by the conversion.
    PyObject* name = PyUnicode_FromString(key);
    if (!name) throw nb::python_error();
    const int present = PyDict_Contains(options.ptr(), name);
    if (present < 0) {
        Py_DECREF(name);
        throw nb::python_error();
    }
    PyObject* value = nullptr;
    if (present) {
        value = PyDict_GetItemWithError(options.ptr(), name);
        if (!value && PyErr_Occurred()) {
            Py_DECREF(name);
            throw nb::python_error();
        }
    }
    Py_DECREF(name);
    return value;
}

// Raises the pending Python error, or the failed-cast error when none is pending.
[[noreturn]] void raise_failed_conversion() {
    // The error try_cast left pending, if any, takes precedence so that its message reaches the
    // caller.
    if (PyErr_Occurred()) throw nb::python_error();
    throw nb::cast_error();
}

// Returns false and leaves `out` untouched when the key is absent; a value nanobind cannot convert
// to T throws, and `out` is written only after a successful conversion.
template <typename T>
bool read_integer(nb::dict& options, const char* key, T& out) {
    PyObject* value = lookup(options, key);
    if (!value) return false;
    T converted{};
    if (!nb::try_cast<T>(nb::handle(value), converted)) raise_failed_conversion();
    out = converted;
    return true;
}

// Only the objects True and False are accepted: 1, 0 or None throw rather than being taken as
// truth values.
bool read_flag(nb::dict& options, const char* key, bool& out) {
    PyObject* value = lookup(options, key);
    if (!value) return false;
    if (value == Py_True)
        out = true;
    else if (value == Py_False)
        out = false;
    else
        raise_failed_conversion();
    return true;
}

// Reads buffer_pool_max back from the store rather than from a local record, so it must run after
// config_store to pick up the new value.
void apply_buffer_pool_limit() {
    BufferPool& pool = BufferPool::instance();
    pool.set_cache_limit(config_get(&RuntimeConfig::buffer_pool_max));
}

}  // namespace

void configure(nb::dict options) {
    RuntimeConfig next = config_snapshot();
    read_integer(options, "handle_pool_max_per_key", next.handle_pool_max_per_key);
    read_integer(options, "handle_pool_max_total", next.handle_pool_max_total);
    // These range checks give specific messages. config_is_valid below still catches the rest,
    // e.g. {"handle_pool_max_per_key": 100, "handle_pool_max_total": 50} is refused there because
    // the total is below the per-key limit.
    if (read_integer(options, "io_worker_count", next.io_worker_count) && next.io_worker_count > 128)
        throw std::invalid_argument("io_worker_count must be 0-128");
    read_integer(options, "buffer_pool_max", next.buffer_pool_max);
    read_integer(options, "buffer_size", next.buffer_size);
    read_integer(options, "close_timeout_ms", next.close_timeout_ms);
    read_integer(options, "io_uring_queue_depth", next.io_uring_queue_depth);
    if (read_integer(options, "iocp_batch_size", next.iocp_batch_size) &&
        (next.iocp_batch_size < 1 || next.iocp_batch_size > 256))
        throw std::invalid_argument("iocp_batch_size must be 1-256");
    read_flag(options, "io_uring_sqpoll", next.io_uring_sqpoll);
    read_flag(options, "adaptive_batch", next.adaptive_batch);
    if (read_integer(options, "adaptive_target_latency_us", next.adaptive_target_latency_us) &&
        (next.adaptive_target_latency_us < 1 || next.adaptive_target_latency_us > 10000))
        throw std::invalid_argument("adaptive_target_latency_us must be 1-10000");
    // Nothing has been stored before this point, so a throw from any read or check leaves the
    // previous configuration in force.
    if (!config_is_valid(next)) throw std::invalid_argument("Invalid configuration");
    config_store(next);
    apply_buffer_pool_limit();
}

nb::dict get_config() {
    const RuntimeConfig c = config_snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = c.handle_pool_max_per_key;
    d["handle_pool_max_total"] = c.handle_pool_max_total;
    d["io_worker_count"] = c.io_worker_count;
    d["buffer_pool_max"] = c.buffer_pool_max;
    d["buffer_size"] = c.buffer_size;
    d["close_timeout_ms"] = c.close_timeout_ms;
    d["iocp_batch_size"] = c.iocp_batch_size;
    d["io_uring_queue_depth"] = c.io_uring_queue_depth;
    d["io_uring_sqpoll"] = c.io_uring_sqpoll;
    d["adaptive_batch"] = c.adaptive_batch;
    d["adaptive_target_latency_us"] = c.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    config_store(RuntimeConfig{});
    apply_buffer_pool_limit();
}

void set_worker_count(uint32_t count) {
    // Checks only this one field; the others come unchanged from the stored record, and the buffer
    // pool is not touched.
    if (count > 128) throw std::runtime_error("worker count must be 0 (auto) or 1-128");
    // Acts as configure({"io_worker_count": count}): later backends use it.
    RuntimeConfig next = config_snapshot();
    next.io_worker_count = count;
    config_store(next);
}

// Both limits are accepted and ignored.
void set_handle_pool_limits(uint64_t, uint64_t) {}

void drain_handle_pool() {}

// Returns 64 and 2048 whatever configure stored for the handle-pool keys.
nb::tuple get_handle_pool_limits() { return nb::make_tuple(uint64_t(64), uint64_t(2048)); }

void drain_buffer_pool() { BufferPool::instance().drain(); }

}  // namespace velorunda
