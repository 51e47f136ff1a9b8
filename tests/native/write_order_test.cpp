#include "backend/write_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velorunda {
namespace {

// An item that counts the comparisons made between items, to see how far the
// order searches for the one that leaves.
struct Counted {
    int id;
    static inline std::size_t comparisons = 0;
    friend bool operator==(Counted a, Counted b) {
        ++comparisons;
        return a.id == b.id;
    }
};

}  // namespace
}  // namespace velorunda

template <>
struct std::hash<velorunda::Counted> {
    std::size_t operator()(velorunda::Counted c) const noexcept { return std::hash<int>()(c.id); }
};

namespace velorunda {
namespace {

struct Write {
    int id;
    uint64_t start;
    uint64_t end;
};

// Enters `writes` in order; returns the ids that may run at once.
std::vector<int> enter_all(WriteOrder<int>& order, const std::vector<Write>& writes) {
    std::vector<int> running;
    for (const Write& w : writes)
        if (order.enter(w.id, w.start, w.end)) running.push_back(w.id);
    return running;
}

std::vector<int> leave(WriteOrder<int>& order, int id) {
    std::vector<int> ready;
    order.leave(id, ready);
    return ready;
}

TEST(WriteOrder, DisjointWritesRunAtOnceAndOverlappingOnesWait) {
    WriteOrder<int> order;
    // 1 [0,10) and 2 [10,20) are disjoint; 3 [5,15) meets both; 4 [14,25) meets 2 and 3.
    EXPECT_EQ(enter_all(order, {{1, 0, 10}, {2, 10, 20}, {3, 5, 15}, {4, 14, 25}}), (std::vector<int>{1, 2}));
    EXPECT_EQ(leave(order, 2), std::vector<int>{});  // 3 still waits for 1; 4 for 3
    EXPECT_EQ(leave(order, 1), std::vector<int>{3});
    EXPECT_EQ(leave(order, 3), std::vector<int>{4});
    EXPECT_EQ(leave(order, 4), std::vector<int>{});
    EXPECT_TRUE(order.empty());
}

TEST(WriteOrder, AWriteWaitsForEveryEarlierOneOverItsBytesInIssueOrder) {
    WriteOrder<int> order;
    // Three writes over the same bytes run one after the other, in issue order,
    // whichever of the running ones ends; a touching range (end == start) does not wait.
    EXPECT_EQ(enter_all(order, {{1, 0, 8}, {2, 0, 8}, {3, 4, 6}, {4, 8, 9}}), (std::vector<int>{1, 4}));
    EXPECT_EQ(leave(order, 4), std::vector<int>{});
    EXPECT_EQ(leave(order, 1), std::vector<int>{2});
    EXPECT_EQ(leave(order, 2), std::vector<int>{3});
    // One that meets nothing left in flight runs at once.
    EXPECT_TRUE(order.enter(5, 0, 2));
    EXPECT_FALSE(order.enter(6, 5, 7));  // behind 3
    EXPECT_EQ(leave(order, 3), std::vector<int>{6});
}

TEST(WriteOrder, SeveralWaitingWritesComeOutTogetherInIssueOrder) {
    WriteOrder<int> order;
    // An append-like write covering everything after it holds back every later one.
    EXPECT_EQ(enter_all(order, {{1, 0, UINT64_MAX}, {2, 100, 200}, {3, 300, 400}, {4, 150, 350}}),
              std::vector<int>{1});
    EXPECT_EQ(leave(order, 1), (std::vector<int>{2, 3}));
    EXPECT_EQ(leave(order, 3), std::vector<int>{});
    EXPECT_EQ(leave(order, 2), std::vector<int>{4});
}

TEST(WriteOrder, ReadsTakeTheirPlaceAmongTheWritesAndNeverWaitForOneAnother) {
    WriteOrder<int> order;
    constexpr bool kRead = false;
    // 1 reads [0,8); 2 reads the same bytes and runs with it; 3 writes over them and
    // waits for both; 4 reads [4,6), behind 3; 5 reads [8,12), elsewhere: it runs.
    EXPECT_TRUE(order.enter(1, 0, 8, 0, kRead));
    EXPECT_TRUE(order.enter(2, 0, 8, 0, kRead));
    EXPECT_FALSE(order.enter(3, 2, 8));
    EXPECT_FALSE(order.enter(4, 4, 6, 0, kRead));
    EXPECT_TRUE(order.enter(5, 8, 12, 0, kRead));
    EXPECT_EQ(leave(order, 1), std::vector<int>{});  // 3 still waits for 2
    EXPECT_EQ(leave(order, 2), std::vector<int>{3});
    // A read behind the write that another read behind it does not hold back.
    EXPECT_FALSE(order.enter(6, 0, 3, 0, kRead));
    EXPECT_EQ(leave(order, 3), (std::vector<int>{4, 6}));
    EXPECT_EQ(leave(order, 5), std::vector<int>{});
    EXPECT_EQ(leave(order, 4), std::vector<int>{});
    EXPECT_EQ(leave(order, 6), std::vector<int>{});
    EXPECT_TRUE(order.empty());
}

TEST(WriteOrder, ReadsLeavingOutOfOrderAmongReadsKeepTheWritesAfterThemWaiting) {
    WriteOrder<int> order;
    constexpr bool kRead = false;
    // Reads alone, left out of the order they came in; then a write over two of
    // those still in flight waits for both, and a read behind it for the write.
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(order.enter(i, uint64_t(i) * 10, uint64_t(i) * 10 + 10, 0, kRead));
    EXPECT_EQ(leave(order, 1), std::vector<int>{});
    EXPECT_EQ(leave(order, 3), std::vector<int>{});
    EXPECT_FALSE(order.enter(5, 0, 100));
    EXPECT_FALSE(order.enter(6, 20, 30, 0, kRead));
    EXPECT_EQ(leave(order, 4), std::vector<int>{});
    EXPECT_EQ(leave(order, 2), std::vector<int>{5});
    EXPECT_EQ(leave(order, 5), std::vector<int>{6});
    EXPECT_EQ(leave(order, 6), std::vector<int>{});
    EXPECT_TRUE(order.empty());
}

TEST(WriteOrder, AReadThatEndsLetsTheWritesBehindItGoInIssueOrder) {
    WriteOrder<int> order;
    constexpr bool kRead = false;
    // 1 writes elsewhere; 2 reads [0,100); 3 and 4 write inside it, 5 reads
    // behind 3, 6 writes behind 1 only, 7 behind 4 only.
    EXPECT_TRUE(order.enter(1, 200, 210));
    EXPECT_TRUE(order.enter(2, 0, 100, 0, kRead));
    EXPECT_FALSE(order.enter(3, 0, 10));
    EXPECT_FALSE(order.enter(4, 50, 60));
    EXPECT_FALSE(order.enter(5, 5, 8, 0, kRead));
    EXPECT_FALSE(order.enter(6, 200, 205));
    EXPECT_FALSE(order.enter(7, 55, 58));
    EXPECT_EQ(leave(order, 2), (std::vector<int>{3, 4}));
    EXPECT_EQ(leave(order, 4), std::vector<int>{7});
    EXPECT_EQ(leave(order, 1), std::vector<int>{6});
    EXPECT_EQ(leave(order, 3), std::vector<int>{5});
    for (int id : {5, 6, 7}) EXPECT_EQ(leave(order, id), std::vector<int>{});
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(order.has_writes());
}

TEST(WriteOrder, ABarrierWaitsForEveryEarlierWriteAndHoldsNothingAfterIt) {
    WriteOrder<int> order;
    constexpr bool kRead = false;
    // 1 and 2 write apart, 3 reads; the barrier 4 waits for both writes (not the
    // read). The write 5 and the read 6, over every byte, do not wait for it.
    EXPECT_TRUE(order.enter(1, 0, 4));
    EXPECT_TRUE(order.enter(2, 100, 104));
    EXPECT_TRUE(order.enter(3, 200, 204, 0, kRead));
    EXPECT_TRUE(order.has_writes());
    EXPECT_FALSE(order.enter_barrier(4));
    EXPECT_TRUE(order.enter(5, 300, 304));
    EXPECT_FALSE(order.enter(6, 0, 400, 0, kRead));  // behind the writes 1, 2 and 5 only
    EXPECT_EQ(leave(order, 5), std::vector<int>{});
    EXPECT_EQ(leave(order, 2), std::vector<int>{});
    EXPECT_EQ(leave(order, 1), (std::vector<int>{4, 6}));
    EXPECT_EQ(leave(order, 4), std::vector<int>{});  // nothing was behind it
    EXPECT_FALSE(order.has_writes());
    EXPECT_TRUE(order.enter_barrier(7));    // no write in flight: it runs at once
    EXPECT_TRUE(order.enter(8, 500, 504));  // past the read 6, still in flight
    EXPECT_EQ(leave(order, 3), std::vector<int>{});
    EXPECT_EQ(leave(order, 6), std::vector<int>{});
    EXPECT_EQ(leave(order, 8), std::vector<int>{});
    EXPECT_EQ(leave(order, 7), std::vector<int>{});
    EXPECT_TRUE(order.empty());
    // A forked child's barrier waits for none of its parent's writes.
    EXPECT_TRUE(order.enter(9, 0, 4, 0));
    EXPECT_TRUE(order.enter_barrier(10, 1));
    EXPECT_FALSE(order.has_writes(1));
}

TEST(WriteOrder, LeavingAnUnknownWriteChangesNothing) {
    WriteOrder<int> order;
    EXPECT_TRUE(order.enter(1, 0, 4));
    EXPECT_FALSE(order.enter(2, 0, 4));
    EXPECT_EQ(leave(order, 7), std::vector<int>{});
    EXPECT_EQ(leave(order, 1), std::vector<int>{2});
}

TEST(WriteOrder, ANewGenerationForgetsTheWritesOfTheOldOne) {
    // A forked child: the parent's writes never end there.
    WriteOrder<int> order;
    EXPECT_TRUE(order.enter(1, 0, 4, 0));
    EXPECT_FALSE(order.enter(2, 0, 4, 0));
    EXPECT_TRUE(order.enter(3, 0, 4, 1));
    EXPECT_FALSE(order.enter(4, 2, 6, 1));
    EXPECT_EQ(leave(order, 1), std::vector<int>{});
    EXPECT_EQ(leave(order, 3), std::vector<int>{4});
}

// Tens of thousands of reads in flight at once (one read_many of many ranges):
// each that ends is found without a search through the others, whichever order
// they end in, also with a write waiting behind them all.
TEST(WriteOrder, FindingTheTransferThatEndsTakesNoSearchThroughTheOthers) {
    constexpr int kReads = 20000;
    constexpr bool kRead = false;
    struct Case {
        const char* name;
        bool last_first;   // the reads end last first, else in issue order
        bool write_after;  // a write over all their bytes waits behind them
    };
    for (const Case& c : {Case{"in issue order", false, false}, Case{"last first", true, false},
                          Case{"last first, a write behind them", true, true}}) {
        SCOPED_TRACE(c.name);
        WriteOrder<Counted> order;
        Counted::comparisons = 0;
        for (int i = 0; i < kReads; ++i)
            ASSERT_TRUE(order.enter(Counted{i}, uint64_t(i) * 8, uint64_t(i) * 8 + 8, 0, kRead));
        if (c.write_after) {
            ASSERT_FALSE(order.enter(Counted{kReads}, 0, uint64_t(kReads) * 8));
        }
        std::vector<Counted> ready;
        for (int n = 0; n < kReads; ++n) {
            order.leave(Counted{c.last_first ? kReads - 1 - n : n}, ready);
            ASSERT_EQ(ready.size(), c.write_after && n == kReads - 1 ? 1u : 0u)
                << "after " << n + 1 << " left";
        }
        if (c.write_after) {
            EXPECT_EQ(ready[0].id, kReads);
            order.leave(Counted{kReads}, ready);
        }
        EXPECT_TRUE(order.empty());
        // A few per transfer entered and left, not some share of those in flight.
        EXPECT_LE(Counted::comparisons, std::size_t(8) * kReads);
    }
}

// One thread issues writes over a few ranges; worker threads run whatever the
// order hands out and end it, as the pool does. Two writes that meet never
// run at once, and the earlier one always ends before the later one starts.
TEST(WriteOrder, WorkersNeverRunMeetingWritesTogetherOrOutOfOrder) {
    constexpr int kWrites = 3000;
    constexpr int kWorkers = 4;
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, 8}, {4, 12}, {12, 16}, {0, 16}, {20, 24}};
    WriteOrder<int> order;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> runnable;
    std::vector<int> started(kWrites, -1);  // the step at which each began and ended
    std::vector<int> ended(kWrites, -1);
    int step = 0;
    int finished = 0;
    auto range_of = [&](int id) { return ranges[std::size_t(id) % ranges.size()]; };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                int id = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return !runnable.empty() || finished >= kWrites; });
                    if (runnable.empty()) return;
                    id = runnable.front();
                    runnable.pop_front();
                    started[std::size_t(id)] = step++;
                }
                std::this_thread::yield();
                std::vector<int> ready;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ended[std::size_t(id)] = step++;
                }
                order.leave(id, ready);
                std::lock_guard<std::mutex> lock(mutex);
                runnable.insert(runnable.end(), ready.begin(), ready.end());
                ++finished;
                changed.notify_all();
            }
        });
    }
    for (int id = 0; id < kWrites; ++id) {
        const auto [start, end] = range_of(id);
        if (order.enter(id, start, end)) {
            std::lock_guard<std::mutex> lock(mutex);
            runnable.push_back(id);
            changed.notify_one();
        }
    }
    for (auto& worker : workers) worker.join();

    ASSERT_EQ(finished, kWrites);
    EXPECT_TRUE(order.empty());
    // Each write against the last earlier one over each range it meets.
    for (int later = 0; later < kWrites; ++later) {
        for (int earlier = std::max(0, later - int(ranges.size())); earlier < later; ++earlier) {
            const auto [a0, a1] = range_of(earlier);
            const auto [b0, b1] = range_of(later);
            if (a0 < b1 && b0 < a1) {
                ASSERT_LT(ended[std::size_t(earlier)], started[std::size_t(later)])
                    << earlier << " then " << later;
            }
        }
    }
}

}  // namespace
}  // namespace velorunda
