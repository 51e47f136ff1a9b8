/*
 * Tests CompletionHandoff<int>, where finish(item, deliver) queues an item and queued() counts
 * items not yet passed to deliver. The tests expect a caller that finds no delivery in progress to
 * hand items to deliver in batches until the queue is empty. A caller that finds another thread
 * delivering leaves its item for that thread and returns at once. The three tests cover a lone
 * caller, a deliverer held at a test-owned mutex while others queue, and eight threads racing,
 * where each item must arrive exactly once and never with two deliverers at a time.
 */
#include "pool/completion_handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velorunda {
namespace {

TEST(CompletionHandoffTest, LoneItemIsDeliveredByItsOwnThread) {
    CompletionHandoff<int> handoff;
    std::vector<int> delivered;
    handoff.finish(
        7, [&](std::vector<int>& batch) { delivered.insert(delivered.end(), batch.begin(), batch.end()); });
    EXPECT_EQ(delivered, std::vector<int>{7});
    EXPECT_EQ(handoff.queued(), 0u);
}

TEST(CompletionHandoffTest, FinishingWhileAnotherDeliversReturnsAtOnceAndIsDeliveredByIt) {
    CompletionHandoff<int> handoff;
    std::mutex gate;  // held by the test: the deliverer's "GIL"
    std::unique_lock<std::mutex> held(gate);
    std::atomic<bool> in_deliver{false};
    std::vector<int> delivered;  // touched by the delivering thread only
    auto deliver = [&](std::vector<int>& batch) {
        in_deliver = true;
        std::lock_guard<std::mutex> wait_for_gate(gate);
        delivered.insert(delivered.end(), batch.begin(), batch.end());
    };
    std::thread first([&] { handoff.finish(1, deliver); });
    while (!in_deliver) std::this_thread::yield();
    // The first thread is stuck delivering: the others queue and go on.
    std::thread second([&] { handoff.finish(2, deliver); });
    // second.join() returns while the first thread is still blocked inside deliver, which shows
    // that finish does not wait for the active deliverer.
    second.join();
    handoff.finish(3, deliver);
    // Items 2 and 3 stay queued because the only deliverer is blocked waiting for the gate.
    EXPECT_EQ(handoff.queued(), 2u);
    held.unlock();
    first.join();
    // Once the gate opens, the first thread delivers its own item and then keeps draining, so 2
    // and 3 follow in queue order before its finish returns.
    EXPECT_EQ(delivered, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(handoff.queued(), 0u);
}

TEST(CompletionHandoffTest, ManyThreadsEveryItemExactlyOnceAndOneDelivererAtATime) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    CompletionHandoff<int> handoff;
    std::vector<std::atomic<int>> seen(kThreads * kPerThread);
    std::atomic<int> deliverers{0};
    std::atomic<int> overlap{0};
    std::atomic<long> batches{0};
    auto deliver = [&](std::vector<int>& batch) {
        // A nonzero result from fetch_add means another thread was inside deliver at the same
        // moment.
        if (deliverers.fetch_add(1) != 0) ++overlap;
        ++batches;
        for (int item : batch) seen[std::size_t(item)].fetch_add(1);
        deliverers.fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) handoff.finish(t * kPerThread + i, deliver);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(handoff.queued(), 0u);  // nothing stranded once every finish has returned
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    // Batching can only merge items, so 8 × 20000 = 160000 is the most batches possible.
    EXPECT_LE(batches.load(), long(kThreads) * kPerThread);
}

}  // namespace
}  // namespace velorunda
