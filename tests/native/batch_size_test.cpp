#include "bridge/batch_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace velorunda {
namespace {

constexpr int64_t kMicro = 1000;  // nanoseconds per microsecond

// Feeds arrivals to a sizer on a simulated steady clock: the first arrival at
// `start`, each later one `interval_ns` after the previous.
class Clock {
public:
    explicit Clock(int64_t start_ns = 5'000'000'000) : now_(start_ns) {}

    void first(BatchSizer& sizer) { sizer.record_arrival(now_); }
    void after(BatchSizer& sizer, int64_t interval_ns, int times = 1) {
        for (int i = 0; i < times; ++i) {
            now_ += interval_ns;
            sizer.record_arrival(now_);
        }
    }

private:
    int64_t now_;
};

struct SizeCase {
    uint64_t median_us;
    uint32_t target_us;
    uint64_t max_batch;
    uint64_t expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << "median " << c.median_us << " target " << c.target_us << " max " << c.max_batch;
}

class BatchSizeForMedianTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BatchSizeForMedianTest, RoundsAndClamps) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(batch_size_for_median(c.median_us, c.target_us, c.max_batch), c.expected)
        << "median " << c.median_us << " target " << c.target_us << " max " << c.max_batch;
}

INSTANTIATE_TEST_SUITE_P(Table, BatchSizeForMedianTest,
                         ::testing::Values(SizeCase{100, 1000, 64, 10},    // plain quotient
                                           SizeCase{2000, 1000, 64, 1},    // 0.5 rounds away from zero
                                           SizeCase{5000, 1000, 64, 1},    // 0.2 rounds to 0, raised to 1
                                           SizeCase{3, 1000, 64, 64},      // 333 capped by max batch
                                           SizeCase{3, 1000, 1000, 333},   // 333.33 rounds down
                                           SizeCase{400, 1000, 64, 3},     // 2.5 rounds up
                                           SizeCase{600, 1000, 64, 2},     // 1.67 rounds up
                                           SizeCase{0, 1000, 5000, 1000},  // median 0 counts as 1
                                           SizeCase{1, 10000, 64, 64}));

struct MedianCase {
    std::vector<uint64_t> samples;
    uint64_t expected;
};

void PrintTo(const MedianCase& c, std::ostream* os) {
    *os << c.samples.size() << " samples, median " << c.expected;
}

class MedianOfTest : public ::testing::TestWithParam<MedianCase> {};

TEST_P(MedianOfTest, SelectsWithoutReorderingTheInput) {
    const MedianCase& c = GetParam();
    const std::vector<uint64_t> before = c.samples;
    EXPECT_EQ(median_of(c.samples.data(), c.samples.size()), c.expected);
    EXPECT_EQ(c.samples, before);
}

constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(Table, MedianOfTest,
                         ::testing::Values(MedianCase{{7}, 7}, MedianCase{{9, 1, 5}, 5},
                                           MedianCase{{4, 1, 3, 2}, 2},  // (2 + 3) / 2 truncated
                                           MedianCase{{40, 10, 40, 10}, 25},
                                           MedianCase{{1000, 10, 10, 10, 10, 10}, 10},
                                           MedianCase{{kTop, kTop - 1}, kTop - 1},  // no overflow in the mean
                                           MedianCase{{3, 3, 3, 1, 1}, 3}));

TEST(BatchSizerTest, StartsAtMaxBatch) {
    BatchSizer sizer(64, true, 1000);
    EXPECT_EQ(sizer.batch_size(), 64u);
    EXPECT_EQ(sizer.threshold(), 64u);
    EXPECT_EQ(sizer.sample_count(), 0u);
}

