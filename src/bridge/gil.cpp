// The interpreter checks of a stable-ABI build that the stable ABI lacks.
// Py_IsFinalizing is public from Python 3.13 on; 3.12 exports the same function
// as _Py_IsFinalizing. PyGILState_Check is exported by every supported version
// but declared only outside the limited API. One binary serves all of them, so
// each is looked up once in the running interpreter instead of linked by name.
#include "bridge/gil.hpp"

#if defined(Py_LIMITED_API)

#include <dlfcn.h>

#include <initializer_list>

namespace velorunda {

namespace {

using IntCheck = int (*)();

IntCheck find_check(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* symbol = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<IntCheck>(symbol);
    }
    return nullptr;
}

// Resolved at the first call (the module's import asks first); never change.
IntCheck finalizing_check() {
    static const IntCheck check = find_check({"Py_IsFinalizing", "_Py_IsFinalizing"});
    return check;
}

IntCheck gil_check() {
    static const IntCheck check = find_check({"PyGILState_Check"});
    return check;
}

}  // namespace

// Without the checks the module does not load; code that still runs (exit-time
// destructors) then stays away from the interpreter.
bool python_finalizing() {
    const IntCheck check = finalizing_check();
    return check == nullptr || check() != 0;
}

bool python_thread_holds_gil() {
    const IntCheck check = gil_check();
    return check != nullptr && check() != 0;
}

bool python_checks_found() { return finalizing_check() != nullptr && gil_check() != nullptr; }

}  // namespace velorunda

#endif
