// What a thread hands to a ring is the kernel's to cancel once that thread has
// ended: its requests still queued for the kernel's workers end with ECANCELED.
// A loop run in a thread that then ends would lose the writes it left in flight.
// So a thread that submitted to rings waits, as it ends, for what is still in
// them (at most close_timeout_ms), reaping them itself on the loop side.
//
// Threads: each thread keeps its own list (thread_local); the wait runs in its
// destructor, after the thread's Python state is gone, with no lock held.
#pragma once

namespace velorunda {

class UringInstance;

// The calling thread is about to submit to `ring` (its submission lock held).
void remember_submission(UringInstance& ring);

// A ring's own completion thread ends only once its ring has settled (or has
// been given up on): it never waits here.
void never_wait_at_thread_exit();

}  // namespace velorunda
