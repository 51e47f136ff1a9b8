// Hand-off of finished work from worker threads to whichever of them is
// delivering at the moment.
//
// Delivering a result means taking the GIL, which the event loop's thread holds
// most of the time it runs. If every worker took it for its own result, each
// would wait there instead of starting its next task (a convoy behind the
// loop). Instead a worker queues its result and, unless another worker is
// already delivering, becomes the deliverer: it takes batches out of the queue
// and hands them to `deliver` until the queue is empty. A worker that finds a
// deliverer active returns at once to its next task; its result goes out with
// the deliverer's next batch. A result never waits for anything but an active
// deliverer, which only waits for the GIL.
//
// Locking: `mutex_` guards the queue; the deliverer runs `deliver` with no lock
// held. At most one thread delivers at a time (`delivering_`), and every queued
// item is delivered exactly once: a deliverer that stops looks at the queue
// again after giving up its role (see finish()).
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace velorunda {

template <typename Item>
class CompletionHandoff {
public:
    // Queues `item`; delivers it (and whatever else is queued) through
    // `deliver(std::vector<Item>&)` unless another thread is delivering.
    template <typename Deliver>
    void finish(Item item, Deliver&& deliver) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(std::move(item));
        }
        for (;;) {
            bool expected = false;
            if (!delivering_.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
                return;  // the active deliverer takes it
            std::vector<Item> batch;
            for (;;) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    batch.swap(queue_);
                }
                if (batch.empty()) break;
                deliver(batch);
                batch.clear();
            }
            delivering_.store(false, std::memory_order_seq_cst);
            // An item queued after the last look but before the role was given
            // up saw a deliverer and left: take the role again for it.
            std::lock_guard<std::mutex> guard(mutex_);
            if (queue_.empty()) return;
        }
    }

    std::size_t queued() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queue_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Item> queue_;
    std::atomic<bool> delivering_{false};
};

}  // namespace velorunda
