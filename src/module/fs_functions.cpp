/*
 * Turns each Python-facing call's arguments into an FsCall, checks them, and passes an FsRequest
 * to start_fs_request, whose future is handed back to the caller. Paths arrive as bytes and are
 * copied into std::string after embedded NULs are refused. Integer kinds are checked against the
 * FsKind values exported at the end, so the package and this code agree on the numbers. The
 * FsResult passed with each request selects the shape of the future's result, and makedirs uses
 * its own subclass so that a failure names the level it came from. Calls the ring's entries cannot
 * express the way the system call does are marked worker_only.
 */
#include "module/fs_functions.hpp"

#include <fcntl.h>
#include <limits.h>

#include <memory>
#include <string>

#include <nanobind/stl/string.h>

#include "backend/fs_request.hpp"
#include "uring_backend/uring_gil.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace velorunda {
namespace {

// Copies exactly size() bytes, so an interior NUL is kept and then refused instead of silently
// cutting the path short; b"a\0b" raises ValueError.
std::string path_text(nb::bytes path) {
    std::string text(path.c_str(), path.size());
    if (text.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
    return text;
}

// makedirs: its error names the level it came from, as os.makedirs's does.
class MakedirsRequest final : public FsRequest {
public:
    // release() hands the list's reference over, so names_ owns exactly one reference, which the
    // destructor gives back.
    MakedirsRequest(const FsCall& call, nb::list names)
        : FsRequest(call, FsResult::None, false), names_(names.release().ptr()) {}
    // The reference is dropped only while python_usable() allows Python calls; otherwise it is
    // left held.
    ~MakedirsRequest() override {
        if (python_usable()) Py_XDECREF(names_);
    }
    MakedirsRequest(const MakedirsRequest&) = delete;
    MakedirsRequest& operator=(const MakedirsRequest&) = delete;

private:
    // out_.res indexes the failing level, so a failure at levels[2] names names[2]; an index
    // outside the list makes PyList_GetItem return null with IndexError set, and that null is
    // returned as is.
    PyObject* build_failure(int err) override {
        PyObject* name = PyList_GetItem(names_, Py_ssize_t(out_.res));  // borrowed
        if (!name) return nullptr;
        set_filenames(name, nullptr);
        return FsRequest::build_failure(err);
    }

    PyObject* names_;  // owned; a list, one name per level
};

// None becomes a null filename. A null future means a Python error is already set and is rethrown;
// otherwise the new reference is stolen into the result.
nb::object start(std::unique_ptr<FsRequest> request, nb::handle filename, nb::handle filename2) {
    request->set_filenames(filename.is_none() ? nullptr : filename.ptr(),
                           filename2.is_none() ? nullptr : filename2.ptr());
    PyObject* future = start_fs_request(std::move(request));
    if (!future) throw nb::python_error();
    return nb::steal(future);
}

}  // namespace
}  // namespace velorunda

