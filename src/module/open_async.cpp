#include "module/open_async.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include <nanobind/stl/string.h>

#include "backend/fs_request.hpp"
#include "bridge/py_globals.hpp"
#include "module/async_file.hpp"
#include "thread_backend/open_mode.hpp"
#include "uring_backend/uring_open.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velorunda {
namespace {

// The open as a filesystem call whose result is an AsyncFile adopting the
// new descriptor (closed with the file).
class OpenRequest final : public FsRequest {
public:
    OpenRequest(const FsCall& call, std::string mode)
        : FsRequest(call, FsResult::None, false), mode_(std::move(mode)) {}

    // A FIFO's read end opened by the ring without waiting for a writer is
    // kept (a writer that comes meanwhile pairs with it), and a worker waits
    // as open(2) would: until a writer has the FIFO open, or has come and gone.
    void on_result(int32_t res) override {
        if (res >= 0 && ring_opened_fifo_read_end(res, call_.flags, stat_, have_stat_)) {
            out_.res = res;
            out_.err = 0;
            const int err = finish_on_worker([](FsOutcome& out) { wait_for_a_writer(out.res); });
            if (err == 0) return;
            // Nobody to wait for the writer: the open fails, its descriptor closed.
            ::close(res);
            res = -err;
        }
        FsRequest::on_result(res);
    }

    // The loop went away before the open was delivered: nobody takes the
    // descriptor it made.
    void drop() override {
        if (out_.err == 0) ::close(int(out_.res));
        FsRequest::drop();
    }

private:
    // Returns once a writer has the FIFO of `fd` open, or has had it open
    // since the ring's open (and wrote, or left).
    //
    // A writer that came and went, or wrote, since the ring's open shows on
    // `fd`: readable, or hung up. One that is there but silent shows nothing
    // there; a blocking open of the same FIFO for reading waits for exactly
    // that, a writer open now or later, as open(2) of the path would. It goes
    // through the descriptor's /proc link, so it opens the FIFO `fd` is (a
    // name replaced meanwhile is not followed), and its descriptor is closed
    // at once: `fd` is what the caller gets.
    //
    // What remains: a writer that opens and closes again between the look at
    // `fd` and the reopen is missed (the reopen waits for the next writer),
    // though its data, if any, is in the FIFO for `fd`. open(2) has no such
    // window, as no writer can open a FIFO before a reader has; here the
    // ring's descriptor is that reader. The window is two system calls wide
    // on this worker. When the reopen fails (no /proc, no descriptor left),
    // the wait is for a writer to write or leave, as `fd` shows it.
    static void wait_for_a_writer(int fd) {
        struct pollfd p{fd, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {}
        if (ready > 0) return;
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        int again = -1;
        while ((again = ::open(link.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {}
        if (again >= 0) {
            ::close(again);
            return;
        }
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
    }

    PyObject* build_success() override {
        const int fd = int(out_.res);
        try {
            auto holder = std::make_unique<BackendHolder>();
            holder->backend = create_backend(fd, mode_, true, have_stat_ ? &stat_ : nullptr);
            // Delivered on the thread running the loop it was opened for.
            if (PyObject* running = loop()) {
                holder->backend->bind_to_running(running);
                Py_DECREF(running);
            }
            nb::object file = nb::inst_alloc(nb::type<PyAsyncFile>());
            new (nb::inst_ptr<PyAsyncFile>(file)) PyAsyncFile{std::move(holder)};
            nb::inst_mark_ready(file);
            return file.release().ptr();
        } catch (nb::python_error& e) {
            e.restore();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        // No file took the descriptor.
        ::close(fd);
        return nullptr;
    }

    PyObject* build_failure(int err) override {
        // The name as the filesystem's encoding decodes it: bytes that are not
        // UTF-8 come back as surrogate escapes, not as a decoding error.
        PyObject* name = PyUnicode_DecodeFSDefaultAndSize(call_.path.data(), Py_ssize_t(call_.path.size()));
        if (!name) return nullptr;
        PyObject* cls = errno_exception_class(err);
        PyObject* exc =
            PyObject_CallFunction(cls ? cls : PyExc_OSError, "isO", err, "Failed to open file", name);
        Py_DECREF(name);
        return exc;
    }

    std::string mode_;
    // The new descriptor's fstat, when the ring's open was looked at (loop thread).
    DescriptorStat stat_;
    bool have_stat_ = false;
};

}  // namespace
}  // namespace velorunda

void register_open_async(nb::module_& m) {
    using namespace velorunda;
    m.def(
        "open_async",
        [](nb::handle path_object, const std::string& mode) {
            // A str path in the filesystem's encoding (a name that is not valid
            // UTF-8 comes as surrogate escapes), a bytes path as it is.
            nb::object encoded;
            if (PyUnicode_Check(path_object.ptr()))
                encoded = nb::steal(PyUnicode_EncodeFSDefault(path_object.ptr()));
            else if (PyBytes_Check(path_object.ptr()))
                encoded = nb::borrow(path_object);
            else
                throw nb::type_error("open_async(): path must be str or bytes");
            if (!encoded.is_valid()) throw nb::python_error();
            char* bytes = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(encoded.ptr(), &bytes, &length) != 0) throw nb::python_error();
            const std::string path(bytes, size_t(length));
            if (path.find('\0') != std::string::npos || mode.find('\0') != std::string::npos)
                throw nb::value_error("embedded null byte");
            const OpenMode parsed = parse_path_mode(mode);  // bad modes raise here, before any I/O
            FsCall call;
            call.kind = FsKind::Open;
            call.path = path;
            call.flags = parsed.open_flags;
            call.mode = 0644;
            PyObject* future = start_fs_request(std::make_unique<OpenRequest>(call, mode));
            if (!future) throw nb::python_error();
            return nb::steal(future);
        },
        "path"_a, "mode"_a = "rb",
        nb::sig("def open_async(path: str | bytes, mode: str = 'rb') -> asyncio.Future[AsyncFile]"),
        "Open a file without blocking the event loop: return a future of an AsyncFile.\n\n"
        "Takes the modes of AsyncFile(path, mode) and raises the same ValueError for a bad\n"
        "mode at the call; an open that fails completes the future with the same OSError.");
}
