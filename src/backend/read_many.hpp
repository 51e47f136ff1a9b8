// Batched reads: one future of a list of bytes for a sequence of
// (offset, size) ranges, every range submitted at once as a read_at request.
#pragma once

#include <Python.h>

namespace velorunda {

class IOBackendBase;

// GIL held. As read_at for each range (short reads continued, a range past the
// end of file gives b""); the future completes with the list once every range
// has been read, or fails with the first failing range's exception. Returns
// a new future, or null with a Python error pending (ranges that are not a
// sequence of pairs of integers: TypeError; no running loop).
PyObject* read_many(IOBackendBase& backend, PyObject* ranges);

}  // namespace velorunda
