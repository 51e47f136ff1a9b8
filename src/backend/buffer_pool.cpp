#include "backend/buffer_pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "config/runtime_config.hpp"

// Lifetime of the per-thread lists
// --------------------------------
// Each thread owns one ThreadBufferList, holding one entry of up to 8 buffers
// per pool the thread has given buffers back to. An entry names its pool by
// address and by the pool's generation, a process-unique number drawn when the
// pool is built. The registry below maps the generation of every live pool to
// the pool.
//
// - When a thread ends, its list takes the registry mutex and, for each entry
//   whose generation is still registered, hands the buffers to that pool's
//   index (release_to_index, which frees them beyond the cache limit); buffers
//   of entries whose pool is gone are freed. The registry mutex is held for the
//   whole hand-back, so a pool cannot be destroyed half-way through it.
// - A pool's destructor first removes its generation from the registry (under
//   the registry mutex), then frees the calling thread's entry for it and its
//   index. Entries other threads still hold for it are freed when those
//   threads end, or earlier if the thread meets a new pool built at the same
//   address (the generation differs, so the stale entry is freed, never
//   mistaken for the new pool's).
//
// Lock order: registry mutex, then a pool's mutex. Nothing else is taken while
// a pool's mutex is held.
//
// The list is reached through a trivially destructible thread_local pointer,
// which stays readable until the thread is gone. The owning thread_local is
// built on first use and its destructor runs at thread exit; after that the
// thread uses no list at all (its releases go straight to the index), which
// covers pools used by static destructors after the main thread's
// thread_locals are destroyed.
//
// A buffer lent by a pool must be given back before that pool is destroyed.

namespace velorunda {

namespace {

constexpr uint64_t kMinCapacity = 4096;
constexpr uint64_t kMaxCapacity = uint64_t{1} << 63;

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

void free_buffer(Buffer* buffer) noexcept {
    std::free(buffer->memory);
    delete buffer;
}

struct PoolRegistry {
    std::mutex mutex;
    std::unordered_map<uint64_t, BufferPool*> live;  // generation -> pool
};

PoolRegistry& registry() {
    // Never destroyed: threads may end, and hand back their lists, while
    // objects with static storage are being destroyed at process exit.
    static PoolRegistry* const instance = new PoolRegistry;
    return *instance;
}

uint64_t next_generation() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

struct ThreadBufferList {
    struct Entry {
        BufferPool* pool;
        uint64_t generation;
        std::array<Buffer*, BufferPool::kThreadListMax> items{};
        std::size_t size = 0;

        void free_all() noexcept {
            for (std::size_t i = 0; i < size; ++i) {
                free_buffer(items[i]);
            }
            size = 0;
        }
    };

    std::vector<Entry> entries;

    ThreadBufferList() = default;
    ThreadBufferList(const ThreadBufferList&) = delete;
    ThreadBufferList& operator=(const ThreadBufferList&) = delete;
    ~ThreadBufferList() {
        for (Entry& entry : entries) {
            entry.free_all();
        }
    }

    Entry* find(const BufferPool& pool) {
        for (Entry& entry : entries) {
            if (entry.pool == &pool && entry.generation == pool.generation_) {
                return &entry;
            }
        }
        return nullptr;
    }

    // The entry for `pool`, created when missing. An entry at the same address
    // from an earlier, destroyed pool is emptied and taken over.
    Entry& entry_for(BufferPool& pool) {
        for (Entry& entry : entries) {
            if (entry.pool == &pool) {
                if (entry.generation != pool.generation_) {
                    entry.free_all();
                    entry.generation = pool.generation_;
                }
                return entry;
            }
        }
        return entries.emplace_back(Entry{&pool, pool.generation_});
    }

    // First buffer, from the oldest, with capacity >= n; the others keep
    // their order.
    static Buffer* take(Entry& entry, uint64_t n) {
        for (std::size_t i = 0; i < entry.size; ++i) {
            Buffer* buffer = entry.items[i];
            if (buffer->capacity >= n) {
                std::copy(entry.items.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          entry.items.begin() + static_cast<std::ptrdiff_t>(entry.size),
                          entry.items.begin() + static_cast<std::ptrdiff_t>(i));
                --entry.size;
                return buffer;
            }
        }
        return nullptr;
    }

    void discard(const BufferPool& pool) noexcept {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->pool == &pool && it->generation == pool.generation_) {
                it->free_all();
                entries.erase(it);
                return;
            }
        }
    }

    // At thread exit: buffers go to their pool's index if the pool is still
    // alive, otherwise they are freed.
    void hand_back() {
        PoolRegistry& reg = registry();
        std::lock_guard guard(reg.mutex);
        for (Entry& entry : entries) {
            auto live = reg.live.find(entry.generation);
            if (live == reg.live.end() || live->second != entry.pool) {
                entry.free_all();
                continue;
            }
            for (std::size_t i = 0; i < entry.size; ++i) {
                entry.pool->release_to_index(entry.items[i]);
            }
            entry.size = 0;
        }
        entries.clear();
    }
};

