// Reuse of heap records that are made on one thread and released on another.
//
// A request record is made on the event loop's thread and ends on a worker or
// a ring's completion thread, so a plain per-thread free list would fill up on
// the completing thread while the loop's thread keeps allocating. Each thread
// keeps a small list (`RecordCache`); a thread whose list is full hands half
// of it to a shared `RecordDepot`, and a thread whose list is empty takes a
// batch back from there. In the steady state no record is allocated or freed,
// and the depot's mutex is taken once per half list, not per record.
//
// Locking: the depot's mutex guards its list; a cache belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace velorunda {

template <typename T>
class RecordDepot {
public:
    // Holds at most `limit` records; records beyond that are deleted.
    explicit RecordDepot(std::size_t limit) : limit_(limit) {}
    ~RecordDepot() {
        for (T* r : records_) delete r;
    }
    RecordDepot(const RecordDepot&) = delete;
    RecordDepot& operator=(const RecordDepot&) = delete;

    // Moves up to `n` records to the back of `into`.
    void take(std::vector<T*>& into, std::size_t n) {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::size_t moved = std::min(n, records_.size());
        into.insert(into.end(), records_.end() - std::ptrdiff_t(moved), records_.end());
        records_.resize(records_.size() - moved);
    }

    // Moves the last `n` records of `from` here; those over the limit are deleted.
    void put(std::vector<T*>& from, std::size_t n) {
        n = std::min(n, from.size());
        const auto first = from.end() - std::ptrdiff_t(n);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            const std::size_t room = limit_ > records_.size() ? limit_ - records_.size() : 0;
            const std::size_t kept = std::min(n, room);
            records_.insert(records_.end(), first, first + std::ptrdiff_t(kept));
            for (auto it = first + std::ptrdiff_t(kept); it != from.end(); ++it) delete *it;
        }
        from.erase(first, from.end());
    }

    std::size_t size() {
        std::lock_guard<std::mutex> guard(mutex_);
        return records_.size();
    }

private:
    std::mutex mutex_;
    std::vector<T*> records_;
    std::size_t limit_;
};

template <typename T>
class RecordCache {
public:
    // Keeps up to `keep` records (at least 2) for the owning thread.
    RecordCache(RecordDepot<T>& depot, std::size_t keep)
        : depot_(depot), keep_(std::max<std::size_t>(keep, 2)) {
        records_.reserve(keep_);
    }
    // The records go to the depot when the owning thread ends.
    ~RecordCache() { depot_.put(records_, records_.size()); }
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    // A kept record, or nullptr when neither this thread nor the depot has one.
    T* take() {
        if (records_.empty()) depot_.take(records_, keep_ / 2);
        if (records_.empty()) return nullptr;
        T* r = records_.back();
        records_.pop_back();
        return r;
    }

    void give(T* record) {
        if (records_.size() >= keep_) depot_.put(records_, keep_ / 2);
        records_.push_back(record);
    }

    std::size_t size() const { return records_.size(); }

private:
    RecordDepot<T>& depot_;
    std::vector<T*> records_;
    std::size_t keep_;
};

}  // namespace velorunda
