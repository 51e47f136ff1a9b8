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
// Each transfer is found by its item, so a transfer that ends costs the same
// however many others are in flight; one that ends also looks at the transfers
// it may hold: a write at every later one, a read at the later writes only (and
// with no write in flight at nothing). An item is in the order at most once:
// entered, it leaves before it is entered again.
//
// Locking: `mutex_` guards every member after it; nothing is run under it.
// Invariant: `entries_` maps each transfer entered and not yet left to its
// entry; `first_` and `last_` (through `next` and `prev`) link those entries in
// issue order, `first_write_` and `last_write_` (through `next_write` and
// `prev_write`) the writes among them, and `writes_` counts those writes. An
// entry's `blockers` counts the earlier entries that hold it: writes and reads
// whose ranges meet its own (one of the two being a write), and for a barrier
// every earlier write. An entry has been handed out (enter() or enter_barrier()
// returned true, or leave() listed it) exactly when that count is zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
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
    // transfers whose turn has come, in issue order. The caller runs them.
    void leave(Item item, std::vector<Item>& ready) {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = entries_.find(item);
        if (found == entries_.end()) return;
        Entry& e = found->second;
        if (e.write) {
            for (Entry* later = e.next; later; later = later->next) release(*later, e, ready);
        } else if (e.holds) {
            // A read holds later writes only: those are at the back of their
            // list, and come out in issue order.
            const std::size_t first_ready = ready.size();
            for (Entry* w = last_write_; w && w->seq > e.seq; w = w->prev_write) release(*w, e, ready);
            std::reverse(ready.begin() + std::ptrdiff_t(first_ready), ready.end());
        }
        unlink(e);
        entries_.erase(found);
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
        uint64_t seq;  // issue order
        uint32_t blockers;
        bool write;
        bool holds;  // false for a barrier
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Entry* prev_write = nullptr;  // among the writes alone
        Entry* next_write = nullptr;
    };

    static bool meet(const Entry& e, uint64_t start, uint64_t end) { return e.start < end && start < e.end; }

    // `left`, which held `later` if their ranges meet, has ended.
    static void release(Entry& later, const Entry& left, std::vector<Item>& ready) {
        if (meet(later, left.start, left.end) && --later.blockers == 0) ready.push_back(later.item);
    }

    bool add(Item item, uint64_t start, uint64_t end, uint32_t generation, bool write, bool holds) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (generation != generation_) {
            entries_.clear();
            first_ = last_ = first_write_ = last_write_ = nullptr;
            writes_ = 0;
            generation_ = generation;
        }
        uint32_t blockers = 0;
        if (write) {
            for (const Entry* e = first_; e; e = e->next)
                blockers += e->holds && meet(*e, start, end) ? 1 : 0;
        } else {  // a read or a barrier waits for writes alone
            for (const Entry* w = first_write_; w; w = w->next_write)
                blockers += meet(*w, start, end) ? 1 : 0;
        }
        const auto [slot, inserted] =
            entries_.try_emplace(item, Entry{item, start, end, next_seq_++, blockers, write, holds});
        if (!inserted) return blockers == 0;  // already in (see above): its entry stays as it was
        Entry& e = slot->second;
        e.prev = last_;
        (last_ ? last_->next : first_) = &e;
        last_ = &e;
        if (write) {
            e.prev_write = last_write_;
            (last_write_ ? last_write_->next_write : first_write_) = &e;
            last_write_ = &e;
            ++writes_;
        }
        return blockers == 0;
    }

    void unlink(Entry& e) {
        (e.prev ? e.prev->next : first_) = e.next;
        (e.next ? e.next->prev : last_) = e.prev;
        if (e.write) {
            (e.prev_write ? e.prev_write->next_write : first_write_) = e.next_write;
            (e.next_write ? e.next_write->prev_write : last_write_) = e.prev_write;
            --writes_;
        }
    }

    std::mutex mutex_;
    std::unordered_map<Item, Entry> entries_;  // node-based: an entry stays where it is
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    Entry* first_write_ = nullptr;
    Entry* last_write_ = nullptr;
    std::size_t writes_ = 0;
    uint64_t next_seq_ = 0;
    uint32_t generation_ = 0;
};

}  // namespace velorunda
