// What a read or write of a file range does after one system call moved some
// bytes without an error: go on with the rest, end, or (a write carried whole)
// fail because the file takes no more. Shared by the workers' loop and the
// ring's settling, so that both continue a short transfer the same way.
//
// A write the system took nothing of is tried again: FUSE may return 0 once,
// and ended short there its rest would go out after later writes over the
// same bytes. A plain write is tried once more and then ends short. A whole
// write (the package's, which gives a short count to nobody) is tried up to
// three times more, and fails with ENOSPC after a fourth call moved nothing:
// a file that takes nothing four times in a row has no room left.
#pragma once

#include <cstdint>

namespace velorunda {

enum class TransferStep : uint8_t {
    GoOn,     // the rest is moved by the next call (at done)
    Ended,    // complete, at the end of the file (a read), or a plain write cut short
    NoSpace,  // a whole write the file took nothing of: fails with ENOSPC
};

inline constexpr uint8_t kPlainWriteTries = 2;
inline constexpr uint8_t kWholeWriteTries = 4;

// One system call of a transfer of `length` bytes moved `count` (0 or more):
// `done` (moved so far) and `nothing_moved` (calls in a row that moved
// nothing) are brought up to date, and the next step is told.
inline TransferStep after_move(uint64_t count, bool write, bool whole, uint64_t length, uint64_t& done,
                               uint8_t& nothing_moved) {
    if (count == 0) {
        if (!write) return TransferStep::Ended;  // the end of the file
        ++nothing_moved;
        if (nothing_moved < (whole ? kWholeWriteTries : kPlainWriteTries)) return TransferStep::GoOn;
        return whole ? TransferStep::NoSpace : TransferStep::Ended;
    }
    nothing_moved = 0;
    done += count;
    return done < length ? TransferStep::GoOn : TransferStep::Ended;
}

}  // namespace velorunda
