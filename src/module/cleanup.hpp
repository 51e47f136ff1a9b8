// Stops the module's threads and releases its references to event loops.
#pragma once

namespace velorunda {

// GIL held. Rings first, then the worker pool, then the dispatchers; every
// join happens with the GIL released. Safe to call any number of times.
void cleanup();

}  // namespace velorunda
