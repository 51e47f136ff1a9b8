// Keeps the operations of one stream (a pipe, a socket, a character device, a
// pseudo file) in the order they were issued, one at a time.
//
// A stream has no byte ranges to reserve: where an operation starts depends on
// the one before it, and two reads of a pipe in flight at once would race for
// its bytes. The first operation to arrive runs; later ones wait here. The
// thread that ends an operation asks for the next one and runs it, so no
// thread ever waits on the gate itself.
//
// A forked child inherits the gate as its parent left it, busy with an
// operation that runs, and ends, in the parent only: enter() is given the
// process generation (fork_generation.hpp) and forgets the state of an earlier
// one (the parent's operations it lists are the parent's, never run here).
//
// Locking: `mutex_` guards the queue, `busy_` and `generation_`; nothing is run
// under it. Invariant (within a generation): `busy_` is true exactly from an
// enter() that returned true until the next() that returns nothing, and the
// queue is empty whenever it is false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velorunda {

template <typename Item>
class StreamGate {
public:
    // True: the caller runs `item` now. False: it waits behind the running one
    // and is handed out by a later next().
    bool enter(Item item, uint32_t generation = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (generation != generation_) {
            waiting_.clear();
            busy_ = false;
            generation_ = generation;
        }
        if (!busy_) {
            busy_ = true;
            return true;
        }
        waiting_.push_back(std::move(item));
        return false;
    }

    // Called by whoever ended the running operation: the next one to run, or
    // nothing, in which case the gate is free again.
    std::optional<Item> next() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiting_.empty()) {
            busy_ = false;
            return std::nullopt;
        }
        Item item = std::move(waiting_.front());
        waiting_.pop_front();
        return item;
    }

    std::size_t waiting() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waiting_.size();
    }

private:
    std::mutex mutex_;
    std::deque<Item> waiting_;
    bool busy_ = false;
    uint32_t generation_ = 0;
};

}  // namespace velorunda
