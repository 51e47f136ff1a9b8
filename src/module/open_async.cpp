#include "module/open_async.hpp"

#include <fcntl.h>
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
            const int err = finish_on_worker([](FsOutcome& out) { wait_for_fifo_writer(int(out.res)); });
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
