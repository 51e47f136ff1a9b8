#include "bridge/thread_state.hpp"

#include <Python.h>

#include "bridge/gil.hpp"

namespace velorunda {
namespace {

class KeptThreadState {
public:
    KeptThreadState() {
        gil_ = PyGILState_Ensure();
        saved_ = PyEval_SaveThread();
    }
    ~KeptThreadState() {
        if (!Py_IsInitialized() || python_finalizing()) return;  // left to the process
        PyEval_RestoreThread(saved_);
        PyGILState_Release(gil_);  // the outermost release: destroys the state
    }
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

private:
    PyGILState_STATE gil_;
    PyThreadState* saved_;
};

}  // namespace

void keep_python_thread_state() {
    if (PyGILState_GetThisThreadState() != nullptr) return;
    if (!Py_IsInitialized() || python_finalizing()) return;
    // Constructed on the first call of each thread, destroyed at its exit.
    thread_local KeptThreadState kept;
}

}  // namespace velorunda
