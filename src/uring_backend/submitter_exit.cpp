/*
 * Keeps, per thread, the rings it submitted to, held weakly so that a dropped ring is skipped.
 * When the thread's list is destroyed at thread exit, each ring still alive is settled against one
 * shared deadline. Threads marked exempt record nothing.
 */
#include "uring_backend/submitter_exit.hpp"

#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "config/runtime_config.hpp"
#include "uring_backend/uring_instance.hpp"

namespace velorunda {
namespace {

int64_t steady_ns() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SubmittedRings {
public:
    void add(UringInstance& ring) {
        // Repeat submissions to the same ring skip the scan; last_ is compared by address only.
        if (&ring == last_) return;
        std::erase_if(rings_, [](const Entry& e) { return e.weak.expired(); });
        for (const Entry& e : rings_)
            if (e.ring == &ring) {
                last_ = &ring;
                return;
            }
        rings_.push_back(Entry{&ring, ring.weak_from_this()});
        last_ = &ring;
    }

    ~SubmittedRings() {
        if (rings_.empty()) return;
        // One deadline covers all rings: with close_timeout_ms 500, every ring together gets at
        // most 500 ms, not 500 ms each.
        const int64_t deadline =
            steady_ns() + int64_t(config_get(&RuntimeConfig::close_timeout_ms)) * 1'000'000;
        for (const Entry& e : rings_)
            if (std::shared_ptr<UringInstance> ring = e.weak.lock())
                ring->settle_before_submitter_exits(deadline);
    }

private:
    struct Entry {
        const UringInstance* ring;  // identity only
        std::weak_ptr<UringInstance> weak;
    };
    std::vector<Entry> rings_;
    const UringInstance* last_ = nullptr;
};

thread_local SubmittedRings submitted;
thread_local bool exempt = false;

}  // namespace

void remember_submission(UringInstance& ring) {
    if (!exempt) submitted.add(ring);
}

void never_wait_at_thread_exit() { exempt = true; }

}  // namespace velorunda
