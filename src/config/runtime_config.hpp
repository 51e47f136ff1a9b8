// The process-wide configuration record and its reader-writer lock.
//
// Readers copy single fields (one shared-lock acquisition per field) when they
// create something; writers replace the whole record under the exclusive lock.
// The lock is always the innermost one: nothing else is locked while it is held.
#pragma once

#include <cstdint>

namespace velorunda {

struct RuntimeConfig {
    uint32_t io_worker_count = 0;  // 0 = automatic
    uint64_t buffer_pool_max = 512;
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t iocp_batch_size = 64;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    uint32_t adaptive_target_latency_us = 1000;
};

// Whole-record validity check (every field, including combinations).
bool config_is_valid(const RuntimeConfig& config);

// Copy of the whole record, taken under the shared lock.
RuntimeConfig config_snapshot();

// Replaces the whole record under the exclusive lock.
void config_store(const RuntimeConfig& config);

// Reads one field under the shared lock.
template <typename T>
T config_get(T RuntimeConfig::* field);

extern template uint32_t config_get<uint32_t>(uint32_t RuntimeConfig::*);
extern template uint64_t config_get<uint64_t>(uint64_t RuntimeConfig::*);
extern template bool config_get<bool>(bool RuntimeConfig::*);

}  // namespace velorunda
