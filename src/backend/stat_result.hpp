// os.stat_result built from the fields of a statx call, as os.stat builds it
// from stat(2): the ten sequence fields, the float times, the st_*_ns times,
// st_blksize, st_blocks and st_rdev.
#pragma once

#include <Python.h>
#include <sys/stat.h>

namespace velorunda {

// GIL held. New os.stat_result, or null with a Python error pending.
PyObject* make_stat_result(const struct statx& stx);

}  // namespace velorunda
