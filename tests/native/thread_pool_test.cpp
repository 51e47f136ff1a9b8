#include "pool/global_thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

namespace velorunda {
namespace {

// Only guards against hangs; no outcome depends on it.
constexpr std::chrono::seconds kHangGuard{60};

// Tasks that record, in order, that they started and finished, and that can
// be held at a per-task gate until the test opens it. The state is shared
// with the tasks, so queued tasks may outlive the test's handle. Destroying
// the handle opens every gate, so a pool destroyed after it can join its
// workers even when an assertion ended the test early: declare it after the
// pool.
class Tasks {
public:
    explicit Tasks(std::size_t count) : state_(std::make_shared<State>(count)) {}
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() { open_all(); }

    GlobalThreadPool::Task make(std::size_t id, bool gated = false) {
        std::shared_ptr<State> state = state_;
        return [state, id, gated] {
            std::unique_lock lock(state->mutex);
            state->started.push_back(id);
            state->threads.insert(std::this_thread::get_id());
            state->changed.notify_all();
            if (gated) {
                state->changed.wait(lock, [&] { return state->open[id]; });
            }
            state->finished.push_back(id);
            state->changed.notify_all();
        };
    }

    void open(std::size_t id) {
        std::lock_guard guard(state_->mutex);
        state_->open[id] = true;
        state_->changed.notify_all();
    }

    void open_all() {
        std::lock_guard guard(state_->mutex);
        std::fill(state_->open.begin(), state_->open.end(), true);
        state_->changed.notify_all();
    }

    [[nodiscard]] bool wait_started(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kHangGuard, [&] { return state_->started.size() >= count; });
    }

    [[nodiscard]] bool wait_finished(std::size_t count) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kHangGuard, [&] { return state_->finished.size() >= count; });
    }

    std::vector<std::size_t> started() const {
        std::lock_guard guard(state_->mutex);
        return state_->started;
    }

    std::vector<std::size_t> finished() const {
        std::lock_guard guard(state_->mutex);
        return state_->finished;
    }

    std::size_t thread_count() const {
        std::lock_guard guard(state_->mutex);
        return state_->threads.size();
    }

private:
    struct State {
        explicit State(std::size_t count) : open(count, false) {}
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> open;
        std::vector<std::size_t> started;
        std::vector<std::size_t> finished;
        std::set<std::thread::id> threads;
    };
    std::shared_ptr<State> state_;
};

std::vector<std::size_t> iota(std::size_t from, std::size_t to) {
    std::vector<std::size_t> out(to - from);
    std::iota(out.begin(), out.end(), from);
    return out;
}

struct WorkerCountCase {
    uint32_t configured;
    unsigned hardware;
    uint32_t expected;
};

void PrintTo(const WorkerCountCase& c, std::ostream* os) {
    *os << "configured " << c.configured << " hardware " << c.hardware;
}

class WorkerCountTest : public ::testing::TestWithParam<WorkerCountCase> {};

TEST_P(WorkerCountTest, ConfiguredOrTwiceHardwareCappedAtSixteen) {
    const WorkerCountCase& c = GetParam();
    EXPECT_EQ(compute_worker_count(c.configured, c.hardware), c.expected)
        << "configured " << c.configured << " hardware " << c.hardware;
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerCountTest,
                         ::testing::Values(WorkerCountCase{0, 0, 2}, WorkerCountCase{0, 1, 2},
                                           WorkerCountCase{0, 3, 6}, WorkerCountCase{0, 4, 8},
                                           WorkerCountCase{0, 8, 16}, WorkerCountCase{0, 12, 16},
                                           WorkerCountCase{0, 0xffffffffu, 16}, WorkerCountCase{5, 1, 5},
                                           WorkerCountCase{5, 64, 5}, WorkerCountCase{40, 4, 40}));