void register_fs_functions(nb::module_& m) {
    using namespace velorunda;
    m.def(
        "_fs_stat",
        [](nb::bytes path, int dir_fd, int flags, nb::handle filename) {
            FsCall call;
            call.kind = FsKind::Statx;
            call.path = path_text(path);
            call.dirfd = dir_fd;
            call.flags = flags;
            return start(std::make_unique<FsRequest>(call, FsResult::Stat, false), filename, nb::none());
        },
        "path"_a, "dir_fd"_a, "flags"_a, "filename"_a.none(),
        "Future of os.stat_result for statx(dir_fd, path, flags).");
    m.def(
        "_fs_call",
        [](int kind, nb::bytes path, int dir_fd, nb::bytes path2, int dir_fd2, int flags, uint32_t mode,
           nb::handle filename, nb::handle filename2) {
            FsCall call;
            // A switch instead of a cast refuses any kind this function does not serve, such as
            // Statx or Access, with ValueError.
            switch (kind) {
                case int(FsKind::Rename):
                    call.kind = FsKind::Rename;
                    break;
                case int(FsKind::Unlink):
                    call.kind = FsKind::Unlink;
                    break;
                case int(FsKind::Mkdir):
                    call.kind = FsKind::Mkdir;
                    break;
                case int(FsKind::Link):
                    call.kind = FsKind::Link;
                    break;
                case int(FsKind::Symlink):
                    call.kind = FsKind::Symlink;
                    break;
                default:
                    throw nb::value_error("unknown filesystem call");
            }
            // path2 goes through the NUL check even for unlink and mkdir.
            call.path = path_text(path);
            call.path2 = path_text(path2);
            call.dirfd = dir_fd;
            call.dirfd2 = dir_fd2;
            call.flags = flags;
            call.mode = mode;
            // The ring's rename and link entries take in both names before looking
            // either up, so a second name refused outright (empty, or PATH_MAX bytes
            // and more) would be reported ahead of a fault in the first; the system
            // calls look the first name up first.
            call.worker_only = (call.kind == FsKind::Rename || call.kind == FsKind::Link) &&
                               (call.path2.empty() || call.path2.size() >= PATH_MAX);
            // Example: rename(b"missing", b"") is worker_only, so rename(2) reports the missing
            // first name before the empty second one.
            return start(std::make_unique<FsRequest>(call, FsResult::None, false), filename, filename2);
        },
        "kind"_a, "path"_a, "dir_fd"_a, "path2"_a, "dir_fd2"_a, "flags"_a, "mode"_a, "filename"_a.none(),
        "filename2"_a.none(), "Future of None for a rename, unlink, mkdir, link or symlink call.");
    m.def(
        "_fs_access",
        [](nb::bytes path, int dir_fd, uint32_t mode, int flags) {
            FsCall call;
            call.kind = FsKind::Access;
            call.path = path_text(path);
            call.dirfd = dir_fd;
            call.mode = mode;
            call.flags = flags;
            // Both filename slots are None here, because this function takes no filename
            // arguments.
            return start(std::make_unique<FsRequest>(call, FsResult::Bool, false), nb::none(), nb::none());
        },
        "path"_a, "dir_fd"_a, "mode"_a, "flags"_a,
        "Future of bool for faccessat(dir_fd, path, mode, flags).");
    m.def(
        "_fs_readlink",
        [](nb::bytes path, int dir_fd, bool as_str, nb::handle filename) {
            FsCall call;
            call.kind = FsKind::Readlink;
            call.path = path_text(path);
            call.dirfd = dir_fd;
            return start(std::make_unique<FsRequest>(call, FsResult::Text, as_str), filename, nb::none());
        },
        "path"_a, "dir_fd"_a, "as_str"_a, "filename"_a.none(), "Future of the target of a symbolic link.");
    m.def(
        "_fs_listdir",
        [](nb::bytes path, int fd, bool as_str, nb::handle filename) {
            FsCall call;
            call.kind = FsKind::Listdir;
            call.path = path_text(path);
            // The descriptor travels in dirfd; by the docstring, an empty path lists fd itself.
            call.dirfd = fd;
            return start(std::make_unique<FsRequest>(call, FsResult::Names, as_str), filename, nb::none());
        },
        "path"_a, "fd"_a, "as_str"_a, "filename"_a.none(),
        "Future of the names in a directory (a path, or descriptor fd when path is empty).");
    m.def(
        "_fs_fd_call",
        [](int kind, int fd, int mode, int64_t offset, int64_t length) {
            FsCall call;
            if (kind == int(FsKind::Fallocate))
                call.kind = FsKind::Fallocate;
            else if (kind == int(FsKind::Fadvise))
                call.kind = FsKind::Fadvise;
            else
                throw nb::value_error("unknown filesystem call");
            // The descriptor rides in dirfd and the fallocate mode or fadvise advice in mode; a
            // negative mode wraps to a large unsigned value in the cast.
            call.dirfd = fd;
            call.mode = uint32_t(mode);
            call.offset = offset;
            call.length = length;
            // The ring's advice entry carries a 32-bit length.
            call.worker_only = call.kind == FsKind::Fadvise && uint64_t(length) > UINT32_MAX;
            // Example: a length of 4294967296 is above UINT32_MAX and goes to a worker; a negative
            // length does too, since its uint64_t cast is huge.
            return start(std::make_unique<FsRequest>(call, FsResult::None, false), nb::none(), nb::none());
        },
        "kind"_a, "fd"_a, "mode"_a, "offset"_a, "length"_a,
        "Future of None for fallocate or posix_fadvise on descriptor fd.");
    m.def(
        "_fs_makedirs",
        [](nb::list levels, nb::list dot, uint32_t mode, bool exist_ok, nb::list names) {
            FsCall call;
            call.kind = FsKind::Makedirs;
            const std::size_t count = nb::len(levels);
            // Three levels need exactly two dot flags and three names; zero levels is refused
            // outright.
            if (count == 0 || nb::len(dot) + 1 != count || nb::len(names) != count)
                throw nb::value_error("makedirs needs one name per level and one dot flag less");
            // An item that is not bytes or bool makes nb::cast throw before any request is
            // started.
            for (nb::handle level : levels) call.levels.push_back(path_text(nb::cast<nb::bytes>(level)));
            for (nb::handle flag : dot) call.dot.push_back(nb::cast<bool>(flag));
            call.mode = mode;
            // exist_ok travels in flags as 1 or 0.
            call.flags = exist_ok ? 1 : 0;
            // No filenames are given here: MakedirsRequest takes the failing level's name from
            // names itself.
            return start(std::make_unique<MakedirsRequest>(call, names), nb::none(), nb::none());
        },
        "levels"_a, "dot"_a, "mode"_a, "exist_ok"_a, "names"_a,
        "Future of None for os.makedirs: levels[0] and the directories above it (each the "
        "parent of the one before) made in one call on a worker; dot[i] tells that "
        "levels[i] ends in \".\". A failure names names[i] of the level it came from.");
    // Exported so the package passes the same numbers the switches above accept.
    m.attr("_FS_RENAME") = int(FsKind::Rename);
    m.attr("_FS_UNLINK") = int(FsKind::Unlink);
    m.attr("_FS_MKDIR") = int(FsKind::Mkdir);
    m.attr("_FS_LINK") = int(FsKind::Link);
    m.attr("_FS_SYMLINK") = int(FsKind::Symlink);
    m.attr("_FS_FALLOCATE") = int(FsKind::Fallocate);
    m.attr("_FS_FADVISE") = int(FsKind::Fadvise);
}
