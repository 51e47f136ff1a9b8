/*
 * Tests a buffer pool that keeps, for each calling thread, a short list of released buffers
 * (eight, `kThreadListMax`) in front of a shared index whose size is capped by the cache limit. An
 * acquire is served first from the caller's list (the oldest buffer that fits), then from the
 * index's stack for the smallest power-of-two class that fits the request, and otherwise
 * allocates. A release fills the caller's list, then the index up to its limit, and otherwise
 * frees the buffer. When a thread ends, its list goes to the index of each pool that still exists;
 * destroying a pool frees the calling thread's list.
 */
#include "backend/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

#include "config/runtime_config.hpp"

namespace velorunda {
namespace {

// High enough that no test here reaches it, so every release past a full thread list lands in the
// index.
constexpr uint64_t kLargeLimit = 1000;

// Gives back eight fresh buffers of `bytes` so that the calling thread's list
// for `pool` is full (it must start empty for that).
void fill_thread_list(BufferPool& pool, uint64_t bytes = 0) {
    // All eight are acquired before any is released, so each one is a fresh allocation; releasing
    // inside the loop would hand the same buffer back each time. With the default of 0 bytes every
    // listed buffer has capacity 4096, which later tests rely on when the list must not fit a
    // larger request.
    std::vector<Buffer*> held;
    for (std::size_t i = 0; i < BufferPool::kThreadListMax; ++i) {
        held.push_back(pool.acquire_buffer(bytes));
    }
    for (Buffer* buffer : held) {
        pool.release_buffer(buffer);
    }
}

// A requested byte count and the capacity the pool must round it to.
struct CapacityCase {
    uint64_t request;
    uint64_t capacity;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << "request " << c.request; }

class CapacityForTest : public ::testing::TestWithParam<CapacityCase> {};

// Capacity is the smallest power of two at or above the request, never below 4096: 4097 becomes
// 8192, while 2^63 is returned unchanged as the largest power of two a uint64_t holds.
TEST_P(CapacityForTest, RoundsUpToPowerOfTwoFrom4096) {
    const CapacityCase& c = GetParam();
    EXPECT_EQ(BufferPool::capacity_for(c.request), c.capacity) << "request " << c.request;
}

INSTANTIATE_TEST_SUITE_P(Table, CapacityForTest,
                         ::testing::Values(CapacityCase{0, 4096}, CapacityCase{1, 4096},
                                           CapacityCase{4096, 4096}, CapacityCase{4097, 8192},
                                           CapacityCase{8192, 8192}, CapacityCase{8193, 16384},
                                           CapacityCase{65536, 65536}, CapacityCase{65537, 131072},
                                           CapacityCase{(uint64_t{1} << 40) - 1, uint64_t{1} << 40},
                                           CapacityCase{uint64_t{1} << 63, uint64_t{1} << 63}));

// Above 2^63 no power of two fits in 64 bits, so both the bare rounding and a full acquire throw
// std::bad_alloc, and a failed acquire leaves nothing in the index.
TEST(BufferPoolTest, RequestsBeyondTheLargestPowerOfTwoAreMemoryErrors) {
    BufferPool pool(kLargeLimit);
    EXPECT_THROW((void)BufferPool::capacity_for((uint64_t{1} << 63) + 1), std::bad_alloc);
    EXPECT_THROW((void)pool.acquire_buffer(~uint64_t{0}), std::bad_alloc);
    EXPECT_EQ(pool.cached_count(), 0u);
}

TEST(BufferPoolTest, ZeroBytesGetsAWritable4096Buffer) {
    BufferPool pool(kLargeLimit);
    Buffer* buffer = pool.acquire_buffer(0);
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(buffer->memory, nullptr);
    EXPECT_EQ(buffer->capacity, 4096u);
    // Writes across the whole reported capacity, so the memory must really be that large.
    std::memset(buffer->memory, 0xab, buffer->capacity);
    pool.release_buffer(buffer);
}

TEST(BufferPoolTest, ThreadListReturnsTheSameBufferWithoutTouchingTheIndex) {
    BufferPool pool(kLargeLimit);
    Buffer* buffer = pool.acquire_buffer(4097);
    EXPECT_EQ(buffer->capacity, 8192u);
    pool.release_buffer(buffer);
    // A release from the main thread lands in its own list, not in the index.
    EXPECT_EQ(pool.thread_list_size(), 1u);
    EXPECT_EQ(pool.cached_count(), 0u);

    // Another thread leaves a fitting 8192 buffer in the index when it ends.
    std::thread([&pool] { pool.release_buffer(pool.acquire_buffer(8192)); }).join();
    ASSERT_EQ(pool.cached_count(), 1u);

    // The thread's own list is served first.
    EXPECT_EQ(pool.acquire_buffer(4097), buffer);
    EXPECT_EQ(pool.thread_list_size(), 0u);
    EXPECT_EQ(pool.cached_count(), 1u);
    pool.release_buffer(buffer);
}

TEST(BufferPoolTest, ThreadListTakesTheOldestFittingBufferAndKeepsTheOrder) {
    BufferPool pool(kLargeLimit);
    // Released in this order, the list holds capacities 4096, 16384, 8192, 4096 from oldest to
    // newest.
    Buffer* small_a = pool.acquire_buffer(4096);
    Buffer* large = pool.acquire_buffer(16384);
    Buffer* medium = pool.acquire_buffer(8192);
    Buffer* small_b = pool.acquire_buffer(100);
    for (Buffer* b : {small_a, large, medium, small_b}) {
        pool.release_buffer(b);
    }
    ASSERT_EQ(pool.thread_list_size(), 4u);

    // The first fitting buffer from the oldest, not the best fit.
    EXPECT_EQ(pool.acquire_buffer(5000), large);
    // The rest keep their order: small_a, medium, small_b.
    EXPECT_EQ(pool.acquire_buffer(1), small_a);
    EXPECT_EQ(pool.acquire_buffer(1), medium);
    EXPECT_EQ(pool.acquire_buffer(1), small_b);
    EXPECT_EQ(pool.thread_list_size(), 0u);
    for (Buffer* b : {small_a, large, medium, small_b}) {
        pool.release_buffer(b);
    }
}

TEST(BufferPoolTest, NinthReleaseGoesToTheIndex) {
    BufferPool pool(kLargeLimit);
    // Acquired before the list is filled so that it is a distinct buffer; once the list is at
    // eight, its release overflows into the index.
    Buffer* ninth = pool.acquire_buffer(0);
    fill_thread_list(pool);
    ASSERT_EQ(pool.thread_list_size(), 8u);
    ASSERT_EQ(pool.cached_count(), 0u);
    pool.release_buffer(ninth);
    EXPECT_EQ(pool.thread_list_size(), 8u);
    EXPECT_EQ(pool.cached_count(), 1u);
}

TEST(BufferPoolTest, IndexIsAStackPerCapacity) {
    BufferPool pool(kLargeLimit);
    Buffer* first = pool.acquire_buffer(8192);
    Buffer* second = pool.acquire_buffer(8192);
    fill_thread_list(pool);
    // `first` goes in before `second`, so the 8192 stack yields `second` first; a request of 8000
    // rounds to that same class.
    pool.release_buffer(first);
    pool.release_buffer(second);
    ASSERT_EQ(pool.cached_count(), 2u);
    EXPECT_EQ(pool.acquire_buffer(8000), second);
    EXPECT_EQ(pool.acquire_buffer(8000), first);
    EXPECT_EQ(pool.cached_count(), 0u);
    pool.release_buffer(first);
    pool.release_buffer(second);
}

TEST(BufferPoolTest, FullIndexFreesTheBuffer) {
    // A limit of 2 lets the index take `a` and `b` only; `c` finds it full and is freed.
    BufferPool pool(2);
    Buffer* a = pool.acquire_buffer(0);
    Buffer* b = pool.acquire_buffer(0);
    Buffer* c = pool.acquire_buffer(0);
    fill_thread_list(pool);
    pool.release_buffer(a);
    pool.release_buffer(b);
    ASSERT_EQ(pool.cached_count(), 2u);
    pool.release_buffer(c);  // freed: the sanitizer build reports it if it leaked
    EXPECT_EQ(pool.cached_count(), 2u);
    EXPECT_EQ(pool.thread_list_size(), 8u);
}

TEST(BufferPoolTest, LoweredLimitAppliesToLaterReleasesOnly) {
    BufferPool pool(kLargeLimit);
    std::vector<Buffer*> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(pool.acquire_buffer(0));
    }
    fill_thread_list(pool);
    pool.release_buffer(held[0]);
    pool.release_buffer(held[1]);
    // Lowering the limit evicts nothing: two buffers stay cached, and the next release is freed
    // because 2 is already at or above the new limit of 1.
    pool.set_cache_limit(1);
    EXPECT_EQ(pool.cache_limit(), 1u);
    EXPECT_EQ(pool.cached_count(), 2u) << "kept buffers stay beyond a lowered limit";
    pool.release_buffer(held[2]);
    EXPECT_EQ(pool.cached_count(), 2u);
}

TEST(BufferPoolTest, DrainEmptiesTheIndexAndTheNextMissAllocates) {
    BufferPool pool(kLargeLimit);
    std::vector<Buffer*> held;
    // Four buffers across three capacity classes, all ending in the index because the thread list
    // is full before they are released.
    for (uint64_t bytes : {4096u, 8192u, 8192u, 65536u}) {
        held.push_back(pool.acquire_buffer(bytes));
    }
    fill_thread_list(pool);
    for (Buffer* buffer : held) {
        pool.release_buffer(buffer);
    }
    ASSERT_EQ(pool.cached_count(), 4u);

    pool.drain();
    EXPECT_EQ(pool.cached_count(), 0u);
    EXPECT_EQ(pool.thread_list_size(), 8u) << "thread lists are not drained";

    // With the index drained, this acquire allocates; its release goes to the index because the
    // thread list is still full.
    Buffer* buffer = pool.acquire_buffer(8192);
    EXPECT_EQ(buffer->capacity, 8192u);
    EXPECT_EQ(pool.cached_count(), 0u);
    std::memset(buffer->memory, 0, buffer->capacity);
    pool.release_buffer(buffer);
    EXPECT_EQ(pool.cached_count(), 1u);
}

TEST(BufferPoolTest, OnlyTheSmallestFittingClassIsConsulted) {
    BufferPool pool(kLargeLimit);
    Buffer* medium = pool.acquire_buffer(8192);
    Buffer* large = pool.acquire_buffer(16384);
    fill_thread_list(pool);  // 4096 buffers: none fits a request of 4097
    pool.release_buffer(medium);
    pool.release_buffer(large);
    ASSERT_EQ(pool.cached_count(), 2u);
    // Empty the 8192 stack; its entry stays in the index.
    ASSERT_EQ(pool.acquire_buffer(8192), medium);
    ASSERT_EQ(pool.cached_count(), 1u);

    // 4097 maps only to the 8192 class, whose stack is now empty, so the pool allocates instead of
    // taking the larger 16384 buffer.
    Buffer* fresh = pool.acquire_buffer(4097);
    EXPECT_NE(fresh, large);
    EXPECT_EQ(fresh->capacity, 8192u);
    EXPECT_EQ(pool.cached_count(), 1u) << "the 16384 buffer stays in the index";
    pool.release_buffer(fresh);
    pool.release_buffer(medium);
}

TEST(BufferPoolTest, ThreadListsArePerPool) {
    BufferPool first(kLargeLimit);
    BufferPool second(kLargeLimit);
    // The buffer goes to this thread's list for `first`; the thread's list for `second` stays
    // empty.
    first.release_buffer(first.acquire_buffer(0));
    EXPECT_EQ(first.thread_list_size(), 1u);
    EXPECT_EQ(second.thread_list_size(), 0u);
    Buffer* from_second = second.acquire_buffer(0);
    EXPECT_EQ(first.thread_list_size(), 1u);
    second.release_buffer(from_second);
}

// Index limit, how many buffers the worker releases, and how many the index should hold after the
// worker ends.
struct ThreadEndCase {
    uint64_t limit;
    int released;
    uint64_t expected_cached;
};

void PrintTo(const ThreadEndCase& c, std::ostream* os) {
    *os << "limit " << c.limit << ", " << c.released << " released";
}

class BufferPoolThreadEndTest : public ::testing::TestWithParam<ThreadEndCase> {};

TEST_P(BufferPoolThreadEndTest, ThreadListReachesTheIndexWhenTheThreadEnds) {
    const ThreadEndCase& c = GetParam();
    BufferPool pool(c.limit);
    std::size_t list_size_in_thread = 0;
    std::thread worker([&] {
        std::vector<Buffer*> held;
        for (int i = 0; i < c.released; ++i) {
            // Requests of i * 4096 give capacities 4096, 4096, 8192 and so on; all of them fit in
            // the worker's list because at most eight are released.
            held.push_back(pool.acquire_buffer(static_cast<uint64_t>(i) * 4096));
        }
        for (Buffer* buffer : held) {
            pool.release_buffer(buffer);
        }
        list_size_in_thread = pool.thread_list_size();
    });
    worker.join();
    EXPECT_EQ(list_size_in_thread, static_cast<std::size_t>(c.released));
    // The worker's whole list moves to the index when the worker ends, cut down to the limit: five
    // released under a limit of 2 leaves 2.
    EXPECT_EQ(pool.cached_count(), c.expected_cached);
    EXPECT_EQ(pool.thread_list_size(), 0u) << "the main thread's list is separate";
}

INSTANTIATE_TEST_SUITE_P(Table, BufferPoolThreadEndTest,
                         ::testing::Values(ThreadEndCase{kLargeLimit, 3, 3}, ThreadEndCase{kLargeLimit, 8, 8},
                                           ThreadEndCase{2, 5, 2}));

TEST(BufferPoolTest, DestroyingAPoolFreesTheCallingThreadsList) {
    std::optional<BufferPool> slot;
    slot.emplace(kLargeLimit);
    fill_thread_list(*slot);
    // Reuses one listed buffer, so the list stays at eight entries.
    slot->release_buffer(slot->acquire_buffer(0));
    // A ninth buffer sits in the index as well; the sanitizer build reports
    // any of them that is not freed.
    slot->release_buffer(slot->acquire_buffer(8192));
    ASSERT_EQ(slot->thread_list_size(), 8u);
    ASSERT_EQ(slot->cached_count(), 1u);
    // Destroys the pool on the thread that owns the full list, which frees those buffers along
    // with the index.
    slot.reset();

    // A new pool in the same storage starts with an empty list.
    slot.emplace(kLargeLimit);
    EXPECT_EQ(slot->thread_list_size(), 0u);
    EXPECT_EQ(slot->cached_count(), 0u);
}

TEST(BufferPoolTest, ThreadEndingAfterItsPoolIsDestroyedFreesItsList) {
    // The same storage holds the destroyed pool and its successor, so the
    // worker's stale list has the successor's address.
    std::optional<BufferPool> slot;
    slot.emplace(kLargeLimit);
    std::latch filled(1);
    std::latch replaced(1);
    // Starts at a nonzero value so that reading 0 shows the worker really asked the successor.
    std::size_t stale_list_size = 99;
    std::size_t list_size_after_release = 0;

    std::thread worker([&] {
        std::vector<Buffer*> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(slot->acquire_buffer(0));
        }
        for (Buffer* buffer : held) {
            slot->release_buffer(buffer);
        }
        filled.count_down();
        replaced.wait();
        // Same address, new pool: the worker's entries for the destroyed pool must not show up as
        // the successor's.
        stale_list_size = slot->thread_list_size();
        Buffer* buffer = slot->acquire_buffer(0);
        slot->release_buffer(buffer);
        list_size_after_release = slot->thread_list_size();
    });

