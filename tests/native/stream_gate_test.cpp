#include "backend/stream_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velorunda {
namespace {

TEST(StreamGate, FirstRunsAtOnceLaterOnesWaitInOrder) {
    StreamGate<int> gate;
    EXPECT_TRUE(gate.enter(1));
    EXPECT_FALSE(gate.enter(2));
    EXPECT_FALSE(gate.enter(3));
    EXPECT_EQ(gate.waiting(), 2u);
    EXPECT_EQ(gate.next(), 2);
    EXPECT_EQ(gate.next(), 3);
    EXPECT_EQ(gate.next(), std::nullopt);
    // Free again: the next arrival runs at once.
    EXPECT_TRUE(gate.enter(4));
    EXPECT_EQ(gate.next(), std::nullopt);
}

// A forked child finds the gate busy with its parent's operation, which ends
// in the parent only: the first entry of the new generation runs at once, and
// the parent's waiting ones are never handed out there.
TEST(StreamGate, ANewProcessGenerationForgetsTheParentsState) {
    StreamGate<int> gate;
    EXPECT_TRUE(gate.enter(1, 0));
    EXPECT_FALSE(gate.enter(2, 0));
    EXPECT_TRUE(gate.enter(10, 1));
    EXPECT_FALSE(gate.enter(11, 1));
    EXPECT_EQ(gate.waiting(), 1u);
    EXPECT_EQ(gate.next(), 11);
    EXPECT_EQ(gate.next(), std::nullopt);
    EXPECT_TRUE(gate.enter(12, 1));
}

// Submitters on several threads; whoever gets `true` runs the chain the way a
// worker does. Every item runs exactly once, never two at a time, and each
// submitter's items run in the order it issued them.
TEST(StreamGate, ChainsRunOneAtATimeAndKeepEachSubmittersOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    StreamGate<int> gate;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::mutex ran_mutex;
    std::vector<int> ran;
    auto run_chain = [&](int item) {
        for (std::optional<int> next = item; next; next = gate.next()) {
            if (running.fetch_add(1) != 0) overlap = true;
            {
                std::lock_guard<std::mutex> guard(ran_mutex);
                ran.push_back(*next);
            }
            running.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int item = t * kPerThread + i;
                if (gate.enter(item)) run_chain(item);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(overlap.load());
    ASSERT_EQ(ran.size(), size_t(kThreads * kPerThread));
    std::vector<int> last(kThreads, -1);
    for (int item : ran) {
        const int t = item / kPerThread;
        EXPECT_GT(item, last[t]);
        last[t] = item;
    }
    EXPECT_EQ(gate.next(), std::nullopt);
}

}  // namespace
}  // namespace velorunda
