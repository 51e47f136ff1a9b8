#include "thread_backend/fs_blocking.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velorunda {
namespace {

// Repeats a call interrupted by a signal; returns its result (errno kept).
template <typename Call>
long retrying(Call&& call) {
    long ret;
    do {
        ret = call();
    } while (ret == -1 && errno == EINTR);
    return ret;
}

void read_link(const FsCall& c, FsOutcome& out) {
    std::string buffer(256, '\0');
    for (;;) {
        const long n = retrying(
            [&] { return long(::readlinkat(c.dirfd, c.path.c_str(), buffer.data(), buffer.size())); });
        if (n < 0) {
            out.err = errno;
            return;
        }
        if (size_t(n) < buffer.size()) {
            buffer.resize(size_t(n));
            out.text = std::move(buffer);
            return;
        }
        buffer.resize(buffer.size() * 2);  // possibly cut short: ask again with more room
    }
}

void list_directory(const FsCall& c, FsOutcome& out) {
    int fd = -1;
    bool shares_position = false;
    if (c.path.empty() && c.dirfd >= 0) {
        // A descriptor: read the directory through an open of its own, from its
        // start, so that listings of one descriptor at once do not share a position.
        fd = int(retrying([&] { return long(::openat(c.dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }));
        if (fd < 0) {
            // It may not be opened again (its permissions changed since it was
            // opened, say): read the descriptor itself through a duplicate, as
            // os.listdir does, and put its position back to the start afterwards.
            fd = ::fcntl(c.dirfd, F_DUPFD_CLOEXEC, 0);
            shares_position = true;
        }
    } else {
        fd = int(retrying([&] { return long(::open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }));
    }
    if (fd < 0) {
        out.err = errno;
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        out.err = errno;
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                out.err = errno;
                out.names.clear();
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        out.names.emplace_back(name);
    }
    if (shares_position) ::rewinddir(dir);
    ::closedir(dir);
}

bool exists(const std::string& path) {
    struct stat st{};
    return retrying([&] { return long(::stat(path.c_str(), &st)); }) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return retrying([&] { return long(::stat(path.c_str(), &st)); }) == 0 && S_ISDIR(st.st_mode);
}

// What os.makedirs does, its recursion unrolled: level i goes up to level
// i + 1 (its parent) when there is one and it does not exist; then, from the
// highest level reached down, each level is made, a FileExistsError from the
// level above it is let pass, and any other error ends the call.
void make_directories(const FsCall& c, FsOutcome& out) {
    const std::size_t count = c.levels.size();
    const bool exist_ok = c.flags != 0;
    std::size_t top = 0;
    while (top + 1 < count && !exists(c.levels[top + 1])) ++top;
    int err = 0;  // of the level made last (above the one being made)
    std::size_t failed = 0;
    for (std::size_t i = top + 1; i-- > 0;) {
        if (i < top) {
            if (err != 0 && err != EEXIST) break;  // raised through every level below
            err = 0;
            if (c.dot[i]) continue;  // "a/b/." is there once "a/b" is
        }
        const mode_t mode = i == 0 ? mode_t(c.mode) : 0777;
        if (retrying([&] { return long(::mkdir(c.levels[i].c_str(), mode)); }) == 0) continue;
        const int made_err = errno;
        // Only an existing directory with exist_ok is not an error (the system
        // may report another error than EEXIST first: EACCES, EROFS).
        if (exist_ok && is_directory(c.levels[i])) continue;
        err = made_err;
        failed = i;
    }
    out.err = err;
    out.res = int32_t(failed);
}

}  // namespace

void run_fs_blocking(const FsCall& c, FsOutcome& out) {
    out.err = 0;
    out.res = 0;
    long ret = 0;
    switch (c.kind) {
        case FsKind::Open:
            ret = retrying([&] { return long(::openat(c.dirfd, c.path.c_str(), c.flags, mode_t(c.mode))); });
            break;
        case FsKind::Statx:
            ret = retrying(
                [&] { return long(::statx(c.dirfd, c.path.c_str(), c.flags, STATX_BASIC_STATS, &out.stx)); });
            break;
        case FsKind::Rename:
            ret = retrying(
                [&] { return long(::renameat(c.dirfd, c.path.c_str(), c.dirfd2, c.path2.c_str())); });
            break;
        case FsKind::Unlink:
            ret = retrying([&] { return long(::unlinkat(c.dirfd, c.path.c_str(), c.flags)); });
            break;
        case FsKind::Mkdir:
            ret = retrying([&] { return long(::mkdirat(c.dirfd, c.path.c_str(), mode_t(c.mode))); });
            break;
        case FsKind::Link:
            ret = retrying(
                [&] { return long(::linkat(c.dirfd, c.path.c_str(), c.dirfd2, c.path2.c_str(), c.flags)); });
            break;
        case FsKind::Symlink:
            ret = retrying([&] { return long(::symlinkat(c.path.c_str(), c.dirfd2, c.path2.c_str())); });
            break;
        case FsKind::Readlink:
            read_link(c, out);
            return;
        case FsKind::Listdir:
            list_directory(c, out);
            return;
        case FsKind::Access:
            ret = retrying([&] { return long(::faccessat(c.dirfd, c.path.c_str(), int(c.mode), c.flags)); });
            break;
        case FsKind::Fallocate:
            ret = retrying([&] { return long(::fallocate(c.dirfd, int(c.mode), c.offset, c.length)); });
            break;
        case FsKind::Makedirs:
            make_directories(c, out);
            return;
        case FsKind::Fadvise: {
            const int err = ::posix_fadvise(c.dirfd, c.offset, c.length, int(c.mode));
            out.err = err;
            return;
        }
    }
    if (ret < 0) {
        out.err = errno;
        return;
    }
    out.res = int32_t(ret);
}

}  // namespace velorunda
