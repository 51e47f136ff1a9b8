#include "module/cleanup.hpp"

#include "backend/fs_request.hpp"
#include "backend/io_backend_base.hpp"
#include "bridge/dispatcher_registry.hpp"
#include "bridge/flush_timer.hpp"
#include "bridge/gil.hpp"
#include "config/runtime_config.hpp"
#include "pool/global_thread_pool.hpp"
#include "uring_backend/uring_backend.hpp"

namespace velorunda {

void cleanup() {
    stop_all_rings();
    {
        GilRelease release;
        // Workers stuck in a stalled system call are left to end on their own.
        GlobalThreadPool::instance().shutdown(
            std::chrono::milliseconds(config_get(&RuntimeConfig::close_timeout_ms)));
    }
    release_all_dispatchers();
    {
        GilRelease release;
        FlushTimer::instance().stop();
    }
    clear_binding_caches();
    forget_fs_loop();
}

}  // namespace velorunda
