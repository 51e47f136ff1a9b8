// Adaptive batch sizing of the loop dispatcher, free of Python so it can be
// tested on its own. Not thread-safe: the dispatcher calls it under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velorunda {

// Batch size for a median arrival interval: target / median rounded half away
// from zero (median 0 counts as 1), at least 1, at most max_batch.
uint64_t batch_size_for_median(uint64_t median_us, uint32_t target_latency_us, uint64_t max_batch);

// Median of samples[0..n-1] by selection (the input is not reordered):
// odd n gives the middle value; even n the truncated mean of the two middle values.
uint64_t median_of(const uint64_t* samples, std::size_t n);

class BatchSizer {
public:
    static constexpr std::size_t kSamples = 128;
    static constexpr uint64_t kSeedUs = 1000;
    static constexpr uint64_t kMaxIntervalUs = 1000000;
    static constexpr uint64_t kRecomputeEvery = 16;

    BatchSizer(uint64_t max_batch, bool adaptive, uint32_t target_latency_us)
        : max_batch_(max_batch),
          batch_size_(max_batch),
          adaptive_(adaptive),
          target_latency_us_(target_latency_us) {}

    // Records one arrival at steady-clock time now_ns: the first arrival stores
    // the seed, later ones the interval since the previous arrival (us, capped).
    // Every 16th arrival recomputes the batch size.
    void record_arrival(int64_t now_ns);
    // Recomputes the batch size from the current samples (needs at least 4).
    void recompute();
    // The flush threshold: batch size when adaptive, else max batch.
    uint64_t threshold() const { return adaptive_ ? batch_size_ : max_batch_; }

    uint64_t batch_size() const { return batch_size_; }
    uint64_t max_batch() const { return max_batch_; }
    bool adaptive() const { return adaptive_; }
    uint32_t target_latency_us() const { return target_latency_us_; }
    uint64_t sample_count() const { return sample_count_; }

private:
    uint64_t max_batch_;
    uint64_t batch_size_;
    bool adaptive_;
    uint32_t target_latency_us_;
    int64_t last_arrival_ns_ = 0;
    uint64_t samples_[kSamples] = {};
    uint64_t sample_index_ = 0;
    uint64_t sample_count_ = 0;
    uint64_t arrivals_since_recompute_ = 0;
};

}  // namespace velorunda
