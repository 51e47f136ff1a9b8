/*
 * Opens a path with the GIL released, retrying on EINTR after running signal handlers.
 */
#include "backend/open_path.hpp"

#include <fcntl.h>

#include <cerrno>

#include "bridge/gil.hpp"

namespace velorunda {

int open_path(const char* path, int flags) {
    for (;;) {
        int fd = -1;
        int err = 0;
        {
            GilRelease unlocked;
            fd = ::open(path, flags, 0644);
            // Captured inside the released scope, so retaking the GIL cannot overwrite it.
            err = errno;
        }
        if (fd != -1 || err != EINTR) {
            errno = err;
            return fd;
        }
        if (PyErr_CheckSignals() != 0) throw OpenInterrupted();
    }
}

}  // namespace velorunda