    // The pool is destroyed and rebuilt only after the worker has filled its list, and the worker
    // resumes only once the successor exists, so it never touches a pool in between.
    filled.wait();
    slot.reset();
    slot.emplace(kLargeLimit);
    replaced.count_down();
    worker.join();

    EXPECT_EQ(stale_list_size, 0u) << "the old pool's list is not the new pool's";
    EXPECT_EQ(list_size_after_release, 1u);
    // Only the buffer given back to the new pool reaches its index.
    EXPECT_EQ(slot->cached_count(), 1u);
}

TEST(BufferPoolTest, ThreadEndSkipsDestroyedPoolsAndHandsBackToLiveOnes) {
    // The worker's list holds entries for two pools; one is destroyed before
    // the worker ends. Its buffers are freed (the address sanitizer build
    // reports a leak or a use of the destroyed pool), the live pool's reach
    // its index.
    BufferPool live(kLargeLimit);
    auto doomed = std::make_unique<BufferPool>(kLargeLimit);
    std::latch filled(1);
    std::latch destroyed(1);
    // The raw pointer is captured because `doomed` is reset on the main thread while the worker is
    // still alive.
    std::thread worker([&, raw = doomed.get()] {
        std::vector<Buffer*> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(raw->acquire_buffer(4096 * static_cast<uint64_t>(i)));
        }
        for (Buffer* buffer : held) {
            raw->release_buffer(buffer);
        }
        Buffer* a = live.acquire_buffer(0);
        Buffer* b = live.acquire_buffer(0);
        live.release_buffer(a);
        live.release_buffer(b);
        filled.count_down();
        destroyed.wait();
    });
    filled.wait();
    // Destroyed while the worker's list still holds its four buffers; the worker ends only after
    // the count-down that follows.
    doomed.reset();
    destroyed.count_down();
    worker.join();
    // Only the two buffers given back to `live` reach an index.
    EXPECT_EQ(live.cached_count(), 2u);
}

