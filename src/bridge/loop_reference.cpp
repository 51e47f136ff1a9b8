/*
 * Holds a Python object weakly when its class allows it, strongly otherwise; set() replaces the
 * held reference, get() returns a new reference or null once the object is collected, and alive()
 * and reset() build on the same two fields.
 */
#include "bridge/loop_reference.hpp"

namespace velorunda {

void LoopReference::set(PyObject* object, PyObject* on_collected) {
    reset();
    if (PyObject* ref = PyWeakref_NewRef(object, on_collected)) {
        ref_ = ref;
        weak_ = true;
        return;
    }
    PyErr_Clear();  // the class takes no weak references (or no memory was left for one)
    // Strong fallback: the object then lives until reset(), and on_collected never runs.
    Py_INCREF(object);
    ref_ = object;
    weak_ = false;
}

PyObject* LoopReference::get() const {
    if (!ref_) return nullptr;
    if (!weak_) {
        Py_INCREF(ref_);
        return ref_;
    }
#if PY_VERSION_HEX >= 0x030D0000 && (!defined(Py_LIMITED_API) || Py_LIMITED_API >= 0x030D0000)
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref_, &object) < 0) PyErr_Clear();
    return object;
#else
    // Borrowed, and the only way before 3.13 (deprecated from then on).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PyObject* object = PyWeakref_GetObject(ref_);
#pragma GCC diagnostic pop
    if (!object) {
        PyErr_Clear();
        return nullptr;
    }
    if (object == Py_None) return nullptr;
    Py_INCREF(object);
    return object;
#endif
}

bool LoopReference::alive() const {
    PyObject* object = get();
    if (!object) return false;
    Py_DECREF(object);
    return true;
}

void LoopReference::reset() {
    // Cleared before the decref, which can run Python code that reaches this reference again.
    PyObject* old = ref_;
    ref_ = nullptr;
    weak_ = false;
    Py_XDECREF(old);
}

}  // namespace velorunda
