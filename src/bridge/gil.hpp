// Small RAII helpers around the GIL.
#pragma once

#include <Python.h>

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

// Releases the GIL held by the calling thread for the scope.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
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
