#include "backend/write_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace velorunda
