#include "uring_backend/uring_registry.hpp"

#include <exception>

#include <nanobind/nanobind.h>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge/dispatcher_registry.hpp"
#include "module/left_to_process.hpp"
#include "uring_backend/uring_backend.hpp"
#include "uring_backend/uring_gil.hpp"

namespace nb = nanobind;

namespace velorunda {
namespace {

UringInstanceMap g_instance_map;

// Stops every instance of `map` and collects the loop references they still
// hold (the caller releases them once no ring lock is held). `map` is the
// caller's own, out of the registry; stop_and_join joins with the GIL released.
void stop_each(UringMap& map, std::vector<PyObject*>& loops) {
    for (auto& entry : map) {
        std::shared_ptr<UringInstance> held = entry.second;
        if (!held) continue;
        held->stop_and_join();
        if (PyObject* loop = held->take_loop()) loops.push_back(loop);
    }
}

}  // namespace

UringInstanceMap& uring_instance_map() { return g_instance_map; }

UringRegistry& UringRegistry::instance() {
    static UringRegistry registry;
    return registry;
}

std::shared_ptr<UringInstance> UringRegistry::get_or_create_instance(PyObject* loop, uint32_t queue_depth,
                                                                     bool sqpoll, int loop_wake_fd,
                                                                     const void* owner) {
    std::shared_ptr<UringInstance> created;
    std::shared_ptr<UringInstance> replaced;
    std::exception_ptr failure;
    {
        auto lock = lock_releasing_gil(mutex_);
        auto it = map_.find(loop);
        if (it != map_.end()) {
            if (it->second && it->second->running() && it->second->owner() == owner &&
                it->second->serves(loop))
                return it->second;
            replaced = std::move(it->second);
            map_.erase(it);
        }
        // Created under the registry's lock: one ring per loop.
        try {
            created = UringInstance::make(loop, queue_depth, sqpoll, loop_wake_fd, owner);
        } catch (const std::system_error&) {
            failure = std::current_exception();
        }
        if (created) {
            map_[loop] = created;
            auto map_lock = lock_releasing_gil(uring_instance_map().mutex);
            uring_instance_map().map[loop] = created;
        }
    }
    if (replaced) {
        // A stopped instance left in the map (its stopper normally removes
        // it): make sure it is stopped and its loop released.
        replaced->stop_and_join();
        Py_XDECREF(replaced->take_loop());
        replaced.reset();
    }
    if (failure) std::rethrow_exception(failure);
    if (created) {
        // The ring goes as soon as its loop is collected (a loop dropped
        // without being closed), not at the next ring made.
        std::weak_ptr<UringInstance> weak = created;
        nb::object on_collected = nb::cpp_function([weak](nb::handle) {
            if (std::shared_ptr<UringInstance> instance = weak.lock())
                UringRegistry::instance().release_collected(instance);
        });
        created->track_loop(on_collected.ptr());
        sweep_closed_loops(created.get());
    }
    return created;
}

void UringRegistry::sweep_closed_loops(const UringInstance* keep) {
    // 1. Candidates, with a reference to each loop so that asking the loop
    //    below is safe even if a cleanup releases the instance's reference.
    std::vector<std::pair<std::shared_ptr<UringInstance>, PyObject*>> candidates;
    std::vector<std::shared_ptr<UringInstance>> closed;
    {
        auto lock = lock_releasing_gil(mutex_);
        for (auto& entry : map_) {
            const std::shared_ptr<UringInstance>& instance = entry.second;
            if (!instance || instance.get() == keep) continue;
            // Stopped with its loop's dispatcher (the loop was closed): goes as well.
            if (!instance->running() && instance->idle()) {
                closed.push_back(instance);
                continue;
            }
            if (!instance->running() || !instance->idle()) continue;
            // Our own reference, for asking it below.
            PyObject* loop = instance->loop();
            if (!loop) {
                // Collected: no operation can come for it any more.
                if (instance->loop_collected()) closed.push_back(instance);
                continue;
            }
            candidates.emplace_back(instance, loop);
        }
    }
    if (candidates.empty() && closed.empty()) return;
    // 2. Ask each loop, with no ring lock held (is_closed is Python code).
    for (auto& candidate : candidates) {
        if (loop_is_closed(candidate.second)) closed.push_back(candidate.first);
    }
    // 3. Take the closed, idle ones out of both maps (unless a cleanup or
    //    another sweep got there first), then stop them outside the locks.
    std::vector<std::shared_ptr<UringInstance>> removed;
    if (!closed.empty()) {
        auto lock = lock_releasing_gil(mutex_);
        for (auto& instance : closed) {
            auto it = map_.find(instance->key());
            if (it == map_.end() || it->second != instance || !instance->idle()) continue;
            map_.erase(it);
            auto map_lock = lock_releasing_gil(uring_instance_map().mutex);
            auto mit = uring_instance_map().map.find(instance->key());
            if (mit != uring_instance_map().map.end() && mit->second == instance)
                uring_instance_map().map.erase(mit);
            removed.push_back(instance);
        }
    }
    closed.clear();
    // Out of the maps, these instances are reached by nothing but their
    // remaining owners: releasing their loop references here is exclusive.
    for (auto& instance : removed) {
        instance->stop_and_join();
        Py_XDECREF(instance->take_loop());
    }
    removed.clear();
    for (auto& candidate : candidates) Py_DECREF(candidate.second);
}

void UringRegistry::release_collected(const std::shared_ptr<UringInstance>& instance) {
    bool removed = false;
    {
        auto lock = lock_releasing_gil(mutex_);
        auto it = map_.find(instance->key());
        if (it != map_.end() && it->second == instance) {
            map_.erase(it);
            removed = true;
        }
        auto map_lock = lock_releasing_gil(uring_instance_map().mutex);
        auto mit = uring_instance_map().map.find(instance->key());
        if (mit != uring_instance_map().map.end() && mit->second == instance) {
            uring_instance_map().map.erase(mit);
            removed = true;
        }
    }
    if (!removed) return;  // a cleanup or a sweep took it out first, and stops it
    instance->stop_and_join();
    Py_XDECREF(instance->take_loop());
}

std::vector<PyObject*> UringRegistry::stop_and_take_all() {
    std::vector<PyObject*> loops;
    UringMap registered;
    UringMap listed;
    {
        auto lock = lock_maybe_releasing_gil(mutex_);
        registered.swap(map_);
        auto map_lock = lock_maybe_releasing_gil(uring_instance_map().mutex);
        listed.swap(uring_instance_map().map);
    }
    // Stopped once out of the maps, with no lock held: a ring's thread being
    // joined may be running the hook of a collected loop, which takes these
    // locks (and, finding nothing, leaves the ring to this stop).
    stop_each(registered, loops);
    stop_each(listed, loops);
    // Instances no backend owns are destroyed here: their rings are exited.
    registered.clear();
    listed.clear();
    return loops;
}

void UringRegistry::stop_all() {
    for (PyObject* loop : stop_and_take_all()) Py_DECREF(loop);
}

UringRegistry::~UringRegistry() {
    // Process exit: the interpreter may already be finalized, in which case
    // the loop references are left to the dying process.
    std::vector<PyObject*> loops = stop_and_take_all();
    if (python_usable() && !loops.empty()) {
        GilAcquire gil;
        for (PyObject* loop : loops) Py_DECREF(loop);
    }
}

void UringRegistry::forget_after_fork() {
    new (&mutex_) std::mutex();
    new (&uring_instance_map().mutex) std::mutex();
    std::vector<std::shared_ptr<UringInstance>> kept;
    for (UringMap* map : {&map_, &uring_instance_map().map}) {
        for (auto& entry : *map) {
            if (!entry.second) continue;
            entry.second->forget_after_fork();
            kept.push_back(entry.second);
        }
        map->clear();
    }
    leave_to_process(std::move(kept));
}

void stop_all_rings() { UringRegistry::instance().stop_all(); }

}  // namespace velorunda
