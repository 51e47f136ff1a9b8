#include "backend/read_many.hpp"

#include <cstdint>

#include "backend/range_reads.hpp"

namespace velorunda {
namespace {

// Reads the ranges argument; false with TypeError/OverflowError pending.
bool parse_ranges(PyObject* ranges, RangeList& out) {
    PyObject* seq =
        snapshot_ranges(ranges, "read_many() argument must be a sequence of (offset, size) pairs");
    if (!seq) return false;
    const Py_ssize_t n = PyTuple_Size(seq);
    out.ranges.reserve(size_t(n));
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        PyObject* offset_obj = nullptr;
        PyObject* size_obj = nullptr;
        ok = pair_items(seq, i, "read_many", "(offset, size)", offset_obj, size_obj);
        if (ok && (!PyLong_Check(offset_obj) || !PyLong_Check(size_obj))) {
            PyErr_Format(PyExc_TypeError, "read_many() range %zd must hold two integers", i);
            ok = false;
        }
        RangeRead range;
        if (ok) {
            range.offset = PyLong_AsLongLong(offset_obj);
            range.size = range.offset == -1 && PyErr_Occurred() ? -1 : PyLong_AsLongLong(size_obj);
            ok = !PyErr_Occurred();
        }
        Py_XDECREF(offset_obj);
        Py_XDECREF(size_obj);
        if (ok) out.ranges.push_back(range);
    }
    Py_DECREF(seq);
    return ok;
}

}  // namespace

PyObject* read_many(IOBackendBase& backend, PyObject* ranges) {
    RangeList parsed;
    if (!parse_ranges(ranges, parsed)) return nullptr;
    return read_ranges(backend, parsed);
}

}  // namespace velorunda
