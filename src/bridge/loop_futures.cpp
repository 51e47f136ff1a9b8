#include "bridge/loop_futures.hpp"

#include <cstring>

#include "bridge/py_globals.hpp"

namespace velorunda {
namespace {

// `name` of `object` equals `expected` (no error left pending).
bool attr_equals(PyObject* object, const char* name, const char* expected) {
    PyObject* value = PyObject_GetAttrString(object, name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, nullptr) : nullptr;
    const bool equal = text && std::strcmp(text, expected) == 0;
    if (!text) PyErr_Clear();
    Py_DECREF(value);
    return equal;
}

// uvloop's Loop.create_future, as `type` (a subclass of it) inherits it.
// Limited API only: the module is also built for the stable ABI.
bool inherits_uvloop_create_future(PyObject* type, PyObject* method) {
    PyObject* mro = PyObject_GetAttrString(type, "__mro__");
    if (!mro) {
        PyErr_Clear();
        return false;
    }
    bool inherits = false;
    const Py_ssize_t count = PyTuple_Check(mro) ? PyTuple_Size(mro) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* base = PyTuple_GetItem(mro, i);  // borrowed
        if (!base || !attr_equals(base, "__module__", "uvloop.loop") ||
            !attr_equals(base, "__name__", "Loop"))
            continue;
        PyObject* own = PyObject_GetAttrString(base, "__dict__");
        PyObject* entry = own ? PyObject_GetItem(own, g_py.str_create_future) : nullptr;
        inherits = entry == method;
        Py_XDECREF(entry);
        Py_XDECREF(own);
        break;
    }
    PyErr_Clear();
    Py_DECREF(mro);
    return inherits;
}

bool judge(PyObject* type) {
    if (!g_py.Future || !g_py.base_create_future || !g_py.kwnames_loop || !g_py.str_create_future)
        return false;
    PyObject* method = PyObject_GetAttr(type, g_py.str_create_future);
    if (!method) {
        PyErr_Clear();
        return false;
    }
    const bool stock = method == g_py.base_create_future || inherits_uvloop_create_future(type, method);
    Py_DECREF(method);
    if (PyErr_Occurred()) PyErr_Clear();
    return stock;
}

}  // namespace

bool makes_stock_futures(PyObject* loop) {
    // Strong, so that no other class takes its address while it is kept.
    static PyObject* last_type = nullptr;
    static bool last_answer = false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
    if (type == last_type) return last_answer;
    const bool answer = judge(type);
    Py_INCREF(type);
    replace_reference(last_type, type);
    last_answer = answer;
    return answer;
}

PyObject* new_loop_future(PyObject* loop, bool stock, PyObject* create_future) {
    if (!stock)
        return create_future ? PyObject_CallNoArgs(create_future)
                             : call_method_noargs(loop, g_py.str_create_future);
    PyObject* args[2] = {nullptr, loop};  // slot 0 is scratch space for the callee
    return PyObject_Vectorcall(g_py.Future, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, g_py.kwnames_loop);
}

}  // namespace velorunda
