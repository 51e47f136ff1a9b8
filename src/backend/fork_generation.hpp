// Which process this is, as a count of forks: state left by a parent (writes
// in flight there, say) is recognised in the child by an older number.
#pragma once

#include <cstdint>

namespace velorunda {

// Any thread.
uint32_t fork_generation();
// In a forked child, before any other thread runs.
void advance_fork_generation();

}  // namespace velorunda
