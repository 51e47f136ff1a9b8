"""One ring per event loop: sharing, separate loops, binding, rebinding after
cleanup, and the retirement of the rings of closed loops.

Rings are counted by their io_uring descriptors. A loop that offers
add_reader reaps its ring on its own thread, so no completion thread (named
``velorunda-ring``) exists; a loop without add_reader gets one. In the
thread-pool run no ring exists, so every count is 0 there while the I/O
results must be the same.
"""

import asyncio
import gc
import os
import threading
import time
import weakref

import pytest

import _velorunda as vr
from descriptors import descriptors_of
from event_loops import is_loop_ring, ring_inodes

RING_THREAD = "velorunda-ring"


def all_ring_descriptors():
    """velorunda's rings (under uvloop, libuv's own rings are left out)."""
    return sum(1 for inode in ring_inodes() if not is_loop_ring(inode))


_baseline = {"rings": 0}


def settled(count, settle_to):
    """count(), after waiting (10 s at most) for it to fall to settle_to when that
    is given. Resources of a thread that has just been joined go a moment later:
    the kernel still lists the thread while it finishes its exit, and a Python
    thread's ring for opens goes after join() has returned."""
    deadline = time.monotonic() + 10
    while True:
        now = count()
        if settle_to is None or now <= settle_to or time.monotonic() > deadline:
            return now
        time.sleep(0.001)


def ring_descriptors(settle_to=None):
    """Rings made since the test began (each ring is one io_uring descriptor;
    files left over from other tests may still hold stopped rings)."""
    return settled(lambda: all_ring_descriptors() - _baseline["rings"], settle_to)


def ring_threads(settle_to=None):
    """Ring completion threads of the process."""

    def count():
        found = 0
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as comm:
                    if comm.read().strip() == RING_THREAD:
                        found += 1
            except FileNotFoundError:  # the task ended meanwhile
                pass
        return found

    return settled(count, settle_to)


@pytest.fixture(autouse=True)
def clean_rings():
    vr.reset_config()
    gc.collect()
    vr.cleanup()
    # A path open keeps a small ring of its own on the opening thread: make
    # sure this thread's exists before counting the rings of the loops.
    vr.AsyncFile(__file__, "rb")._close_impl()
    _baseline["rings"] = all_ring_descriptors()
    yield
    vr.cleanup()
    vr.reset_config()


@pytest.fixture
def payload_file(tmp_path):
    data = bytes(range(256)) * 64
    path = tmp_path / "payload.bin"
    path.write_bytes(data)
    return str(path), data


def rings(uring, n):
    """Expected ring-thread count: n on io_uring, none on the thread pool."""
    return n if uring else 0


def test_files_of_one_loop_share_one_ring(payload_file, uring):
    path, data = payload_file

    async def main():
        files = [vr.AsyncFile(path, "rb") for _ in range(4)]
        results = await asyncio.gather(*(f.read_at(i * 100, 100) for i, f in enumerate(files)))
        counted = ring_threads(), ring_descriptors()
        for f in files:
            await f.close()
        return results, counted

    results, counted = asyncio.run(main())
    assert results == [data[i * 100 : i * 100 + 100] for i in range(4)]
    assert counted == (0, rings(uring, 1))
    vr.cleanup()
    assert (ring_threads(), ring_descriptors(settle_to=0)) == (0, 0)


def test_second_loop_gets_its_own_ring(payload_file, uring):
    path, data = payload_file
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:

        async def use():
            f = vr.AsyncFile(path, "rb")
            try:
                return await f.read_at(7, 9)
            finally:
                await f.close()

        assert first.run_until_complete(use()) == data[7:16]
        assert ring_descriptors() == rings(uring, 1)
        assert second.run_until_complete(use()) == data[7:16]
        assert ring_descriptors() == rings(uring, 2)
        # The first loop's ring is still there and still serves it.
        assert first.run_until_complete(use()) == data[7:16]
        assert (ring_threads(), ring_descriptors()) == (0, rings(uring, 2))
    finally:
        first.close()
        second.close()


def test_file_keeps_the_ring_of_its_first_loop(payload_file, uring):
    path, data = payload_file
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        f = vr.AsyncFile(path, "rb")

        async def from_first_loop():
            return await f.read_at(0, 4)

        assert first.run_until_complete(from_first_loop()) == data[:4]

        async def from_second_loop():
            return f.read_at(100, 6)

        future = second.run_until_complete(from_second_loop())
        # Created on the first loop and served by its ring: the second loop
        # got no ring of its own.
        assert future.get_loop() is first
        assert (ring_threads(), ring_descriptors()) == (0, rings(uring, 1))
        assert first.run_until_complete(future) == data[100:106]
        f._close_impl()
    finally:
        first.close()
        second.close()


def test_closed_loops_do_not_pile_up(payload_file, uring):
    path, data = payload_file
    loops = []

    async def use():
        loops.append(weakref.ref(asyncio.get_running_loop()))
        f = vr.AsyncFile(path, "rb")
        try:
            return await f.read_at(1, 3)
        finally:
            await f.close()

    for _ in range(4):
        assert asyncio.run(use()) == data[1:4]
        # A new loop's ring retires the rings of the closed loops before it.
        assert (ring_threads(), ring_descriptors(settle_to=rings(uring, 1))) == (0, rings(uring, 1))
    gc.collect()
    # Every loop but the last was let go by its ring (and everything else).
    assert [ref() is None for ref in loops[:-1]] == [True] * 3


