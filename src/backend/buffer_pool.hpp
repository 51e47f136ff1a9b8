// Pool of raw I/O buffers: per-thread lists of up to 8 buffers (no lock) in
// front of a process-wide index ordered by capacity (guarded by `mutex_`).
// Capacities are 4096 and up by powers of two.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace velorunda {

struct Buffer {
    void* memory;
    uint64_t capacity;
};

class BufferPool {
public:
    static constexpr std::size_t kThreadListMax = 8;

    explicit BufferPool(uint64_t cache_limit);
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // The process-wide pool, built on first use with the configured limit.
    static BufferPool& instance();

    // Capacity of a new buffer for a request of n bytes.
    static uint64_t capacity_for(uint64_t n);

    // A buffer of capacity >= n. Throws std::bad_alloc when memory is exhausted.
    Buffer* acquire_buffer(uint64_t n);
    // Keeps the buffer (thread list, then index up to the cache limit) or frees it.
    void release_buffer(Buffer* buffer);
    // Frees every buffer of the index. Thread lists and lent buffers are untouched.
    void drain();
    void set_cache_limit(uint64_t limit) { cache_limit_.store(limit, std::memory_order_relaxed); }
    uint64_t cache_limit() const { return cache_limit_.load(std::memory_order_relaxed); }
    // Number of buffers in the index.
    uint64_t cached_count();
    // Number of buffers in the calling thread's list for this pool.
    std::size_t thread_list_size() const;

private:
    friend struct ThreadBufferList;
    void release_to_index(Buffer* buffer);

    // Distinguishes this pool from any earlier pool built at the same address,
    // so that a thread's list left over from that earlier pool is never taken
    // for this one's.
    const uint64_t generation_;
    std::mutex mutex_;
    std::map<uint64_t, std::vector<Buffer*>> index_;
    uint64_t count_ = 0;
    std::atomic<uint64_t> cache_limit_;
};

}  // namespace velorunda
