// Interpreter objects cached once at import, the errno-to-exception rule and
// the completions that run on the calling thread (GIL held).
#pragma once

#include <Python.h>

namespace velorunda {

// Strong references filled once by cache_py_globals and never released.
// Any entry may be null when the cache could not be filled.
struct PyGlobals {
    PyObject* OSError = nullptr;
    PyObject* FileNotFoundError = nullptr;
    PyObject* FileExistsError = nullptr;
    PyObject* PermissionError = nullptr;
    PyObject* ValueError = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* InvalidStateError = nullptr;
    PyObject* str_set_result = nullptr;
    PyObject* str_set_exception = nullptr;
    PyObject* str_create_future = nullptr;
    PyObject* str_call_soon_threadsafe = nullptr;
    // asyncio.Future, asyncio.BaseEventLoop.create_future and the keyword
    // names ("loop",): see loop_futures.hpp.
    PyObject* Future = nullptr;
    PyObject* base_create_future = nullptr;
    PyObject* kwnames_loop = nullptr;
};

extern PyGlobals g_py;

// Fills g_py; throws nanobind::python_error when an import, attribute or name fails.
void cache_py_globals();

// Exception class for an errno (borrowed reference; OSError when the cache is empty).
PyObject* errno_exception_class(int err);

// New exception: cls(err, msg[, filename]) when err != 0, cls(msg) otherwise.
// Returns null with a Python error pending on failure.
PyObject* build_exception(PyObject* cls, int err, const char* msg, const char* filename = nullptr);

// Raises the classified exception and throws nanobind::python_error.
[[noreturn]] void raise_os_error(int err, const char* msg, const char* filename);

void complete_result(PyObject* future, PyObject* value);
void complete_bytes(PyObject* future, const char* data, Py_ssize_t length);
void complete_error(PyObject* future, PyObject* cls, int err, const char* msg);

// Calls through vectorcall, without a bound method or an argument tuple; each
// returns a new reference, or null with a Python error pending.
// callable(arg)
inline PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
    PyObject* slots[2] = {nullptr, arg};  // slot 0 is scratch space for the callee
    return PyObject_Vectorcall(callable, slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// target.name()
inline PyObject* call_method_noargs(PyObject* target, PyObject* name) {
    return PyObject_VectorcallMethod(name, &target, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// target.name(arg)
inline PyObject* call_method_one_arg(PyObject* target, PyObject* name, PyObject* arg) {
    PyObject* args[2] = {target, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Stores value (a new reference, or null) in slot, then drops the reference the
// slot held: code run by that drop already finds the new value in place.
inline void replace_reference(PyObject*& slot, PyObject* value) {
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

// The running loop (new reference), or null with no Python error pending.
PyObject* running_loop();

// A future of `loop` (the running loop when null) that already failed with
// cls(err, msg) / cls(msg). Null with no error pending when no loop runs; null
// with the error pending when create_future fails.
PyObject* failed_future(PyObject* loop, PyObject* cls, const char* msg, int err);

}  // namespace velorunda
