/*
 * Keeps the single RuntimeConfig record behind a reader-writer lock: snapshots and single-field
 * reads share it, whole-record stores take it exclusively.
 */
#include "config/runtime_config.hpp"

#include <mutex>
#include <shared_mutex>

namespace velorunda {
namespace {

struct ConfigStore {
    std::shared_mutex lock;
    RuntimeConfig record;
};

// A function-local static, so the store is built on first use with thread-safe initialisation.
ConfigStore& store() {
    static ConfigStore instance;
    return instance;
}

}  // namespace

// Example: close_timeout_ms 0 or 30001 fails, as does handle_pool_max_total 32 with
// handle_pool_max_per_key 64.
bool config_is_valid(const RuntimeConfig& c) {
    return c.io_worker_count <= 128 && c.buffer_pool_max != 0 && c.buffer_size != 0 &&
           c.close_timeout_ms >= 1 && c.close_timeout_ms <= 30000 && c.handle_pool_max_per_key != 0 &&
           c.handle_pool_max_total != 0 && c.handle_pool_max_total >= c.handle_pool_max_per_key &&
           c.iocp_batch_size >= 1 && c.iocp_batch_size <= 256 && c.io_uring_queue_depth >= 1 &&
           c.io_uring_queue_depth <= 4096 && c.adaptive_target_latency_us >= 1 &&
           c.adaptive_target_latency_us <= 10000;
}

RuntimeConfig config_snapshot() {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record;
}

void config_store(const RuntimeConfig& config) {
    ConfigStore& s = store();
    std::unique_lock guard(s.lock);
    s.record = config;
}

template <typename T>
T config_get(T RuntimeConfig::* field) {
    ConfigStore& s = store();
    std::shared_lock guard(s.lock);
    return s.record.*field;
}

// Only these three field types are instantiated, which covers every RuntimeConfig field; a field
// of another type would fail to link.
template uint32_t config_get<uint32_t>(uint32_t RuntimeConfig::*);
template uint64_t config_get<uint64_t>(uint64_t RuntimeConfig::*);
template bool config_get<bool>(bool RuntimeConfig::*);

}  // namespace velorunda
