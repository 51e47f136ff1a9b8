/*
 * Converts a Python offset to int64_t through __index__ and a C long.
 */
#include "backend/offset_arg.hpp"

namespace velorunda {

static_assert(sizeof(long) == sizeof(int64_t), "off_t is taken as a C long, as os does on LP64");

bool offset_from_python(PyObject* value, int64_t& offset) {
    PyObject* index = PyNumber_Index(value);
    if (!index) return false;
    const long n = PyLong_AsLong(index);
    Py_DECREF(index);
    // -1 is a valid offset, so only a pending error marks failure.
    if (n == -1 && PyErr_Occurred()) return false;
    offset = int64_t(n);
    return true;
}

}  // namespace velorunda
