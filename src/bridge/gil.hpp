// Small RAII helpers around the GIL.
#pragma once

#include <Python.h>

#include <mutex>

namespace velorunda {

// True once the interpreter has started finalizing: native threads must not
// try to take the GIL from then on.
inline bool python_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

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