TEST(BufferPoolTest, ConcurrentUseKeepsTheIndexWithinItsLimit) {
    constexpr uint64_t kLimit = 16;
    constexpr int kThreads = 4;
    BufferPool pool(kLimit);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> bad_capacity(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own fixed seed, so a run repeats the same sizes and batch
            // counts.
            std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
            std::uniform_int_distribution<uint64_t> size(0, 40000);
            std::uniform_int_distribution<int> batch(1, 12);
            start.arrive_and_wait();
            for (int round = 0; round < 300; ++round) {
                std::vector<Buffer*> held;
                const int count = batch(rng);
                for (int i = 0; i < count; ++i) {
                    const uint64_t n = size(rng);
                    Buffer* buffer = pool.acquire_buffer(n);
                    // Counted per thread rather than asserted, so that no gtest assertion runs on
                    // a worker thread.
                    if (buffer->capacity < n) {
                        ++bad_capacity[static_cast<std::size_t>(t)];
                    }
                    // Fills the whole capacity with the thread's number, so a buffer shorter than
                    // it claims is written past its end.
                    std::memset(buffer->memory, t, buffer->capacity);
                    held.push_back(buffer);
                }
                for (Buffer* buffer : held) {
                    pool.release_buffer(buffer);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bad_capacity, std::vector<int>(kThreads, 0));
    // The index never grows past the limit, even with four threads releasing at once.
    EXPECT_LE(pool.cached_count(), kLimit);
    // Threads end holding full lists, so after the joins their buffers must have reached the
    // index.
    EXPECT_GT(pool.cached_count(), 0u) << "every thread ended with buffers to hand back";
}

TEST(BufferPoolTest, InstanceUsesTheConfiguredLimit) {
    // The process-wide pool is a single object, and its limit comes from the runtime setting
    // `buffer_pool_max`.
    BufferPool& pool = BufferPool::instance();
    EXPECT_EQ(&pool, &BufferPool::instance());
    EXPECT_EQ(pool.cache_limit(), config_get(&RuntimeConfig::buffer_pool_max));
}

}  // namespace
}  // namespace velorunda
