// open_async(path, mode): a future of an open AsyncFile, the open carried out
// off the loop's thread (an OPENAT entry on the loop's ring, or open(2) on a
// pool worker). Modes, checks and errors are those of AsyncFile(path, mode).
#pragma once

#include <nanobind/nanobind.h>

void register_open_async(nanobind::module_& m);
