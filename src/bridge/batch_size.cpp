#include "bridge/batch_size.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace velorunda {

namespace {

// Median of a scratch copy that may be reordered.
uint64_t median_in_place(uint64_t* values, std::size_t n) {
    const std::size_t m = n / 2;
    std::nth_element(values, values + m, values + n);
    const uint64_t upper = values[m];
    if (n % 2 == 1) {
        return upper;
    }
    // After the selection every element before position m is <= upper, and
    // the largest of them is the (m-1)-th smallest.
    const uint64_t lower = *std::max_element(values, values + m);
    // Truncated mean, without overflowing for values near the top of the range.
    return lower / 2 + upper / 2 + (lower % 2 + upper % 2) / 2;
}

}  // namespace

uint64_t batch_size_for_median(uint64_t median_us, uint32_t target_latency_us, uint64_t max_batch) {
    const uint64_t median = median_us == 0 ? 1 : median_us;
    long long size = std::llround(static_cast<double>(target_latency_us) / static_cast<double>(median));
    if (size < 1) {
        size = 1;
    }
    return std::min(static_cast<uint64_t>(size), max_batch);
}

uint64_t median_of(const uint64_t* samples, std::size_t n) {
    if (n == 0) {
        return 0;
    }
    if (n <= BatchSizer::kSamples) {
        // The dispatcher's case: a stack copy, no allocation.
        std::array<uint64_t, BatchSizer::kSamples> scratch;
        std::copy(samples, samples + n, scratch.begin());
        return median_in_place(scratch.data(), n);
    }
    std::vector<uint64_t> scratch(samples, samples + n);
    return median_in_place(scratch.data(), n);
}

void BatchSizer::record_arrival(int64_t now_ns) {
    if (sample_count_ == 0) {
        // The first arrival has nothing to measure against: seed the ring.
        samples_[0] = kSeedUs;
        sample_index_ = 1;
        sample_count_ = 1;
    } else {
        // The clock is monotonic; a negative difference would only come from a
        // caller mixing clocks and is taken as no time at all.
        const int64_t elapsed_ns = now_ns - last_arrival_ns_;
        const uint64_t interval_us = elapsed_ns > 0 ? static_cast<uint64_t>(elapsed_ns) / 1000 : 0;
        samples_[sample_index_] = std::min(interval_us, kMaxIntervalUs);
        sample_index_ = (sample_index_ + 1) % kSamples;
        if (sample_count_ < kSamples) {
            ++sample_count_;
        }
    }
    last_arrival_ns_ = now_ns;

    ++arrivals_since_recompute_;
    if (arrivals_since_recompute_ >= kRecomputeEvery) {
        arrivals_since_recompute_ = 0;
        recompute();
    }
}

void BatchSizer::recompute() {
    if (!adaptive_) {
        return;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(sample_count_, kSamples));
    if (n < 4) {
        return;
    }
    batch_size_ = batch_size_for_median(median_of(samples_, n), target_latency_us_, max_batch_);
}

}  // namespace velorunda
