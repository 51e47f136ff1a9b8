/*
 * Turns a Python sequence of (offset, size) pairs into a RangeList, then passes it to read_ranges,
 * which submits every range and returns one future. Each pair must hold two integers. Any failure
 * returns null with the Python error still pending.
 */
#include "backend/read_many.hpp"

#include <cstdint>

#include "backend/offset_arg.hpp"
#include "backend/range_reads.hpp"

namespace velorunda {
namespace {

// Reads the ranges argument; false with TypeError/OverflowError pending.
bool parse_ranges(PyObject* ranges, RangeList& out) {
    return parse_pairs(ranges, "read_many", "(offset, size)",
                       "read_many() argument must be a sequence of (offset, size) pairs", out,
                       [](Py_ssize_t i, PyObject* offset, PyObject* size, RangeRead& range) {
                           if (!PyLong_Check(offset) || !PyLong_Check(size)) {
                               PyErr_Format(PyExc_TypeError, "read_many() range %zd must hold two integers",
                                            i);
                               return false;
                           }
                           if (!offset_from_python(offset, range.offset)) return false;
                           range.size = PyLong_AsLongLong(size);
                           // PyLong_AsLongLong returns -1 both for a size that does not fit 64
                           // bits and for a real -1, so the pending error, not the value, decides
                           // failure.
                           return !PyErr_Occurred();
                       });
}

}  // namespace

PyObject* read_many(IOBackendBase& backend, PyObject* ranges) {
    RangeList parsed;
    // On a parse failure no range has been submitted.
    if (!parse_ranges(ranges, parsed)) return nullptr;
    return read_ranges(backend, parsed);
}

}  // namespace velorunda
