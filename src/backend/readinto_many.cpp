#include "backend/readinto_many.hpp"

#include <cstdint>

#include "backend/offset_arg.hpp"
#include "backend/range_reads.hpp"
#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

// Reads the ranges argument and takes a view of every buffer; false with an
// error pending (the views taken so far are released by `out`).
bool parse_ranges(PyObject* ranges, RangeList& out) {
    return parse_pairs(
        ranges, "readinto_many", "(offset, buffer)",
        "readinto_many() argument must be a sequence of (offset, buffer) pairs", out,
        [](Py_ssize_t i, PyObject* offset, PyObject* buffer, RangeRead& range) {
            if (!PyLong_Check(offset)) {
                PyErr_Format(PyExc_TypeError, "readinto_many() range %zd must hold an integer offset", i);
                return false;
            }
            if (!offset_from_python(offset, range.offset)) return false;
            if (PyObject_GetBuffer(buffer, &range.view, PyBUF_WRITABLE) != 0) {
                // As readinto says it, whatever the exporter said.
                PyErr_Clear();
                PyObject* value_error = g_py.ValueError ? g_py.ValueError : PyExc_ValueError;
                PyErr_Format(value_error, "readinto_many() range %zd requires a writable buffer", i);
                return false;
            }
            range.holds_view = true;
            range.size = int64_t(range.view.len);
            return true;
        });
}

}  // namespace

PyObject* readinto_many(IOBackendBase& backend, PyObject* ranges) {
    RangeList parsed;
    if (!parse_ranges(ranges, parsed)) return nullptr;
    return read_ranges(backend, parsed);
}

}  // namespace velorunda
