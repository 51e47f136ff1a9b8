// A Python thread state kept for the life of a native thread.
//
// PyGILState_Ensure on a thread that has no Python thread state creates one,
// and the matching PyGILState_Release destroys it again (on 3.11 that also maps
// and unmaps the state's frame stack). The module's own native threads (pool
// workers, ring completion threads, the flush-deadline thread) take the GIL once
// per batch of completions, so they keep one state instead: the first call here
// takes the GIL once to create it and leaves it current for every later
// PyGILState_Ensure of the thread, which then only counts.
//
// The state is destroyed when the thread ends, with the GIL taken for the
// purpose; every path that joins these threads does so with the GIL released.
// If the interpreter is finalizing by then, the state is left to the process
// (finalization has already disposed of the states of other threads).
#pragma once

namespace velorunda {

// Call on a native thread that does not hold the GIL, before it takes the GIL.
// Does nothing on a thread that already has a Python thread state (a Python
// thread, or a native thread after its first call), and nothing once the
// interpreter is finalizing.
void keep_python_thread_state();

}  // namespace velorunda