namespace {

thread_local ThreadBufferList* t_list = nullptr;
thread_local bool t_list_ended = false;

struct ThreadListOwner {
    std::unique_ptr<ThreadBufferList> list = std::make_unique<ThreadBufferList>();

    ThreadListOwner() { t_list = list.get(); }
    ThreadListOwner(const ThreadListOwner&) = delete;
    ThreadListOwner& operator=(const ThreadListOwner&) = delete;
    ~ThreadListOwner() {
        t_list = nullptr;
        t_list_ended = true;
        list->hand_back();
    }
};

// The calling thread's list; built on first use when `create` is set. Null
// once the thread's thread_locals have been destroyed.
ThreadBufferList* current_list(bool create) {
    if (t_list != nullptr || !create || t_list_ended) {
        return t_list;
    }
    thread_local ThreadListOwner owner;
    return t_list;
}

}  // namespace

BufferPool::BufferPool(uint64_t cache_limit) : generation_(next_generation()), cache_limit_(cache_limit) {
    PoolRegistry& reg = registry();
    std::lock_guard guard(reg.mutex);
    reg.live.emplace(generation_, this);
}

BufferPool::~BufferPool() {
    {
        PoolRegistry& reg = registry();
        std::lock_guard guard(reg.mutex);
        reg.live.erase(generation_);
    }
    if (ThreadBufferList* list = current_list(false)) {
        list->discard(*this);
    }
    drain();
}

BufferPool& BufferPool::instance() {
    static BufferPool pool(config_get(&RuntimeConfig::buffer_pool_max));
    return pool;
}

uint64_t BufferPool::capacity_for(uint64_t n) {
    if (n <= kMinCapacity) {
        return kMinCapacity;
    }
    if (n > kMaxCapacity) {
        // No power of two of 64 bits is large enough.
        throw std::bad_alloc();
    }
    return std::bit_ceil(n);
}

Buffer* BufferPool::acquire_buffer(uint64_t n) {
    if (ThreadBufferList* list = current_list(false)) {
        if (ThreadBufferList::Entry* entry = list->find(*this)) {
            if (Buffer* buffer = ThreadBufferList::take(*entry, n)) {
                return buffer;
            }
        }
    }

    std::lock_guard guard(mutex_);
    // Only the smallest class that fits is consulted; an empty stack there
    // means a new buffer even if larger classes hold some.
    auto it = index_.lower_bound(n);
    if (it != index_.end() && !it->second.empty()) {
        Buffer* buffer = it->second.back();
        it->second.pop_back();
        --count_;
        return buffer;
    }

    const uint64_t capacity = capacity_for(n);
    std::unique_ptr<void, FreeDeleter> memory(std::malloc(capacity));
    if (!memory) {
        throw std::bad_alloc();
    }
    Buffer* buffer = new Buffer{memory.get(), capacity};
    memory.release();
    return buffer;
}

void BufferPool::release_buffer(Buffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (ThreadBufferList* list = current_list(true)) {
        ThreadBufferList::Entry* entry = nullptr;
        try {
            entry = &list->entry_for(*this);
        } catch (const std::bad_alloc&) {
            // No room for a new entry: the index takes the buffer instead.
        }
        if (entry != nullptr && entry->size < kThreadListMax) {
            entry->items[entry->size++] = buffer;
            return;
        }
    }
    release_to_index(buffer);
}

void BufferPool::release_to_index(Buffer* buffer) {
    {
        std::lock_guard guard(mutex_);
        if (count_ < cache_limit()) {
            try {
                index_[buffer->capacity].push_back(buffer);
                ++count_;
                return;
            } catch (const std::bad_alloc&) {
                // The index cannot grow: the buffer is freed below.
            }
        }
    }
    free_buffer(buffer);
}

void BufferPool::drain() {
    std::map<uint64_t, std::vector<Buffer*>> taken;
    {
        std::lock_guard guard(mutex_);
        taken.swap(index_);
        count_ = 0;
    }
    for (auto& [capacity, stack] : taken) {
        for (Buffer* buffer : stack) {
            free_buffer(buffer);
        }
    }
}

uint64_t BufferPool::cached_count() {
    std::lock_guard guard(mutex_);
    return count_;
}

std::size_t BufferPool::thread_list_size() const {
    ThreadBufferList* list = current_list(false);
    if (list == nullptr) {
        return 0;
    }
    const ThreadBufferList::Entry* entry = list->find(*this);
    return entry == nullptr ? 0 : entry->size;
}

}  // namespace velorunda
