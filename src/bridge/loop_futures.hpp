// Making an event loop's futures.
//
// asyncio's own loops and uvloop make a future as `asyncio.Future(loop=loop)`;
// made so directly, it costs no call of `loop.create_future` (on asyncio a
// Python frame per operation). A loop whose class has its own create_future
// is always asked through it. GIL held for everything here.
#pragma once

#include <Python.h>

namespace velorunda {

// Whether `loop` makes its futures as asyncio's loops and uvloop do. The answer
// is kept for the last loop class asked about (which it keeps alive).
bool makes_stock_futures(PyObject* loop);

// A new future of `loop`: asyncio.Future(loop=loop) when `stock`, otherwise
// what `create_future` (the loop's bound method; looked up when null)
// returns. New reference, or null with a Python error pending.
PyObject* new_loop_future(PyObject* loop, bool stock, PyObject* create_future);

}  // namespace velorunda
