// The process-wide maps from event loop (identity) to its ring instance.
//
// UringRegistry is searched and built on first use; UringInstanceMap holds the
// same instances, is only written when an instance is created and only
// emptied by the stops below. Lock order: the registry's mutex, then the
// instance map's. A thread holding the GIL waits for either with the GIL
// released; Python is never called while either is held.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "uring_backend/uring_instance.hpp"

namespace velorunda {

using UringMap = std::unordered_map<PyObject*, std::shared_ptr<UringInstance>>;

struct UringInstanceMap {
    std::mutex mutex;
    UringMap map;
};

// Built when the module is loaded, destroyed at process exit.
UringInstanceMap& uring_instance_map();

class UringRegistry {
public:
    // Built on first use; its destructor runs at process exit and stops every
    // instance still registered.
    static UringRegistry& instance();

    // GIL held. The loop's running instance, created (and registered in both
    // maps) if it has none; throws std::system_error (with the errno) when no
    // ring can be set up. Creating one
    // also retires the instances of closed loops that have nothing in the kernel.
    // A ring made for another dispatcher (`owner`) of the loop is replaced;
    // `loop_wake_fd` >= 0 makes a ring reaped on the loop side.
    std::shared_ptr<UringInstance> get_or_create_instance(PyObject* loop, uint32_t queue_depth, bool sqpoll,
                                                          int loop_wake_fd, const void* owner);

    // In a forked child (one thread, no Python call): forgets every instance
    // of the parent, leaving its ring and thread alone, and makes the locks anew.
    void forget_after_fork();

    // GIL held (cleanup). Stops every instance (joins with the GIL released),
    // releases their loop references and empties both maps.
    void stop_all();

    ~UringRegistry();
    UringRegistry(const UringRegistry&) = delete;
    UringRegistry& operator=(const UringRegistry&) = delete;

private:
    UringRegistry() = default;

    // GIL held, no ring lock held.
    void sweep_closed_loops(const UringInstance* keep);
    // GIL held, no ring lock held: `instance`'s loop is being collected. Takes
    // it out of both maps and stops it (nothing can come for it any more).
    void release_collected(const std::shared_ptr<UringInstance>& instance);
    // Stops every instance (joins with the GIL released if it is held), empties
    // both maps and returns the loop references the instances still held.
    std::vector<PyObject*> stop_and_take_all();

    std::mutex mutex_;
    UringMap map_;
};

}  // namespace velorunda
