/*
 * Creates a file's I/O backend and exposes it to Python as AsyncFile. Construction picks the
 * io_uring backend when the process-wide probe reports it available, and falls back to the
 * thread-pool backend when it is not or when building the io_uring one fails. The backend pointer
 * is kept in a BackendHolder placed into the nanobind instance. Each Python method forwards to the
 * backend, which returns a new reference or null with a Python error pending; take_result turns
 * that into an object or a thrown error. The buffer views taken for writes are released when the
 * call returns.
 */
#include "module/async_file.hpp"

#include <cstring>
#include <new>

#include <nanobind/stl/string.h>

#include "backend/offset_arg.hpp"
#include "backend/open_path.hpp"
#include "backend/read_many.hpp"
#include "backend/readinto_many.hpp"
#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "module/io_uring_probe.hpp"
#include "thread_backend/thread_backend.hpp"
#include "uring_backend/uring_backend.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velorunda {
namespace {

// Any failure of the io_uring attempt other than OpenInterrupted, whether a Python error or a C++
// exception, is swallowed and its pending error cleared. The thread-pool constructor therefore
// starts with no stale error and alone decides what Python sees if it fails too.
template <typename... Args>
IOBackendBase* choose_backend(bool uring_available, const Args&... args) {
    if (uring_available) {
        try {
            return make_uring_backend(args...);
        } catch (OpenInterrupted&) {
            throw;  // a signal handler's exception: the program's, not the open's
        } catch (nb::python_error&) {
            // Dropping the carried error: the thread-pool attempt decides what Python sees.
        } catch (const std::exception&) {}
        PyErr_Clear();
    }
    // Returned as a raw pointer; construct stores it in a BackendHolder.
    return new ThreadIOBackend(args...);
}

void refuse_nul(const std::string& text) {
    // Paths and modes reach the backend as C strings, which end at the first NUL; a path of "data"
    // followed by a NUL and "x" is refused rather than opening "data".
    if (text.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
}

}  // namespace

// The mode is passed as a string_view over `mode`, which stays alive until choose_backend returns.
IOBackendBase* create_backend(const std::string& path, const std::string& mode) {
    refuse_nul(path);
    refuse_nul(mode);
    // Each overload has its own static, so the probe can run once per overload, on that overload's
    // first call.
    static const bool available = probe_io_uring();
    return choose_backend(available, path.c_str(), std::string_view(mode));
}

IOBackendBase* create_backend(int fd, const std::string& mode, bool owns_fd, const DescriptorStat* known) {
    refuse_nul(mode);
    static const bool available = probe_io_uring();
    return choose_backend(available, fd, std::string_view(mode), owns_fd, known);
}

}  // namespace velorunda

