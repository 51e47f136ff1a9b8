// open(2) for the synchronous constructors of the file, as the built-in open
// makes it.
#pragma once

#include <nanobind/nanobind.h>

namespace velorunda {

// The exception a signal handler raised while an open waited: it ends the
// open (a KeyboardInterrupt reaches the program), and no other attempt at the
// open may swallow it.
class OpenInterrupted : public nanobind::python_error {};

// open(path, flags, 0644), called with the GIL held. The GIL is released
// while the call waits (on a slow filesystem, or a FIFO waiting for its other
// end). A signal that interrupts it runs the program's handlers, and the call
// is made again; a handler that raises ends it with OpenInterrupted. Returns
// the descriptor, or -1 with errno set.
int open_path(const char* path, int flags);

}  // namespace velorunda
