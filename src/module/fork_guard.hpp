// A forked child starts with none of the parent's rings, workers, timers or
// loop dispatchers: it makes its own on first use, and never touches (or
// cancels, or reaps) what it shares with the parent.
#pragma once

namespace velorunda {

// Registers the fork handlers once per process.
void install_fork_handlers();

}  // namespace velorunda
