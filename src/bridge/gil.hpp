// Small RAII helpers around the GIL.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <mutex>

namespace velorunda {

// python_finalizing(): true once the interpreter has started finalizing: native
// threads must not try to take the GIL from then on.
// python_thread_holds_gil(): true when the calling thread holds the GIL.
#if defined(Py_LIMITED_API)
// Neither check is part of the stable ABI, and a stable-ABI build may run on an
// interpreter newer than its headers: both are looked up once in the running
// interpreter (see gil.cpp).
bool python_finalizing();
bool python_thread_holds_gil();

// False when the running interpreter lacks one of the checks; the module
// refuses to load then.
bool python_checks_found();
#else
inline bool python_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

inline bool python_thread_holds_gil() { return PyGILState_Check() != 0; }

inline bool python_checks_found() { return true; }
#endif

// Takes the GIL back for a thread that released it. A Python thread that asks
// for it once the interpreter is finalizing (a daemon thread, say, whose call
// returned meanwhile) is ended by CPython inside the wait with pthread_exit: an
// unwinding that cannot pass the destructor this is called from, and would end
// the process. Such a thread stays here instead, without the GIL, until the
// process exits, as newer CPython versions keep these threads themselves. Locks
// its callers hold stay held: nothing but the interpreter's own teardown runs
// by then.
inline void restore_python_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The forced unwind of pthread_exit, the only exception that can
        // come out of this C call (it has no C++ object to bind to a name).
        for (;;) pause();
    }
}

// Releases the GIL held by the calling thread for the scope.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_python_thread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the GIL (nesting is allowed) for the scope. Not for a native thread
// that may still be waiting for the GIL when finalization begins: CPython ends
// such a thread inside the wait, and the unwinding would run the release.
class GilAcquire {
public:
    GilAcquire() : state_(PyGILState_Ensure()) {}
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Locks `m` from a thread that holds the GIL. When the mutex is busy the GIL is
// released while waiting, so a holder that needs the GIL can finish.
template <typename Mutex>
std::unique_lock<Mutex> lock_releasing_gil(Mutex& m) {
    std::unique_lock<Mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        GilRelease release;
        lock.lock();
    }
    return lock;
}

}  // namespace velorunda
