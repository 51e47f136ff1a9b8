// Several positional reads made by one call (read_many, readinto_many): every
// range a read_at-style request, all submitted at once, one future for all.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace velorunda {

class IOBackendBase;

// One range of a call. `size` is the byte count wanted (negative: to the end
// of the file); a range read into the caller's memory holds a writable view
// of it (`holds_view`) and asks for the view's length.
struct RangeRead {
    int64_t offset = 0;
    int64_t size = 0;
    Py_buffer view{};
    bool holds_view = false;
};

// The ranges of one call. Owns the views it still holds (GIL held throughout):
// a view is released here unless a request has taken it over.
class RangeList {
public:
    RangeList() = default;
    RangeList(const RangeList&) = delete;
    RangeList& operator=(const RangeList&) = delete;
    ~RangeList() { release_views(); }

    std::vector<RangeRead> ranges;
    void release_views();
};

// GIL held. The argument of a batched read as a tuple of its items as they are
// now (reading an item may run Python code that changes the caller's list);
// null with TypeError(`not_a_sequence`) pending when it is not a sequence.
PyObject* snapshot_ranges(PyObject* ranges, const char* not_a_sequence);

// GIL held. Item `index` of `snapshot` as a pair (a tuple or list of two):
// new references to both halves, or false with TypeError pending, whose
// message names `function` and the pair's `shape` ("(offset, size)").
bool pair_items(PyObject* snapshot, Py_ssize_t index, const char* function, const char* shape,
                PyObject*& first, PyObject*& second);

// GIL held. Fills `out` from the ranges argument: a snapshot of it, then
// `take(index, first, second, range)` for each pair (borrowed halves), which
// fills `range` or returns false with an error pending and nothing of its own
// left to release. False with the error pending at the first bad pair; the
// ranges taken so far stay in `out`, which releases their views.
template <typename Take>
bool parse_pairs(PyObject* ranges, const char* function, const char* shape, const char* not_a_sequence,
                 RangeList& out, Take take) {
    PyObject* snapshot = snapshot_ranges(ranges, not_a_sequence);
    if (!snapshot) return false;
    const Py_ssize_t n = PyTuple_Size(snapshot);
    out.ranges.reserve(size_t(n));
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        PyObject* first = nullptr;
        PyObject* second = nullptr;
        ok = pair_items(snapshot, i, function, shape, first, second);
        RangeRead range;
        if (ok) ok = take(i, first, second, range);
        Py_XDECREF(first);
        Py_XDECREF(second);
        if (ok) out.ranges.push_back(range);
    }
    Py_DECREF(snapshot);
    return ok;
}

// GIL held. Reads every range as read_at reads it (short at the end of the
// file, nothing past it; short transfers continued) without using or moving
// the position. Ranges holding views are read into them and give the count
// read; the others give bytes. The future completes with the list in range
// order once every range has ended, after every view has been released. A
// failing range fails the call with its exception: at once when reading into
// bytes (the other ranges' bytes are dropped), once every range has ended
// when reading into views (so the caller's memory is free when it learns of
// it). Returns a new future, or null with a Python error pending.
PyObject* read_ranges(IOBackendBase& backend, RangeList& ranges);

}  // namespace velorunda
