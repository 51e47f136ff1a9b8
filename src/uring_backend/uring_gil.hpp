// GIL helpers for code that may run either on a Python thread holding the GIL
// or on a native thread (completion threads, exit-time destructors).
#pragma once

#include <Python.h>

#include <mutex>

#include "bridge/gil.hpp"

namespace velorunda {

// True when the interpreter can still be called into.
inline bool python_usable() { return Py_IsInitialized() && !python_finalizing(); }

// True when the calling thread holds the GIL of a usable interpreter.
inline bool holds_gil() { return python_usable() && python_thread_holds_gil(); }

// Releases the GIL for the scope if the calling thread holds it; otherwise a no-op.
// Used around every join and every wait for the kernel that may be reached
// from a Python thread.
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() : state_(holds_gil() ? PyEval_SaveThread() : nullptr) {}
    ~GilReleaseIfHeld() {
        if (state_) restore_python_thread(state_);
    }
    GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
    GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;

private:
    PyThreadState* state_;
};

// Locks `m`; a caller holding the GIL waits with the GIL released.
template <typename Mutex>
std::unique_lock<Mutex> lock_maybe_releasing_gil(Mutex& m) {
    if (holds_gil()) return lock_releasing_gil(m);
    return std::unique_lock<Mutex>(m);
}

}  // namespace velorunda
