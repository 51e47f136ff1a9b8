// The configuration functions Python calls (GIL held).
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace velorunda {

void configure(nanobind::dict options);
nanobind::dict get_config();
void reset_config();
void set_worker_count(uint32_t count);
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total);
void drain_handle_pool();
nanobind::tuple get_handle_pool_limits();
void drain_buffer_pool();

extern const char* const kConfigureDoc;

}  // namespace velorunda
