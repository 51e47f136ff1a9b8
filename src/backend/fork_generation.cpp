/*
 * Keeps a process-wide fork counter; relaxed atomics suffice because a child bumps it before other
 * threads run.
 */
#include "backend/fork_generation.hpp"

#include <atomic>

namespace velorunda {
namespace {

std::atomic<uint32_t> generation{0};

}  // namespace

uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void advance_fork_generation() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace velorunda
