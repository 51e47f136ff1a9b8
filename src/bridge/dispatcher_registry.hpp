// Process-wide registry of loop dispatchers, keyed by loop identity.
//
// Locking: the registry mutex guards the list only; Python is never called
// while it is held (dispatcher creation and the closed-loop sweep run outside).
#pragma once

#include <Python.h>

#include <memory>

#include "bridge/loop_dispatcher.hpp"

namespace velorunda {

// GIL held. The loop's live dispatcher, created on first use (reading the
// batching settings from the configuration). Creating one also retires the
// dispatchers of loops that have been closed and have nothing in flight
// once what their rings finished is reaped.
// Throws std::runtime_error when the loop has no call_soon_threadsafe.
std::shared_ptr<LoopDispatcher> dispatcher_for_loop(PyObject* loop);

// GIL held. True when `loop.is_closed()` says so (errors count as open).
bool loop_is_closed(PyObject* loop);

// GIL held. Retires the dispatcher of a closed loop and forgets it.
void retire_dispatcher(const std::shared_ptr<LoopDispatcher>& dispatcher);

// GIL held. Retires every dispatcher and empties the registry.
void release_all_dispatchers();

// In a forked child (one thread, no Python call): forgets every dispatcher
// of the parent. The registry's lock is made anew: a thread of the parent may
// have held it at the fork (it may have been waiting for the GIL).
void dispatchers_after_fork_in_child();

// Number of registered dispatchers.
std::size_t dispatcher_count();

}  // namespace velorunda
