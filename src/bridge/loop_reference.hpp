// A reference to an event loop (or to an object that refers to its loop, such
// as a handle the loop has queued) that does not keep it alive.
//
// What the module keeps per loop (its dispatcher, its ring) must not outlive
// the program's interest in the loop: a loop dropped without being closed is
// collected as it would be without this module, and with it go its selector,
// its descriptors and the module's resources for it. The reference is a weak
// reference where the object's class allows one (asyncio's and uvloop's loops
// and handles do); an object that refuses weak references is held strongly,
// as a last resort.
//
// GIL held for every call. Not copyable.
#pragma once

#include <Python.h>

namespace velorunda {

class LoopReference {
public:
    LoopReference() = default;
    ~LoopReference() { reset(); }
    LoopReference(const LoopReference&) = delete;
    LoopReference& operator=(const LoopReference&) = delete;

    // Refers to `object` (borrowed) from now on; `on_collected` (may be null)
    // is called with the dead weak reference as the object is collected.
    // Never leaves a Python error.
    void set(PyObject* object, PyObject* on_collected);

    // The object (a new reference), or null once it has been collected or the
    // reference reset.
    PyObject* get() const;

    // True when an object was set and has not been collected (nor the reference reset).
    bool alive() const;
    // True when the object was set, weakly, and has been collected since.
    bool collected() const { return ref_ && weak_ && !alive(); }

    // Lets go of the object (and of the weak reference's callback).
    void reset();

    // Hands over what is held (the weak reference, or the object itself), for
    // the caller to release where no lock is held; null when nothing is.
    PyObject* take() {
        PyObject* held = ref_;
        ref_ = nullptr;
        weak_ = false;
        return held;
    }

    // Nothing is held any more, without touching the objects: a forked child,
    // a dying process.
    void abandon() { ref_ = nullptr; }

    bool empty() const { return ref_ == nullptr; }

private:
    PyObject* ref_ = nullptr;  // a weak reference to the object, or the object itself
    bool weak_ = false;
};

}  // namespace velorunda