@pytest.mark.parametrize("left", ["futures", "tasks"])
def test_loop_closed_with_reads_left_in_flight_lets_its_ring_go(payload_file, uring, left):
    """loop.close() without asyncio.run's shutdown: reads still unreaped, their
    files and futures (or the tasks awaiting them) kept. The next loop's ring
    retires the closed loop's ring and its wake-up descriptors all the same,
    and the kept file works there."""
    path, data = payload_file
    kept = []
    held = []

    async def read_one(f, at):
        return await f.read_at(at, 1)

    async def leave_reads():
        f = vr.AsyncFile(path, "rb")
        kept.append(f)
        if left == "futures":
            kept.extend(f.read_at(i, 1) for i in range(8))
        else:
            # They start after this returns; the loop stops before their drain.
            kept.extend(asyncio.ensure_future(read_one(f, i)) for i in range(8))

    for _ in range(4):
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(leave_reads())
        finally:
            loop.close()
        # Each closed loop is retired by the next one's first operation: only
        # the last one's ring and descriptors are left.
        held.append(
            (ring_descriptors(settle_to=rings(uring, 1)), descriptors_of("anon_inode:[eventfd]"))
        )
    assert held == [held[0]] * 4
    assert held[0][0] == rings(uring, 1)

    async def read_kept():
        return await kept[0].read_at(1, 3)

    assert asyncio.run(read_kept()) == data[1:4]
    for f in kept[::9]:
        f._close_impl()


def test_file_rebinds_after_cleanup(payload_file, uring):
    path, data = payload_file

    async def main():
        f = vr.AsyncFile(path, "rb")
        before = await f.read_at(0, 8)
        vr.cleanup()
        stopped = ring_descriptors(settle_to=0)
        after = await f.read_at(8, 8)  # a new ring for the same loop
        restarted = ring_descriptors()
        await f.close()
        return before, stopped, after, restarted

    before, stopped, after, restarted = asyncio.run(main())
    assert (before, after) == (data[:8], data[8:16])
    assert stopped == 0
    assert restarted == rings(uring, 1)


def test_other_file_keeps_working_after_one_closes(tmp_path, uring):
    path = tmp_path / "shared.bin"

    async def main():
        a = vr.AsyncFile(str(path), "w+b")
        assert await a.write(b"abcdef") == 6
        b = vr.AsyncFile(str(path), "rb")  # opened after the write: sees 6 bytes
        await a.flush()
        await a.close()
        assert await b.read_at(0, 6) == b"abcdef"
        assert await b.read_at(2, 2) == b"cd"
        await b.close()
        return ring_descriptors()

    assert asyncio.run(main()) == rings(uring, 1)


def test_cleanup_twice_and_no_ring_without_io(payload_file):
    vr.cleanup()
    vr.cleanup()
    assert ring_threads(settle_to=0) == 0

    async def main():
        f = vr.AsyncFile(payload_file[0], "rb")
        await f.close()  # close binds nothing and makes no ring
        return ring_threads()

    assert asyncio.run(main()) == 0


def test_path_opens_keep_one_ring_per_thread(payload_file, uring, run_python):
    path, data = payload_file
    # Many opens on this thread reuse its open ring.
    files = [vr.AsyncFile(path, "rb") for _ in range(50)]
    assert ring_descriptors() == 0
    for f in files:
        f._close_impl()

    # A thread's open ring goes when the thread ends.
    def opener():
        vr.AsyncFile(path, "rb")._close_impl()

    worker = threading.Thread(target=opener)
    worker.start()
    worker.join()
    assert ring_descriptors(settle_to=0) == 0

    # A forked child never uses the ring it inherited: its opens work and the
    # parent's ring keeps serving the parent.
    proc = run_python(
        f"""
import asyncio, os, _velorunda as vr
path = {path!r}
vr.AsyncFile(path, "rb")._close_impl()  # the parent's ring exists
pid = os.fork()
if pid == 0:
    f = vr.AsyncFile(path, "rb")
    ok = os.pread(f.fileno(), 4, 0) == {data[:4]!r}
    f._close_impl()
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
async def main():
    f = vr.AsyncFile(path, "rb")
    try:
        return await f.read_at(0, 4)
    finally:
        await f.close()
print(os.waitstatus_to_exitcode(status), asyncio.run(main()))
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", repr(data[:4])]


def test_loop_without_readers_is_served_by_a_completion_thread(payload_file, uring):
    from loops import run_on

    path, data = payload_file

    async def main():
        f = vr.AsyncFile(path, "rb")
        got = await asyncio.gather(*(f.read_at(i * 10, 10) for i in range(50)))
        counted = ring_threads(), ring_descriptors()
        await f.close()
        return got, counted

    got, counted = run_on("no_reader", main)
    assert got == [data[i * 10 : i * 10 + 10] for i in range(50)]
    assert counted == (rings(uring, 1), rings(uring, 1))
    vr.cleanup()
    assert (ring_threads(settle_to=0), ring_descriptors(settle_to=0)) == (0, 0)