TEST(GlobalThreadPoolTest, OneWorkerRunsTasksInSubmissionOrder) {
    constexpr std::size_t kCount = 200;
    GlobalThreadPool pool;
    Tasks tasks(kCount);
    pool.ensure_started(1);
    EXPECT_EQ(pool.started(), 1u);
    for (std::size_t i = 0; i < kCount; ++i) {
        pool.submit(tasks.make(i));
    }
    ASSERT_TRUE(tasks.wait_finished(kCount));
    EXPECT_EQ(tasks.started(), iota(0, kCount));
    EXPECT_EQ(tasks.finished(), iota(0, kCount));
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(GlobalThreadPoolTest, TasksSubmittedWhileIdleRunInOrderOnceStarted) {
    constexpr std::size_t kCount = 50;
    GlobalThreadPool pool;
    Tasks tasks(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        pool.submit(tasks.make(i));
    }
    // No worker exists yet, so nothing can have run.
    EXPECT_EQ(pool.queued(), kCount);
    EXPECT_TRUE(tasks.started().empty());

    pool.ensure_started(1);
    ASSERT_TRUE(tasks.wait_finished(kCount));
    EXPECT_EQ(tasks.started(), iota(0, kCount));
}

TEST(GlobalThreadPoolTest, OnlyTheFirstStartDecidesTheWorkerCount) {
    constexpr std::size_t kCount = 8;
    GlobalThreadPool pool;
    Tasks tasks(kCount);
    pool.ensure_started(4);
    EXPECT_EQ(pool.started(), 4u);
    pool.ensure_started(8);
    EXPECT_EQ(pool.started(), 4u);

    // All eight tasks are held until four of them run at once, which needs
    // four workers; with more than four workers more of them would start
    // and more distinct threads would be seen.
    for (std::size_t i = 0; i < kCount; ++i) {
        pool.submit(tasks.make(i, true));
    }
    ASSERT_TRUE(tasks.wait_started(4));
    tasks.open_all();
    ASSERT_TRUE(tasks.wait_finished(kCount));
    EXPECT_EQ(tasks.thread_count(), 4u);
}

TEST(GlobalThreadPoolTest, CountZeroStartsNothingAndALaterCountStarts) {
    GlobalThreadPool pool;
    Tasks tasks(3);
    pool.ensure_started(0);
    EXPECT_EQ(pool.started(), 0u);
    pool.submit(tasks.make(0));
    EXPECT_EQ(pool.queued(), 1u) << "no worker was started";

    pool.ensure_started(2);
    EXPECT_EQ(pool.started(), 2u);
    ASSERT_TRUE(tasks.wait_finished(1));
    // Two held tasks running at the same time need two workers.
    pool.submit(tasks.make(1, true));
    pool.submit(tasks.make(2, true));
    ASSERT_TRUE(tasks.wait_started(3));
    tasks.open_all();
    ASSERT_TRUE(tasks.wait_finished(3));
}

TEST(GlobalThreadPoolTest, ShutdownIsIdempotent) {
    GlobalThreadPool pool;
    Tasks tasks(3);
    // Idle pool: nothing happens, queued tasks stay.
    pool.shutdown();
    EXPECT_EQ(pool.started(), 0u);
    pool.submit(tasks.make(0));
    pool.shutdown();
    EXPECT_EQ(pool.queued(), 1u);

    pool.ensure_started(2);
    ASSERT_TRUE(tasks.wait_finished(1));
    pool.shutdown();
    EXPECT_EQ(pool.started(), 0u);
    pool.shutdown();
    EXPECT_EQ(pool.started(), 0u);

    // Still usable: a later start serves new tasks.
    pool.submit(tasks.make(1));
    EXPECT_EQ(pool.queued(), 1u);
    pool.ensure_started(1);
    EXPECT_EQ(pool.started(), 1u);
    pool.submit(tasks.make(2));
    ASSERT_TRUE(tasks.wait_finished(3));
    EXPECT_EQ(tasks.finished(), iota(0, 3));
}

TEST(GlobalThreadPoolTest, ShutdownRunsTheQueuedTasksAndARestartTakesLaterOnesInOrder) {
    constexpr std::size_t kQueued = 5;
    GlobalThreadPool pool;
    Tasks blocker(1);
    Tasks queued(kQueued);
    pool.ensure_started(1);
    pool.submit(blocker.make(0, true));
    ASSERT_TRUE(blocker.wait_started(1));
    for (std::size_t i = 0; i < kQueued; ++i) {
        pool.submit(queued.make(i));
    }
    EXPECT_EQ(pool.queued(), kQueued);

    // The only worker is held in the blocker while shutdown runs on another
    // thread. Once started() reads 0, shutdown has begun (queued() takes the
    // mutex it did that under).
    std::thread stopper([&pool] { pool.shutdown(); });
    while (pool.started() != 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(pool.queued(), kQueued);
    blocker.open_all();
    stopper.join();
    // The stopped worker ran every queued task, in order, before it ended:
    // work handed to the pool (a write, say) is not dropped by a shutdown.
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(queued.finished(), iota(0, kQueued));

    // Tasks submitted while no worker runs wait; three new workers take the
    // first three, and the next one only when one of those finishes.
    Tasks tasks(kQueued);
    for (std::size_t i = 0; i < kQueued; ++i) {
        pool.submit(tasks.make(i, true));
    }
    pool.ensure_started(3);
    EXPECT_EQ(pool.started(), 3u);
    ASSERT_TRUE(tasks.wait_started(3));
    std::vector<std::size_t> first = tasks.started();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, iota(0, 3));
    EXPECT_EQ(pool.queued(), 2u);

    tasks.open(1);
    ASSERT_TRUE(tasks.wait_started(4));
    EXPECT_EQ(tasks.started().back(), 3u);
    tasks.open(0);
    ASSERT_TRUE(tasks.wait_started(5));
    EXPECT_EQ(tasks.started().back(), 4u);
    tasks.open_all();
    ASSERT_TRUE(tasks.wait_finished(kQueued));
}

TEST(GlobalThreadPoolTest, ShutdownRunsWhatARunningTaskQueuesAsItEnds) {
    // A write that others over the same bytes waited for queues the next one
    // as it ends: a shutdown that finds the queue empty must still run it.
    GlobalThreadPool pool;
    Tasks first(1);
    Tasks next(1);
    pool.ensure_started(2);
    GlobalThreadPool::Task then = next.make(0);
    GlobalThreadPool::Task gated = first.make(0, true);
    pool.submit([&pool, gated, then] {
        gated();
        pool.submit(then);
    });
    ASSERT_TRUE(first.wait_started(1));
    EXPECT_EQ(pool.queued(), 0u);
    std::thread stopper([&pool] { pool.shutdown(); });
    while (pool.started() != 0) {
        std::this_thread::yield();
    }
    first.open_all();
    stopper.join();
    EXPECT_EQ(next.finished(), iota(0, 1));
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(GlobalThreadPoolTest, TaskIsDestroyedRightAfterItRuns) {
    GlobalThreadPool pool;
    Tasks tasks(1);
    auto token = std::make_shared<int>(0);
    pool.ensure_started(1);
    pool.submit([token] { ++*token; });
    // With one worker, the second task starts only after the first one was
    // run and destroyed.
    pool.submit(tasks.make(0));
    ASSERT_TRUE(tasks.wait_finished(1));
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(GlobalThreadPoolTest, DestructionDropsQueuedTasksUnrun) {
    auto token = std::make_shared<int>(0);
    {
        GlobalThreadPool pool;
        for (int i = 0; i < 3; ++i) {
            pool.submit([token] { ++*token; });
        }
        EXPECT_EQ(token.use_count(), 4);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(*token, 0);
}

TEST(GlobalThreadPoolTest, ConcurrentSubmittersLoseNoTask) {
    constexpr std::size_t kSubmitters = 4;
    constexpr std::size_t kPerSubmitter = 500;
    GlobalThreadPool pool;
    Tasks tasks(kSubmitters * kPerSubmitter);
    pool.ensure_started(3);
    std::latch go(kSubmitters);
    std::vector<std::thread> submitters;
    for (std::size_t s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            go.arrive_and_wait();
            for (std::size_t i = 0; i < kPerSubmitter; ++i) {
                pool.submit(tasks.make(s * kPerSubmitter + i));
            }
        });
    }
    for (std::thread& t : submitters) {
        t.join();
    }
    ASSERT_TRUE(tasks.wait_finished(kSubmitters * kPerSubmitter));
    std::vector<std::size_t> finished = tasks.finished();
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, iota(0, kSubmitters * kPerSubmitter));
}

// One task at a time, each submitted once the previous one ended: the pattern
// of a coroutine reading in a loop, in which a submit usually finds the worker
// that ran the previous task still awake and skips the wake-up.
TEST(GlobalThreadPoolTest, TasksSubmittedOneAfterAnotherAllRun) {
    constexpr std::size_t kTasks = 2000;
    GlobalThreadPool pool;
    Tasks tasks(kTasks);
    pool.ensure_started(2);
    for (std::size_t i = 0; i < kTasks; ++i) {
        pool.submit(tasks.make(i));
        ASSERT_TRUE(tasks.wait_finished(i + 1));
    }
    EXPECT_EQ(tasks.finished(), iota(0, kTasks));
}

// Tasks queued back to back run side by side: none waits for a worker that
// took an earlier one, even when the others slept and each had to be woken
// by the worker woken before it.
TEST(GlobalThreadPoolTest, TasksQueuedTogetherRunAtOnce) {
    constexpr std::size_t kRounds = 200;
    for (std::ptrdiff_t width : {2, 3, 4}) {
        GlobalThreadPool pool;
        pool.ensure_started(static_cast<uint32_t>(width));
        for (std::size_t round = 0; round < kRounds; ++round) {
            auto all = std::make_shared<std::latch>(width);
            auto met = std::make_shared<std::atomic<std::ptrdiff_t>>(0);
            auto task = [all, met] {
                all->count_down();
                // Hang guard only: the partner tasks start at once or never.
                for (auto until = std::chrono::steady_clock::now() + kHangGuard;
                     !all->try_wait() && std::chrono::steady_clock::now() < until;)
                    std::this_thread::yield();
                if (all->try_wait()) met->fetch_add(1);
            };
            for (std::ptrdiff_t i = 0; i < width; ++i) pool.submit(task);
            for (auto until = std::chrono::steady_clock::now() + kHangGuard;
                 met->load() < width && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            ASSERT_EQ(met->load(), width) << "width " << width << ", round " << round;
        }
    }
}

TEST(GlobalThreadPoolTest, ShutdownRacingStartsLeavesAConsistentPool) {
    constexpr std::size_t kRounds = 200;
    GlobalThreadPool pool;
    Tasks tasks(kRounds);
    std::latch go(2);
    std::thread stopper([&] {
        go.arrive_and_wait();
        for (std::size_t i = 0; i < kRounds; ++i) {
            pool.shutdown();
        }
    });
    std::thread starter([&] {
        go.arrive_and_wait();
        for (std::size_t i = 0; i < kRounds; ++i) {
            pool.ensure_started(2);
            pool.submit(tasks.make(i));
        }
    });
    stopper.join();
    starter.join();

    // Whatever the interleaving, the pool is either running with two workers
    // or idle with no worker left behind, so one more start makes it run and
    // every task, including any left queued by a shutdown, completes.
    pool.ensure_started(2);
    EXPECT_EQ(pool.started(), 2u);
    ASSERT_TRUE(tasks.wait_finished(kRounds));
    EXPECT_EQ(pool.queued(), 0u);
}

}  // namespace
}  // namespace velorunda
