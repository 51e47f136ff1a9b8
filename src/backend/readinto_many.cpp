#include "backend/readinto_many.hpp"

#include <cstdint>

#include "backend/range_reads.hpp"
#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

// Reads the ranges argument and takes a view of every buffer; false with an
// error pending (the views taken so far are released by `out`).
bool parse_ranges(PyObject* ranges, RangeList& out) {
    PyObject* seq =
        snapshot_ranges(ranges, "readinto_many() argument must be a sequence of (offset, buffer) pairs");
    if (!seq) return false;
    const Py_ssize_t n = PyTuple_Size(seq);
    out.ranges.reserve(size_t(n));
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        PyObject* offset_obj = nullptr;
        PyObject* buffer_obj = nullptr;
        ok = pair_items(seq, i, "readinto_many", "(offset, buffer)", offset_obj, buffer_obj);
        if (ok && !PyLong_Check(offset_obj)) {
            PyErr_Format(PyExc_TypeError, "readinto_many() range %zd must hold an integer offset", i);
            ok = false;
        }
        RangeRead range;
        if (ok) {
            range.offset = PyLong_AsLongLong(offset_obj);
            ok = !PyErr_Occurred();
        }
        if (ok && PyObject_GetBuffer(buffer_obj, &range.view, PyBUF_WRITABLE) != 0) {
            // As readinto says it, whatever the exporter said.
            PyErr_Clear();
            PyObject* value_error = g_py.ValueError ? g_py.ValueError : PyExc_ValueError;
            PyErr_Format(value_error, "readinto_many() range %zd requires a writable buffer", i);
            ok = false;
        }
        Py_XDECREF(offset_obj);
        Py_XDECREF(buffer_obj);
        if (!ok) break;
        range.holds_view = true;
        range.size = int64_t(range.view.len);
        out.ranges.push_back(range);
    }
    Py_DECREF(seq);
    return ok;
}

}  // namespace

PyObject* readinto_many(IOBackendBase& backend, PyObject* ranges) {
    RangeList parsed;
    if (!parse_ranges(ranges, parsed)) return nullptr;
    return read_ranges(backend, parsed);
}

}  // namespace velorunda
