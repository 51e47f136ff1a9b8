#include "bridge/dispatcher_registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "bridge/gil.hpp"
#include "bridge/py_globals.hpp"
#include "config/runtime_config.hpp"
#include "module/left_to_process.hpp"

namespace velorunda {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<PyObject*, std::shared_ptr<LoopDispatcher>>> entries;
};

// Built when the shared object is loaded; its storage is released at exit
// without retiring the dispatchers it still lists (no interpreter by then).
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

[[maybe_unused]] const bool registry_built_at_load = (registry(), true);

std::shared_ptr<LoopDispatcher> find_locked(Registry& r, PyObject* loop) {
    for (auto& [key, dispatcher] : r.entries)
        if (key == loop) return dispatcher;
    return nullptr;
}

void sweep_closed_loops(Registry& r) {
    std::vector<std::shared_ptr<LoopDispatcher>> listed;
    {
        auto lock = lock_releasing_gil(r.mutex);
        for (auto& entry : r.entries) listed.push_back(entry.second);
    }
    for (auto& d : listed) {
        // Our own reference: asking it runs Python code, which may retire d.
        PyObject* loop = d->loop();
        if (!loop) continue;
        const bool closed = loop_is_closed(loop);
        Py_DECREF(loop);
        if (!closed) continue;
        // A closed loop runs no more drains: what its ring has finished is
        // reaped here. Operations still running keep it for a later sweep.
        if (d->in_flight.load(std::memory_order_acquire) != 0) d->reap_for_closed_loop();
        if (d->in_flight.load(std::memory_order_acquire) == 0) retire_dispatcher(d);
    }
}

}  // namespace

bool loop_is_closed(PyObject* loop) {
    // Asked before every operation: an interned name and a method call that
    // makes no bound method keep it free of allocations. Never released.
    static PyObject* const name = PyUnicode_InternFromString("is_closed");
    if (!name) {
        PyErr_Clear();
        return false;
    }
    PyObject* result = call_method_noargs(loop, name);
    if (!result) {
        PyErr_Clear();
        return false;
    }
    const int closed = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (closed < 0) PyErr_Clear();
    return closed == 1;
}

std::shared_ptr<LoopDispatcher> dispatcher_for_loop(PyObject* loop) {
    release_parked_operations();
    Registry& r = registry();
    {
        auto lock = lock_releasing_gil(r.mutex);
        if (auto found = find_locked(r, loop)) return found;
    }
    sweep_closed_loops(r);
    const uint32_t max_batch = config_get(&RuntimeConfig::iocp_batch_size);
    const bool adaptive = config_get(&RuntimeConfig::adaptive_batch);
    const uint32_t target = config_get(&RuntimeConfig::adaptive_target_latency_us);
    std::shared_ptr<LoopDispatcher> created = LoopDispatcher::create(loop, max_batch, adaptive, target);
    std::shared_ptr<LoopDispatcher> winner;
    {
        auto lock = lock_releasing_gil(r.mutex);
        winner = find_locked(r, loop);
        if (!winner) {
            r.entries.emplace_back(loop, created);
            return created;
        }
    }
    created->retire();
    return winner;
}

void retire_dispatcher(const std::shared_ptr<LoopDispatcher>& dispatcher) {
    Registry& r = registry();
    {
        auto lock = lock_releasing_gil(r.mutex);
        std::erase_if(r.entries, [&](const auto& entry) { return entry.second == dispatcher; });
    }
    dispatcher->retire();
}

void release_all_dispatchers() {
    Registry& r = registry();
    std::vector<std::pair<PyObject*, std::shared_ptr<LoopDispatcher>>> taken;
    {
        auto lock = lock_releasing_gil(r.mutex);
        taken.swap(r.entries);
    }
    for (auto& entry : taken) entry.second->retire();
    release_parked_operations();
}

void dispatchers_after_fork_in_child() {
    Registry& r = registry();
    new (&r.mutex) std::mutex();
    for (auto& entry : r.entries) entry.second->forget_after_fork();
    // Their references are the parent's objects' copies: left to the process.
    leave_to_process(std::move(r.entries));
    r.entries.clear();
    forget_parked_after_fork();
}

std::size_t dispatcher_count() {
    Registry& r = registry();
    auto lock = lock_releasing_gil(r.mutex);
    return r.entries.size();
}

}  // namespace velorunda
