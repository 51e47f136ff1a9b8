// Keeps the writes of one file that cover the same bytes in the order they
// were issued, and the reads of those bytes in their place among them.
//
// Transfers over disjoint ranges run at once, and so do reads over the same
// bytes. A write over bytes that an earlier read or write still in flight
// covers, and a read over bytes that an earlier write still in flight covers,
// are parked here until every such earlier transfer has ended: a read sees the
// writes issued before it and none issued after it. The thread that ends the
// last of them is handed the parked transfer and carries it on (a worker, the
// ring's reaping, a stopping ring). No thread waits on the order, and a parked
// write needs no event loop to go on: a write issued just before its loop ends
// still takes place, after the ones before it.
//
// A forked child inherits the order of its parent's writes, which never end
// there: enter() is given the process generation (fork_generation.hpp) and
// forgets the entries of an earlier one.
//
// A barrier (an fsync) waits for every write entered before it, whatever its
// bytes, and holds nothing entered after it.
//
// Locking: `mutex_` guards `entries_` and `writes_`; nothing is run under it.
// Invariant: `entries_` holds the transfers entered and not yet left, in issue
// order (reads and barriers among themselves alone excepted: with no write
// entered, their order means nothing); an entry's `blockers` counts the
// earlier entries that hold it: writes and reads whose ranges meet its own
// (one of the two being a write), and for a barrier every earlier write. An
// entry has been handed out (enter() or enter_barrier() returned true, or
// leave() listed it) exactly when that count is zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velorunda {

template <typename Item>
class WriteOrder {
public:
    // A write (or, `write` false, a read) of [start, end). True: the caller
    // runs it now. False: it waits behind earlier transfers over its bytes and
    // comes out of a later leave().
    bool enter(Item item, uint64_t start, uint64_t end, uint32_t generation = 0, bool write = true) {
        return add(item, start, end, generation, write, true);
    }

    // A barrier: behind every write entered before it (a read of every byte
    // that holds nothing after it). True: the caller runs it now. False: it
    // comes out of the leave() of the last of those writes.
    bool enter_barrier(Item item, uint32_t generation = 0) {
        return add(item, 0, UINT64_MAX, generation, false, false);
    }

    // Whether a write of this process generation is entered and has not left.
    bool has_writes(uint32_t generation = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        return generation == generation_ && writes_ != 0;
    }

    // `item` (entered and handed out) has ended: appends to `ready` the parked
    // writes whose turn has come, in issue order. The caller runs them.
    void leave(Item item, std::vector<Item>& ready) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.item == item; });
        if (it == entries_.end()) return;
        const uint64_t start = it->start;
        const uint64_t end = it->end;
        const bool write = it->write;
        const bool holds = it->holds;
        if (!write && writes_ == 0) {
            // Only reads are left, and nothing orders reads among themselves:
            // the last one takes its place (every write entered later comes
            // after them all).
            *it = entries_.back();
            entries_.pop_back();
            return;
        }
        it = entries_.erase(it);
        writes_ -= write ? 1 : 0;
        for (; it != entries_.end(); ++it) {
            if (holds && (write || it->write) && meet(*it, start, end) && --it->blockers == 0)
                ready.push_back(it->item);
        }
    }

    bool empty() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_.empty();
    }

private:
    struct Entry {
        Item item;
        uint64_t start;
        uint64_t end;
        uint32_t blockers;
        bool write;
        bool holds;  // false for a barrier
    };

    static bool meet(const Entry& e, uint64_t start, uint64_t end) { return e.start < end && start < e.end; }

    bool add(Item item, uint64_t start, uint64_t end, uint32_t generation, bool write, bool holds) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (generation != generation_) {
            entries_.clear();
            writes_ = 0;
            generation_ = generation;
        }
        uint32_t blockers = 0;
        if (write || writes_ != 0) {  // a read among reads only waits for nothing
            for (const Entry& e : entries_)
                blockers += e.holds && (write || e.write) && meet(e, start, end) ? 1 : 0;
        }
        entries_.push_back(Entry{item, start, end, blockers, write, holds});
        writes_ += write ? 1 : 0;
        return blockers == 0;
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t writes_ = 0;  // the writes among entries_
    uint32_t generation_ = 0;
};

}  // namespace velorunda
