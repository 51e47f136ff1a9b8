// File offsets taken from Python as os.pread and os.pwrite take them.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velorunda {

// The offset `value` holds: an int, or an object with __index__, that fits
// the system's offsets (a C long here, as off_t is). False with the error
// os raises pending: TypeError for a non-integer, OverflowError ("Python int
// too large to convert to C long") for one out of range either way.
bool offset_from_python(PyObject* value, int64_t& offset);

}  // namespace velorunda
