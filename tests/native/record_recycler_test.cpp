#include "backend/record_recycler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velorunda {
namespace {

// Counts the records alive and ever made.
struct Record {
    static inline std::atomic<long> alive{0};
    static inline std::atomic<long> made{0};
    Record() {
        ++alive;
        ++made;
    }
    ~Record() { --alive; }
};

class RecordRecyclerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Record::alive = 0;
        Record::made = 0;
    }
};

Record* take_or_make(RecordCache<Record>& cache) {
    if (Record* r = cache.take()) return r;
    return new Record();
}

TEST_F(RecordRecyclerTest, RecordsMadeOnOneCacheAndGivenToAnotherAreReused) {
    {
        RecordDepot<Record> depot(1024);
        RecordCache<Record> maker(depot, 64);
        RecordCache<Record> ender(depot, 64);
        for (int i = 0; i < 100000; ++i) ender.give(take_or_make(maker));
        // Only the first fill of the ender's list and the half it keeps after
        // each hand-over were ever allocated; everything after came back.
        EXPECT_LE(Record::made.load(), 64 + 32);
        EXPECT_EQ(Record::alive.load(), Record::made.load());  // nothing freed meanwhile
    }
    EXPECT_EQ(Record::alive.load(), 0);  // caches hand back, the depot frees
}

TEST_F(RecordRecyclerTest, DepotBeyondItsLimitFreesRecords) {
    RecordDepot<Record> depot(10);
    std::vector<Record*> batch;
    for (int i = 0; i < 25; ++i) batch.push_back(new Record());
    depot.put(batch, 15);  // the last 15: 10 kept, 5 freed
    EXPECT_EQ(batch.size(), 10u);
    EXPECT_EQ(depot.size(), 10u);
    EXPECT_EQ(Record::alive.load(), 20);
    depot.put(batch, batch.size());  // the depot is full: all freed
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(Record::alive.load(), 10);
    std::vector<Record*> back;
    depot.take(back, 4);
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(depot.size(), 6u);
    for (Record* r : back) delete r;
}

TEST_F(RecordRecyclerTest, EndingCacheHandsItsRecordsToTheDepot) {
    RecordDepot<Record> depot(100);
    {
        RecordCache<Record> cache(depot, 8);
        for (int i = 0; i < 5; ++i) cache.give(new Record());
        EXPECT_EQ(cache.size(), 5u);
    }
    EXPECT_EQ(depot.size(), 5u);
    RecordCache<Record> next(depot, 8);
    Record* r = next.take();  // refilled from the depot: half a list
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(next.size(), 3u);
    EXPECT_EQ(depot.size(), 1u);
    next.give(r);
}

TEST_F(RecordRecyclerTest, ThreadsPassingRecordsAllocateOnlyAtTheStart) {
    constexpr int kCount = 200000;
    constexpr std::size_t kInFlight = 256;  // as with operations in flight
    {
        RecordDepot<Record> depot(4096);
        std::mutex mutex;
        std::condition_variable ready;
        std::condition_variable room;
        std::deque<Record*> queue;
        std::thread ender([&] {
            RecordCache<Record> cache(depot, 64);
            for (int i = 0; i < kCount; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !queue.empty(); });
                Record* r = queue.front();
                queue.pop_front();
                lock.unlock();
                room.notify_one();
                cache.give(r);
            }
        });
        {
            RecordCache<Record> cache(depot, 64);
            for (int i = 0; i < kCount; ++i) {
                Record* r = take_or_make(cache);
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    room.wait(lock, [&] { return queue.size() < kInFlight; });
                    queue.push_back(r);
                }
                ready.notify_one();
            }
            ender.join();
        }
        // Records in flight at once bound what was made (plus what the two
        // lists and a hand-over hold), not the number passed.
        EXPECT_LE(Record::made.load(), long(kInFlight + 64 + 64 + 32));
    }
    EXPECT_EQ(Record::alive.load(), 0);
}

}  // namespace
}  // namespace velorunda