TEST(BatchSizerTest, FirstRecomputeAtSixteenthArrivalOverSeedAndFifteenIntervals) {
    // Max batch 200 leaves room to see the recomputed size of 100 (median 10).
    // Intervals of 10.999 us are stored truncated as 10.
    BatchSizer sizer(200, true, 1000);
    Clock clock;
    clock.first(sizer);
    EXPECT_EQ(sizer.sample_count(), 1u);
    clock.after(sizer, 10'999, 14);
    EXPECT_EQ(sizer.sample_count(), 15u);
    EXPECT_EQ(sizer.batch_size(), 200u) << "no recompute before the 16th arrival";
    clock.after(sizer, 10'999);
    EXPECT_EQ(sizer.sample_count(), 16u);
    EXPECT_EQ(sizer.batch_size(), 100u);
    EXPECT_EQ(sizer.threshold(), 100u);
}

TEST(BatchSizerTest, DefaultCapAndThirtySecondArrival) {
    BatchSizer sizer(64, true, 1000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 10 * kMicro, 15);
    EXPECT_EQ(sizer.batch_size(), 64u) << "median 10 gives 100, capped at 64";

    clock.after(sizer, 40 * kMicro, 15);
    EXPECT_EQ(sizer.batch_size(), 64u) << "arrivals 17..31 do not recompute";
    clock.after(sizer, 40 * kMicro);
    // Seed, fifteen 10s and sixteen 40s: positions 15 and 16 are both 40.
    EXPECT_EQ(sizer.sample_count(), 32u);
    EXPECT_EQ(sizer.batch_size(), 25u);
}

TEST(BatchSizerTest, SeedValueTakesPartInTheMedian) {
    // Seed 1000 with intervals 3000, 3000, 10, 10: the median of the five is
    // the seed itself, so the size is 10000 / 1000 = 10 (without the seed it
    // would be 10000 / 1505, rounded to 7).
    BatchSizer sizer(64, true, 10000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 3000 * kMicro, 2);
    clock.after(sizer, 10 * kMicro, 2);
    sizer.recompute();
    EXPECT_EQ(sizer.batch_size(), 10u);
}

TEST(BatchSizerTest, IntervalsAreCappedAtOneSecond) {
    // Five-second gaps are stored as 1,000,000 us: 4294967295 / 1e6 rounds to
    // 4295 (it would be 859 with the raw 5,000,000).
    BatchSizer sizer(100000, true, std::numeric_limits<uint32_t>::max());
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 5'000'000 * kMicro, 4);
    sizer.recompute();
    EXPECT_EQ(sizer.batch_size(), 4295u);
}

TEST(BatchSizerTest, RingWrapsAfterOneHundredTwentyEightSamples) {
    BatchSizer sizer(1000, true, 1000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 10 * kMicro, 127);
    EXPECT_EQ(sizer.sample_count(), 128u);
    EXPECT_EQ(sizer.batch_size(), 100u);

    // 64 more arrivals overwrite the seed and 63 of the 10s: the ring holds 64
    // 40s and 64 10s, so the median is (10 + 40) / 2 = 25 and the size 40.
    clock.after(sizer, 40 * kMicro, 64);
    EXPECT_EQ(sizer.sample_count(), 128u);
    EXPECT_EQ(sizer.batch_size(), 40u);

    // 64 more replace the remaining 10s.
    clock.after(sizer, 40 * kMicro, 64);
    EXPECT_EQ(sizer.batch_size(), 25u);
}

struct FewSamplesCase {
    int arrivals;
    uint64_t expected;
};

void PrintTo(const FewSamplesCase& c, std::ostream* os) { *os << c.arrivals << " arrivals"; }

class BatchSizerFewSamplesTest : public ::testing::TestWithParam<FewSamplesCase> {};

TEST_P(BatchSizerFewSamplesTest, RecomputeNeedsFourSamples) {
    // Half-second intervals would give size 1 once four samples exist.
    const FewSamplesCase& c = GetParam();
    BatchSizer sizer(64, true, 1000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 500'000 * kMicro, c.arrivals - 1);
    sizer.recompute();
    EXPECT_EQ(sizer.batch_size(), c.expected) << c.arrivals << " arrivals";
}

INSTANTIATE_TEST_SUITE_P(Table, BatchSizerFewSamplesTest,
                         ::testing::Values(FewSamplesCase{1, 64}, FewSamplesCase{2, 64},
                                           FewSamplesCase{3, 64}, FewSamplesCase{4, 1},
                                           FewSamplesCase{5, 1}));

TEST(BatchSizerTest, RecomputeWithNoSamplesKeepsTheSize) {
    BatchSizer sizer(64, true, 1000);
    sizer.recompute();
    EXPECT_EQ(sizer.batch_size(), 64u);
}

TEST(BatchSizerTest, AdaptiveOffUsesMaxBatchAndNeverRecomputes) {
    BatchSizer sizer(64, false, 1000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 500'000 * kMicro, 31);
    sizer.recompute();
    EXPECT_EQ(sizer.sample_count(), 32u) << "samples are still recorded";
    EXPECT_EQ(sizer.batch_size(), 64u);
    EXPECT_EQ(sizer.threshold(), 64u);
}

TEST(BatchSizerTest, ThresholdFollowsBatchSizeWhenAdaptive) {
    BatchSizer sizer(64, true, 1000);
    Clock clock;
    clock.first(sizer);
    clock.after(sizer, 500'000 * kMicro, 15);
    EXPECT_EQ(sizer.batch_size(), 1u);
    EXPECT_EQ(sizer.threshold(), 1u);
    EXPECT_EQ(sizer.max_batch(), 64u);
}

}  // namespace
}  // namespace velorunda