namespace {

using velorunda::BackendHolder;

// A backend result: a new reference, or null with a Python error pending.
nb::object take_result(PyObject* result) {
    // Steals the backend's new reference so the returned object owns it.
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Buffer view released on every path.
struct BufferView {
    Py_buffer view{};
    // PyBUF_SIMPLE asks for a plain contiguous byte buffer; an object that cannot give one throws
    // here, before any view needs releasing.
    explicit BufferView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
};

// An offset argument as os.pread takes it (see offset_from_python).
int64_t offset_arg_of(nb::handle value) {
    int64_t offset = 0;
    if (!velorunda::offset_from_python(value.ptr(), offset)) throw nb::python_error();
    return offset;
}

template <typename... Args>
void construct(PyAsyncFile* self, const Args&... args) {
    // If create_backend throws, unique_ptr frees the holder and `self` is never constructed.
    auto holder = std::make_unique<BackendHolder>();
    holder->backend = velorunda::create_backend(args...);
    new (self) PyAsyncFile{std::move(holder)};
}

}  // namespace

void register_async_file(nb::module_& m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile")
        .def(
            "__init__",
            [](PyAsyncFile* self, const std::string& path, const std::string& mode) {
                construct(self, path, mode);
            },
            "path"_a, "mode"_a = "rb")
        .def(
            "__init__",
            [](PyAsyncFile* self, int32_t fd, const std::string& mode, bool owns_fd) {
                // The descriptor is taken as int32, so a Python int outside that range is refused
                // by nanobind before it reaches the backend.
                construct(self, int(fd), mode, owns_fd);
            },
            "fd"_a, "mode"_a = "rb", "owns_fd"_a = false)
        .def(
            "read", [](PyAsyncFile& f, int64_t size) { return take_result(f.backend().read(size)); },
            "size"_a = -1, nb::sig("def read(self, size: int = -1) -> asyncio.Future[bytes]"))
        .def(
            "read_at",
            [](PyAsyncFile& f, nb::handle offset_arg, int64_t size) {
                const int64_t offset = offset_arg_of(offset_arg);
                // The offset is converted before the backend is called, so a bad offset throws
                // without starting any I/O.
                return take_result(f.backend().read_at(offset, size));
            },
            "offset"_a, "size"_a = -1,
            nb::sig("def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]"))
        .def(
            "write",
            [](PyAsyncFile& f, nb::object data) {
                BufferView view(data);
                // An offset of -1 writes through the file position, where write_at passes its own
                // non-negative offset.
                return take_result(f.backend().write(&view.view, -1));
            },
            nb::sig("def write(self, data: typing_extensions.Buffer, /) -> asyncio.Future[int]"))
        .def(
            "write_at",
            [](PyAsyncFile& f, nb::handle offset_arg, nb::object data) {
                const int64_t offset = offset_arg_of(offset_arg);
                // The negative check runs before the buffer is taken, and the overflow check after
                // it, since it needs the length: offset INT64_MAX - 10 with a 16-byte buffer
                // exceeds the range and throws.
                if (offset < 0) throw nb::value_error("offset must be non-negative");
                BufferView view(data);
                if (offset > INT64_MAX - int64_t(view.view.len))
                    throw std::overflow_error("offset + buffer size exceeds INT64_MAX");
                return take_result(f.backend().write(&view.view, offset));
            },
            "offset"_a, "data"_a,
            nb::sig("def write_at(self, offset: int, data: typing_extensions.Buffer) -> "
                    "asyncio.Future[int]"))
        .def(
            "seek",
            [](PyAsyncFile& f, int64_t offset, int32_t whence) {
                return take_result(f.backend().seek(offset, whence));
            },
            "offset"_a, "whence"_a = 0,
            nb::sig("def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]"))
        .def(
            "flush", [](PyAsyncFile& f) { return take_result(f.backend().flush()); },
            nb::sig("def flush(self) -> asyncio.Future[None]"))
        // Outside a running loop, on a file never bound to one, the file is closed at
        // once and there is no future.
        .def(
            "close", [](PyAsyncFile& f) { return take_result(f.backend().close()); },
            nb::sig("def close(self) -> asyncio.Future[None] | None"))
        .def(
            "tell", [](PyAsyncFile& f) { return take_result(f.backend().tell()); },
            nb::sig("def tell(self) -> asyncio.Future[int]"))
        .def(
            "truncate", [](PyAsyncFile& f, int64_t size) { return take_result(f.backend().truncate(size)); },
            "size"_a, nb::sig("def truncate(self, size: int) -> asyncio.Future[None]"))
        .def(
            "readinto",
            [](PyAsyncFile& f, nb::object buf) { return take_result(f.backend().readinto(buf.ptr())); },
            "buf"_a.none(),
            nb::sig("def readinto(self, buf: typing_extensions.Buffer) -> asyncio.Future[int]"))
        .def("fileno", [](PyAsyncFile& f) { return f.backend().fileno(); })
        .def(
            "_close_impl",
            [](PyAsyncFile& f, bool wait) {
                // close_impl returns 0 or an errno; a nonzero one is raised as the class
                // errno_exception_class picks, with strerror's text, e.g. EBADF as plain OSError.
                if (const int err = f.backend().close_impl(wait))
                    velorunda::raise_os_error(err, std::strerror(err), nullptr);
            },
            "wait"_a = true,
            "Close now. Waits up to close_timeout_ms for the operations in flight, unless wait\n"
            "is False; those still running keep the descriptor until the last of them ends.\n"
            "Raises OSError when the system's close fails (the file is closed all the same).")
        .def(
            "_set_orphan_sink",
            [](PyAsyncFile& f, nb::object sink) { f.backend().set_orphan_sink(sink.ptr()); }, "sink"_a.none(),
            nb::sig("def _set_orphan_sink(self, sink: typing.Callable[[asyncio.Future[bytes], object, bool], "
                    "None] | None) -> None"),
            "Where the outcome of a read through the position goes when its future was\n"
            "cancelled while the read was in flight: sink(future, bytes or exception, failed).")
        .def(
            "_set_whole_writes", [](PyAsyncFile& f, bool whole) { f.backend().set_whole_writes(whole); },
            "whole"_a,
            "Whether the writes issued from now on are carried whole: the rest of a write the\n"
            "system took only in part is written by the same request, before the reads and\n"
            "writes after it over its bytes go, also when the event loop has ended; one the file\n"
            "takes nothing of four times in a row fails with ENOSPC. Otherwise a write ends\n"
            "short once the file took nothing of it twice in a row.")
        .def(
            "_fallocate",
            [](PyAsyncFile& f, int32_t mode, int64_t offset, int64_t length) {
                return take_result(f.backend().fallocate(mode, offset, length));
            },
            "mode"_a, "offset"_a, "length"_a,
            nb::sig("def _fallocate(self, mode: int, offset: int, length: int) -> asyncio.Future[None]"),
            "fallocate(2) on the file, in its order: after the reads and writes issued before it\n"
            "over the bytes it changes (from the lower of offset and the end on), before those\n"
            "issued after it, carried on without the event loop. The size it leaves is taken at\n"
            "once. Fails as os.fallocate does.")
        .def(
            "_resync_size", [](PyAsyncFile& f, bool exact) { f.backend().refresh_file_size(exact); },
            "exact"_a = false,
            "Take the file's size from fstat after fallocate changed it: grow the size the\n"
            "file tracks, or set it exactly when no write through the file is in flight.")
        .def(
            "_write_now",
            [](PyAsyncFile& f, nb::bytes data) {
                // Overwritten by write_now's result: a byte count, or a negated errno.
                int64_t written = 0;
                {
                    // The GIL is released for the blocking write; `data` stays referenced by this
                    // call, so its bytes remain valid while the backend reads them.
                    velorunda::GilRelease release;
                    written = f.backend().write_now(data.c_str(), data.size());
                }
                if (written < 0) {
                    // A negative result is a negated errno, e.g. -ENOSPC; putting it back into
                    // errno lets PyErr_SetFromErrno build the matching OSError subclass.
                    errno = int(-written);
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw nb::python_error();
                }
                return written;
            },
            "data"_a,
            "Write data through the position now, blocking, with no event loop: for a\n"
            "finalizer that must not lose what its file was given.")
        .def_prop_ro(
            "_is_directory", [](PyAsyncFile& f) { return f.backend().is_directory(); },
            "Whether the descriptor was a directory when the file was set up.")
        .def(
            "read_many",
            [](PyAsyncFile& f, nb::object ranges) {
                // read_many parses the ranges itself and, like the backend methods, returns the
                // future or null with an error pending.
                return take_result(velorunda::read_many(f.backend(), ranges.ptr()));
            },
            "ranges"_a,
            nb::sig("def read_many(self, ranges: typing.Sequence[tuple[int, int]]) -> "
                    "asyncio.Future[list[bytes]]"),
            "Read several (offset, size) ranges at once: a future of the list of bytes.")
        .def(
            "readinto_many",
            [](PyAsyncFile& f, nb::object ranges) {
                return take_result(velorunda::readinto_many(f.backend(), ranges.ptr()));
            },
            "ranges"_a,
            nb::sig(
                "def readinto_many(self, ranges: typing.Sequence[tuple[int, typing_extensions.Buffer]]) -> "
                "asyncio.Future[list[int]]"),
            "Read into several writable buffers at once, each at its (offset, buffer) pair's offset: "
            "a future of the list of byte counts. The buffers are held until every read has ended.");
}
