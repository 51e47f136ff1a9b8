#include "backend/transfer_step.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velorunda {
namespace {

// A transfer of `length` bytes driven through the system calls' counts, as the
// workers' loop and the ring's settling drive it: what it ends with, and how
// many calls it made.
struct Driven {
    TransferStep last = TransferStep::GoOn;
    uint64_t done = 0;
    std::size_t calls = 0;
};

Driven drive(bool write, bool whole, uint64_t length, const std::vector<uint64_t>& counts) {
    Driven run;
    uint8_t nothing_moved = 0;
    while (run.last == TransferStep::GoOn && run.calls < counts.size())
        run.last = after_move(counts[run.calls++], write, whole, length, run.done, nothing_moved);
    return run;
}

TEST(TransferStep, ShortCountsGoOnUntilEveryByteMoved) {
    for (const bool whole : {false, true}) {
        const Driven run = drive(true, whole, 10, {3, 3, 3, 1, 99});
        EXPECT_EQ(run.last, TransferStep::Ended);
        EXPECT_EQ(run.done, 10u);
        EXPECT_EQ(run.calls, 4u);
    }
}

TEST(TransferStep, AReadEndsAtTheFirstCallThatMovesNothing) {
    const Driven run = drive(false, false, 10, {4, 0, 6});
    EXPECT_EQ(run.last, TransferStep::Ended);
    EXPECT_EQ(run.done, 4u);
    EXPECT_EQ(run.calls, 2u);
}

// (case, whole, counts, what it ends with, bytes moved, calls made)
struct NothingCase {
    const char* name;
    bool whole;
    std::vector<uint64_t> counts;
    TransferStep last;
    uint64_t done;
    std::size_t calls;
};

TEST(TransferStep, AWriteTheFileTakesNothingOfIsTriedAgain) {
    const std::vector<NothingCase> cases = {
        // A plain write is tried once more, then ends short.
        {"plain, nothing once", false, {4, 0, 6}, TransferStep::Ended, 10, 3},
        {"plain, nothing twice", false, {4, 0, 0, 6}, TransferStep::Ended, 4, 3},
        // A whole write goes on through three calls that move nothing in a row...
        {"whole, nothing three times", true, {4, 0, 0, 0, 6}, TransferStep::Ended, 10, 5},
        // ...and fails at the fourth, whatever it moved before.
        {"whole, nothing four times", true, {4, 0, 0, 0, 0, 6}, TransferStep::NoSpace, 4, 5},
        {"whole, nothing at all", true, {0, 0, 0, 0}, TransferStep::NoSpace, 0, 4},
        // Bytes moved in between start the count again.
        {"whole, progress between", true, {0, 0, 0, 2, 0, 0, 0, 8}, TransferStep::Ended, 10, 8},
    };
    for (const NothingCase& c : cases) {
        const Driven run = drive(true, c.whole, 10, c.counts);
        EXPECT_EQ(run.last, c.last) << c.name;
        EXPECT_EQ(run.done, c.done) << c.name;
        EXPECT_EQ(run.calls, c.calls) << c.name;
    }
}

}  // namespace
}  // namespace velorunda
