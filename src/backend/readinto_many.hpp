// Batched reads into the caller's memory: one future of a list of counts for
// a sequence of (offset, buffer) pairs, every range submitted at once as a
// positional readinto.
#pragma once

#include <Python.h>

namespace velorunda {

class IOBackendBase;

// GIL held. Every buffer is asked for a writable, contiguous view at the call
// and held by its read until that read ends (its memory must stay put). Each
// range reads at its offset as read_at would (short at the end of file, 0 past
// it); the future completes with the counts once every range has ended and
// every view has been released, or fails with the first failing range's
// exception, also only then. Returns a new future, or null with a Python
// error pending: ranges that are not a sequence of (integer, buffer) pairs
// (TypeError, OverflowError), a buffer that is not writable and contiguous
// (ValueError), no running loop.
PyObject* readinto_many(IOBackendBase& backend, PyObject* ranges);

}  // namespace velorunda
