/*
 * Fills the process-wide g_py cache of builtin exception classes, asyncio callables and interned
 * method names once at import. The rest of the file uses that cache to turn an errno into a Python
 * exception and to settle or create futures on the calling thread. Until cache_py_globals has run,
 * lookups fall back to OSError or to a plain string name, and completions that need a cached name
 * do nothing. Completions clear every Python error they meet, while cache_py_globals and
 * raise_os_error surface theirs as nanobind::python_error.
 */
#include "bridge/py_globals.hpp"

#include <cerrno>

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace velorunda {

// The one cache shared by the whole module; its entries keep their strong references for the life
// of the process.
PyGlobals g_py;

namespace {

// Takes over the caller's reference to `module` only on failure, dropping it before throwing; on
// success the caller still owns the module.
PyObject* attr_or_throw(PyObject* module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module, name);
    if (!value) {
        Py_DECREF(module);
        throw nb::python_error();
    }
    return value;
}

PyObject* intern_or_throw(const char* text) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (!value) throw nb::python_error();
    return value;
}

// Calls the bound method `name` of `target` with one argument; errors are
// dropped (the future was created in the same call and is still pending).
void call_method1(PyObject* target, PyObject* name, PyObject* arg) {
    // A null name means the cache was never filled, so the future is left as it is.
    if (!name) return;
    PyObject* method = PyObject_GetAttr(target, name);
    if (!method) {
        PyErr_Clear();
        return;
    }
    PyObject* result = call_one_arg(method, arg);
    Py_DECREF(method);
    if (result)
        Py_DECREF(result);
    else
        PyErr_Clear();
}

}  // namespace

// InvalidStateError is optional: a missing asyncio.exceptions module or attribute leaves that
// entry null with the error cleared, while any other missing name throws and keeps the entries
// filled so far.
void cache_py_globals() {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) throw nb::python_error();
    g_py.OSError = attr_or_throw(builtins, "OSError");
    g_py.FileNotFoundError = attr_or_throw(builtins, "FileNotFoundError");
    g_py.FileExistsError = attr_or_throw(builtins, "FileExistsError");
    g_py.PermissionError = attr_or_throw(builtins, "PermissionError");
    g_py.ValueError = attr_or_throw(builtins, "ValueError");
    Py_DECREF(builtins);

    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (!asyncio) throw nb::python_error();
    g_py.get_running_loop = attr_or_throw(asyncio, "get_running_loop");
    PyObject* exceptions = PyImport_ImportModule("asyncio.exceptions");
    if (exceptions) {
        g_py.InvalidStateError = PyObject_GetAttrString(exceptions, "InvalidStateError");
        if (!g_py.InvalidStateError) PyErr_Clear();
        Py_DECREF(exceptions);
    } else {
        PyErr_Clear();
    }
    g_py.Future = attr_or_throw(asyncio, "Future");
    PyObject* base_loop = attr_or_throw(asyncio, "BaseEventLoop");
    g_py.base_create_future = PyObject_GetAttrString(base_loop, "create_future");
    Py_DECREF(base_loop);
    if (!g_py.base_create_future) throw nb::python_error();
    Py_DECREF(asyncio);
    g_py.kwnames_loop = Py_BuildValue("(s)", "loop");
    if (!g_py.kwnames_loop) throw nb::python_error();

    g_py.str_set_result = intern_or_throw("set_result");
    g_py.str_set_exception = intern_or_throw("set_exception");
    g_py.str_create_future = intern_or_throw("create_future");
    g_py.str_call_soon_threadsafe = intern_or_throw("call_soon_threadsafe");
}

// Example: ENOENT or ENOTDIR gives FileNotFoundError, EROFS gives PermissionError, EINVAL gives
// ValueError, and an errno not listed, such as EIO, gives OSError; a null cache entry falls back
// to the interpreter's own OSError.
PyObject* errno_exception_class(int err) {
    PyObject* cls = nullptr;
    switch (err) {
        case EPERM:
        case EACCES:
        case EROFS:
            cls = g_py.PermissionError;
            break;
        case ENOENT:
        case ENOTDIR:
            cls = g_py.FileNotFoundError;
            break;
        case EEXIST:
            cls = g_py.FileExistsError;
            break;
        case EINVAL:
            cls = g_py.ValueError;
            break;
        default:
            cls = g_py.OSError;
            break;
    }
    return cls ? cls : PyExc_OSError;
}

PyObject* build_exception(PyObject* cls, int err, const char* msg, const char* filename) {
    if (!cls) cls = PyExc_OSError;
    // With err 0 there is no errno to report, so the exception carries only the message.
    if (err == 0) return PyObject_CallFunction(cls, "s", msg);
    if (filename) return PyObject_CallFunction(cls, "iss", err, msg, filename);
    return PyObject_CallFunction(cls, "is", err, msg);
}

void raise_os_error(int err, const char* msg, const char* filename) {
    PyObject* cls = errno_exception_class(err);
    PyObject* exc = build_exception(cls, err, msg, filename);
    if (exc) {
        // The instance becomes the pending error that python_error carries; if building it failed,
        // the error from that failed call is thrown instead.
        PyErr_SetObject(cls, exc);
        Py_DECREF(exc);
    }
    throw nb::python_error();
}

void complete_result(PyObject* future, PyObject* value) { call_method1(future, g_py.str_set_result, value); }

void complete_bytes(PyObject* future, const char* data, Py_ssize_t length) {
    PyObject* bytes = PyBytes_FromStringAndSize(data, length);
    if (!bytes) {
        PyErr_Clear();
        return;
    }
    call_method1(future, g_py.str_set_result, bytes);
    Py_DECREF(bytes);
}

void complete_error(PyObject* future, PyObject* cls, int err, const char* msg) {
    PyObject* exc = build_exception(cls, err, msg);
    if (!exc) {
        PyErr_Clear();
        return;
    }
    call_method1(future, g_py.str_set_exception, exc);
    Py_DECREF(exc);
}

PyObject* running_loop() {
    if (!g_py.get_running_loop) return nullptr;
    PyObject* loop = PyObject_CallNoArgs(g_py.get_running_loop);
    if (!loop) PyErr_Clear();
    return loop;
}

// A borrowed loop gets its own reference here so that both branches end with the single decref
// after create_future.
PyObject* failed_future(PyObject* loop, PyObject* cls, const char* msg, int err) {
    PyObject* owned_loop = nullptr;
    if (loop) {
        Py_INCREF(loop);
        owned_loop = loop;
    } else {
        owned_loop = running_loop();
        if (!owned_loop) return nullptr;
    }
    // Uses the interned name when the cache is filled, the plain string lookup otherwise.
    PyObject* future = g_py.str_create_future ? call_method_noargs(owned_loop, g_py.str_create_future)
                                              : PyObject_CallMethod(owned_loop, "create_future", nullptr);
    Py_DECREF(owned_loop);
    if (!future) return nullptr;
    PyObject* exc = build_exception(cls, err, msg);
    // The future is still returned when the exception cannot be built; it is then pending rather
    // than failed.
    if (!exc) {
        PyErr_Clear();
        return future;
    }
    call_method1(future, g_py.str_set_exception, exc);
    Py_DECREF(exc);
    return future;
}

}  // namespace velorunda
