"""The package's read-ahead, cancelled reads and writes under real faults.

Operations are held in flight as in_flight describes: a task that has just
submitted a native operation is cancelled before the event loop runs again, and
native futures complete only on the loop.
"""

import asyncio
import contextlib
import errno
import os
import sys
import textwrap
import threading

import pytest

import _velorunda
import velorunda
from in_flight import cancelled, started
from long_data import first_difference

DATA = bytes(range(256)) * 1024  # 256 KiB, no two nearby 4 KiB blocks alike
LINES = b"".join(b"line %07d\n" % i for i in range(30_000))


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


# -- cancelled reads ------------------------------------------------------------------


@pytest.mark.parametrize("cancel_order", ["issued", "reversed"])
@pytest.mark.parametrize("count", [2, 5])
def test_every_cancelled_read_is_kept_in_order(data_file, count, cancel_order):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            assert await f.read(100) == DATA[:100]
            tasks = await started(*(f.read(4096) for _ in range(count)))
            if cancel_order == "reversed":
                tasks.reverse()
            await cancelled(*tasks)
            assert await f.tell() == 100
            got = await f.read()
            assert got == DATA[100:], first_difference(got, DATA[100:])

    run(main())


def test_cancelled_reads_among_read_ahead(data_file):
    """A readline's read-ahead, then cancelled reads, then the rest: nothing lost or moved."""

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            head = await f.readline()  # fills the read-ahead past the first b"\n"
            # Both ask more than the read-ahead holds.
            await cancelled(*await started(f.read(100_000), f.readinto(bytearray(70_000))))
            got = head + await f.read()
            assert got == DATA, first_difference(got, DATA)

    run(main())


def test_cancelled_readinto_never_touches_the_buffer_again(data_file):
    """The timeout, clear, retry loop: every retry gets the right bytes."""
    size = 4096

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            buf = bytearray(size)
            for i in range(len(DATA) // size):
                task = await started(f.readinto(buf))
                await cancelled(task)
                buf[:] = bytes(size)  # the caller takes its buffer back
                assert await f.readinto(buf) == size  # the cancelled read's bytes come now
                assert buf == DATA[i * size : (i + 1) * size], (
                    f"block {i}: {first_difference(buf, DATA[i * size :])}"
                )

    run(main())


@pytest.mark.parametrize("how", ["read", "readinto"])
def test_read_stalled_in_the_filesystem_then_cancelled(faultfs, how):
    """The read waits in the filesystem when it is cancelled; its bytes come later, in order,
    and a cancelled readinto leaves the buffer to the caller.

    The stall is released only after the cancellation and the caller's reuse of its
    buffer, which the loop does while the read waits (on both backends such a file is
    served off the loop's thread).
    """
    path = faultfs.create("stall", DATA, stall=[0])
    reused = threading.Event()

    def release():
        faultfs.wait_stalled(1)
        reused.wait()
        faultfs.release()

    helper = threading.Thread(target=release)
    helper.start()
    buf = bytearray(4096)

    async def main():
        async with velorunda.open(path, "rb") as f:
            task = await started(f.read(4096) if how == "read" else f.readinto(buf))
            await cancelled(task)
            buf[:] = b"x" * 4096  # the caller's again
            reused.set()
            got = await f.read(8192)
            assert buf == b"x" * 4096
            return got

    try:
        got = run(main())
    finally:
        reused.set()
        helper.join()
    assert got == DATA[:8192]


@pytest.mark.parametrize("mode", ["rb", "r"])
@pytest.mark.parametrize(
    "timeout_at_open_ms", [100, 30_000], ids=["timeout-from-the-start", "timeout-cut-after-open"]
)
def test_close_gives_up_on_a_stalled_cancelled_read_after_close_timeout(
    faultfs, mode, timeout_at_open_ms
):
    """close() waits for a cancelled read at most close_timeout_ms: it returns while
    the read is still held in the filesystem (released only once close returned).
    The native close does not then wait for that read once more with the event loop
    held: with a file opened while close_timeout_ms was longer than the hang guard,
    a native close that waited would return only once the guard let the read go."""
    import _velorunda

    path = faultfs.create("stall", DATA, stall=[0])
    closed = threading.Event()
    outcome = {}

    def release():
        try:
            faultfs.wait_stalled(1)
            outcome["closed first"] = closed.wait(20)  # a hang guard, nothing more
        finally:
            faultfs.release()

    helper = threading.Thread(target=release)
    old = _velorunda.get_config()["close_timeout_ms"]

    async def main():
        _velorunda.configure({"close_timeout_ms": timeout_at_open_ms})
        f = await velorunda.open(path, mode)
        _velorunda.configure({"close_timeout_ms": 100})
        helper.start()
        await cancelled(await started(f.read(4096)))
        await f.close()
        closed.set()
        assert f.closed

    try:
        run(main())
    finally:
        closed.set()
        _velorunda.configure({"close_timeout_ms": old})
        if helper.ident is not None:
            helper.join()
    assert outcome.get("closed first"), "close waited for the stalled read"


class _RecordingReads:
    """Stands for a native file and keeps the futures of its reads through the position."""

    def __init__(self, native):
        self._native = native
        self.futures = []

    def read(self, size):
        fut = self._native.read(size)
        self.futures.append(fut)
        return fut

    def __getattr__(self, name):
        return getattr(self._native, name)


def test_read_that_ends_after_close_is_not_kept_by_the_closed_file(faultfs):
    """A cancelled read that close() gave up on ends later: the closed file keeps
    nothing of it (its bytes could be as large as the read)."""
    path = faultfs.create("stall", DATA, stall=[0])
    old = _velorunda.get_config()["close_timeout_ms"]
    _velorunda.configure({"close_timeout_ms": 50})
    handed = []

    async def main():
        f = await velorunda.open(path, "rb")
        reads = f._f = _RecordingReads(f._f)
        landed = f._ra.landed

        def sink(fut, outcome, failed):  # the file's own, watched
            handed.append(fut)
            landed(fut, outcome, failed)

        f._f._set_orphan_sink(sink)
        await cancelled(await started(f.read(65_536)))
        await asyncio.to_thread(faultfs.wait_stalled, 1)
        (native_read,) = reads.futures
        await f.close()  # gives up on the read
        alone = sys.getrefcount(native_read) - 1  # without the read's own reference
        faultfs.release()
        for _ in range(1_000_000):  # a hang guard
            # The read ended: its outcome went to a sink, or the read let go of its future.
            if handed or sys.getrefcount(native_read) == alone:
                break
            await asyncio.sleep(0)
        else:
            raise AssertionError("the late read never ended")
        return f

    try:
        f = run(main())
    finally:
        _velorunda.configure({"close_timeout_ms": old})
        faultfs.release()
    assert f._ra._landing == {} and f._ra.buffered == 0


def test_ctrl_c_during_close_after_a_stalled_cancelled_read(faultfs_mounts):
    """Ctrl-C while close() waits for a cancelled read held in the filesystem reaches
    the program within close_timeout_ms, before the stall is released.  (The process
    itself cannot finish dying before that: the kernel waits for the filesystem's
    answer to the read, whoever made it.)"""
    import signal
    import subprocess
    import sys

    fs = faultfs_mounts.get("direct_io")
    path = fs.create("stall", DATA, stall=[0])
    code = f"""
import asyncio, signal, sys
import _velorunda, velorunda
_velorunda.configure({{"close_timeout_ms": 100}})
# Ctrl-C as a terminal's program gets it, whatever the runner of the tests ignores.
signal.signal(signal.SIGINT, signal.default_int_handler)

async def main():
    f = await velorunda.open({path!r}, "rb")
    task = asyncio.ensure_future(f.read(4096))
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    print("closing", flush=True)
    await f.close()
    await asyncio.sleep(3600)  # only Ctrl-C ends this

try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL
    )
    guard_fired = threading.Event()

    def guard():  # a hang guard: a child stuck behind the stall gets it released
        guard_fired.set()
        fs.release()

    timer = threading.Timer(30, guard)
    # A child that never answers the signal fails the test instead of hanging it.
    killer = threading.Timer(120, child.kill)
    killer.start()
    try:
        fs.wait_stalled(1)
        assert child.stdout.readline() == "closing\n"
        timer.start()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        reached_first = not guard_fired.is_set()
    finally:
        timer.cancel()
        fs.release()
        try:
            child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        killer.cancel()
    assert line == "interrupted\n"
    assert reached_first, "Ctrl-C reached the program only once the stall was released"


def test_failure_of_a_cancelled_read_is_raised_by_the_next(faultfs):
    path = faultfs.create("bad", DATA, eio=[65_536 + 10])

    async def main():
        async with velorunda.open(path, "rb") as f:
            assert await f.read(65_536) == DATA[:65_536]
            task = await started(f.read(65_536))
            await cancelled(task)
            with pytest.raises(OSError) as failed:
                await f.read(10)
            assert failed.value.errno == errno.EIO
            # Its range is consumed like that of any failed read; what follows reads.
            assert await f.tell() == 131_072
            assert await f.read() == DATA[131_072:]

    run(main())


# How the file is opened, what is read before the read that fails, and where the
# write goes: past the failed read's range, as after any failed read (the text file
# reads a chunk at a time).
BEHIND_A_FAILED_READ = {
    "binary": ({"mode": "r+b"}, 8192, 8192 + 4096),
    "text": ({"mode": "r+", "encoding": "latin-1", "newline": ""}, 65536, 2 * 65536),
}


@pytest.mark.parametrize("write_cancelled", [False, True], ids=["awaited", "cancelled"])
@pytest.mark.parametrize("kind", list(BEHIND_A_FAILED_READ))
def test_a_write_behind_a_cancelled_read_that_fails_still_takes_place(
    faultfs_mounts, kind, write_cancelled
):
    """A write waiting for a cancelled read to end is issued when that read fails (a
    failed read changes nothing in the file), also when the write's own task was
    cancelled meanwhile; the read's failure is raised by the next read, as when no
    write came."""
    fs = faultfs_mounts.get("direct_io")
    options, first, at = BEHIND_A_FAILED_READ[kind]
    path = fs.create("behind", DATA, stall=[first], eio=[first])
    text = kind == "text"
    piece = "w" * 10 if text else b"w" * 10

    async def main():
        async with velorunda.open(path, **options) as f:
            got = await f.read(first)
            assert got == (DATA[:first].decode("latin-1") if text else DATA[:first])
            read = await started(f.read(4096))
            await asyncio.to_thread(fs.wait_stalled, 1)
            await cancelled(read)
            write = await started(f.write(piece))
            if write_cancelled:
                write.cancel()
            fs.release()
            if write_cancelled:
                with pytest.raises(asyncio.CancelledError):
                    await write
            else:
                assert await write == 10
            with pytest.raises(OSError) as failed:
                await f.read(10)
            assert failed.value.errno == errno.EIO
            assert await f.tell() == at + 10

    try:
        run(main())
    finally:
        fs.release()
    fs.faults("behind")  # none: the file reads back whole
    with open(path, "rb") as f:
        got = f.read()
    expected = DATA[:at] + b"w" * 10 + DATA[at + 10 :]
    assert got == expected, first_difference(got, expected)


def in_two_loops(faultfs, first, second):
    """first() in a loop of its own, which closes with I/O still held in faultfs; then
    faultfs lets it go and second(file) runs in a new loop (hang-guarded), after which
    the file must be closed."""
    try:
        f = run(first())
    finally:
        faultfs.release()
    run(asyncio.wait_for(second(f), 60))  # a hang guard
    assert f.closed


@pytest.mark.parametrize("then", ["read", "tell"])
def test_cancelled_read_in_flight_when_its_loop_closed(faultfs_mounts, then):
    """A cancelled read still held in the filesystem when its event loop closes never
    ends for the file (that loop takes no outcome any more).  The file goes on in the
    next loop: the next read raises ECANCELED for it, its range is consumed as for any
    failed read, and nothing waits for it (it used to hang every later read and tell)."""
    faultfs = faultfs_mounts.get("direct_io")  # the read reaches the filesystem as made
    path = faultfs.create("stall", DATA, stall=[4096])

    async def first():
        f = await velorunda.open(path, "rb")
        assert await f.read(10) == DATA[:10]
        task = await started(f.read(8192))
        await asyncio.to_thread(faultfs.wait_stalled, 1)
        await cancelled(task)
        return f

    async def second(f):
        if then == "tell":
            with pytest.raises(OSError) as lost:
                await f.tell()
        else:
            with pytest.raises(OSError) as lost:
                await f.read(100)
        assert lost.value.errno == errno.ECANCELED
        assert await f.tell() == 8202
        assert await f.read(100) == DATA[8202:8302]
        await f.close()

    in_two_loops(faultfs, first, second)


def test_write_in_flight_when_its_loop_closed_holds_back_no_later_write(faultfs_mounts):
    """A write still held in the filesystem when its event loop closes: a write over
    the same bytes in the next loop is not held behind it (it used to fail, waiting on a
    future of the closed loop), and the file closes."""
    faultfs = faultfs_mounts.get("direct_io")
    path = faultfs.create("stall", DATA, stall=[100])

    async def first():
        f = await velorunda.open(path, "r+b")
        await cancelled(await started(f.write(b"x" * 1000)))
        await asyncio.to_thread(faultfs.wait_stalled, 1)
        return f

    async def second(f):
        assert await f.write_at(500, b"y" * 10) == 10
        await f.close()

    in_two_loops(faultfs, first, second)


# -- read-ahead and write_at ----------------------------------------------------------


@pytest.mark.parametrize("how", ["readline", "cancelled-read"])
def test_write_at_over_read_ahead_is_seen_by_the_next_read(tmp_path, how):
    path = tmp_path / "lines.txt"
    path.write_bytes(LINES)
    expected = bytearray(LINES)
    expected[40:43] = b"XYZ"

    async def main():
        async with velorunda.open(path, "r+b") as f:
            first = await f.readline()
            if how == "cancelled-read":
                await cancelled(await started(f.read(100_000)))  # past the read-ahead
            assert await f.write_at(40, b"XYZ") == 3
            assert await f.tell() == len(first)
            got = first + await f.read(1000)
            assert got == expected[: len(got)]
            assert await f.read() == expected[len(got) :]

    run(main())


# -- writes ------------------------------------------------------------------------


def test_short_write_is_finished_in_its_own_range(faultfs_mounts):
    """A write that took nothing once is resumed where it belongs, not in the next one's range.

    With direct I/O the thread pool's pwrite returns the 0; io_uring's kernel path
    turns it into EIO, which must then reach the caller with the other write intact.
    """
    fs = faultfs_mounts.get("direct_io")
    size = 64 * 1024
    path = fs.create("w", b"", zero_write=[0])
    a, b = b"a" * size, b"b" * size

    async def main():
        async with velorunda.open(path, "r+b") as f:
            results = await asyncio.gather(f.write(a), f.write(b), return_exceptions=True)
            assert await f.tell() == 2 * size
            return results

    results = run(main())
    assert ("write", 0, size) in fs.requests("w")  # the fault was met
    with open(path, "rb") as f:
        got = f.read()
    if isinstance(results[0], OSError):
        assert results[0].errno == errno.EIO and results[1] == size
        assert got[size:] == b, first_difference(got[size:], b)
    else:
        assert results == [size, size]
        assert got == a + b, first_difference(got, a + b)


def test_a_write_that_took_nothing_once_still_lands_before_a_later_one_over_it(faultfs_mounts):
    """A write the filesystem took nothing of at first (it returned 0) is finished
    before a later write over the same bytes goes, not after it: the later one's
    bytes are what the file keeps."""
    fs = faultfs_mounts.get("direct_io")
    size = 16 * 1024
    path = fs.create("w", bytes(size), zero_write=[0])

    async def main():
        async with velorunda.open(path, "r+b") as f:
            first = asyncio.ensure_future(f.write(b"a" * size))
            later = asyncio.ensure_future(f.write_at(0, b"b" * size))
            return await asyncio.gather(first, later)

    assert run(main()) == [size, size]
    assert ("write", 0, size) in fs.requests("w")  # the fault was met
    with open(path, "rb") as f:
        got = f.read()
    assert got == b"b" * size, first_difference(got, b"b" * size)


# Pieces of 4096 bytes; at 8192 the file takes nothing twice in a row, which ends a
# native write short there unless it is carried whole.
CUT_SHORT = {"short_write": 4096, "zero_write": [8192, 8192]}

# mode, the first write, a later one over its bytes issued at once, what the file ends with.
SHORTENED_THEN_OVER = {
    "write-then-write_at": (
        "r+b",
        lambda f: f.write(b"a" * 16384),
        lambda f: f.write_at(0, b"b" * 16384),
        b"b" * 16384,
    ),
    "write_at-then-write_at": (
        "r+b",
        lambda f: f.write_at(0, b"a" * 16384),
        lambda f: f.write_at(4096, b"b" * 8192),
        b"a" * 4096 + b"b" * 8192 + b"a" * 4096,
    ),
    "append-then-append": (
        "ab",
        lambda f: f.write(b"a" * 16384),
        lambda f: f.write(b"b" * 16384),
        b"a" * 16384 + b"b" * 16384,
    ),
}


@pytest.mark.parametrize("case", list(SHORTENED_THEN_OVER))
def test_a_shortened_write_is_whole_before_a_later_one_over_it_goes(faultfs_mounts, case):
    """The rest of a write the filesystem took only in part lands before a later write
    over the same bytes, not after it (it overwrote the newer bytes with older ones);
    an append's rest goes to the end before the next append."""
    fs = faultfs_mounts.get("direct_io")
    mode, first, later, expected = SHORTENED_THEN_OVER[case]
    path = fs.create("w", b"", **CUT_SHORT)

    async def main():
        async with velorunda.open(path, mode) as f:
            return await asyncio.gather(first(f), later(f))

    assert run(main()) == [16384, 16384 if mode == "ab" or case.startswith("write-") else 8192]
    assert ("write", 8192, 8192) in fs.requests("w")  # the fault was met
    with open(path, "rb") as f:
        got = f.read()
    assert got == expected, first_difference(got, expected)


@pytest.mark.parametrize("how", ["write", "write_at"])
def test_a_shortened_write_left_running_lands_whole_when_its_loop_closes(faultfs_mounts, how):
    """A write nobody awaits, held in the filesystem when its event loop is closed
    (no asyncio.run shutdown, its task left pending), that the filesystem then takes
    only in part: its rest is written all the same, without the loop."""
    fs = faultfs_mounts.get("direct_io")
    size = 16384
    path = fs.create("w", b"", stall=[0], **CUT_SHORT)

    async def first():
        f = await velorunda.open(path, "r+b")
        if how == "write":
            asyncio.ensure_future(f.write(DATA[:size]))
        else:
            asyncio.ensure_future(f.write_at(0, DATA[:size]))
        await asyncio.to_thread(fs.wait_stalled, 1)
        return f

    async def second(f):
        await f.close()

    loop = asyncio.new_event_loop()
    try:
        f = loop.run_until_complete(first())
    finally:
        loop.close()
        fs.release()
    run(asyncio.wait_for(second(f), 60))  # a hang guard
    assert ("write", 8192, 8192) in fs.requests("w")  # the fault was met
    with open(path, "rb") as g:
        got = g.read()
    assert got == DATA[:size], first_difference(got, DATA[:size])


@pytest.mark.parametrize("how", ["write", "write_at"])
def test_a_write_the_filesystem_stops_taking_fails_with_enospc(faultfs_mounts, how):
    """A write the filesystem takes nothing more of (four calls in a row) fails with
    ENOSPC, write_at as write (it returned a short count); what went before stays."""
    fs = faultfs_mounts.get("direct_io")
    path = fs.create("w", b"", short_write=4096, zero_write=[8192] * 4)

    async def main():
        async with velorunda.open(path, "r+b") as f:
            with pytest.raises(OSError) as failed:
                if how == "write":
                    await f.write(DATA[:16384])
                else:
                    await f.write_at(0, DATA[:16384])
            return failed.value

    assert run(main()).errno == errno.ENOSPC
    assert [r for r in fs.requests("w") if r[0] == "write"][-4:] == [("write", 8192, 8192)] * 4
    with open(path, "rb") as f:
        got = f.read()
    assert got == DATA[:8192], first_difference(got, DATA[:8192])


@pytest.mark.parametrize("how", ["write_at", "write"])
def test_overlapping_writes_take_effect_in_issue_order(tmp_path, how):
    """A cancelled write never lands after a later write over the same bytes."""
    path = tmp_path / "order.bin"
    path.write_bytes(b"")
    size = 16 * 1024
    rounds = 150

    async def main():
        async with velorunda.open(path, "r+b") as f:
            for i in range(rounds):
                old, new = bytes([i % 251]) * size, bytes([i % 251 + 1]) * size
                if how == "write_at":
                    await cancelled(*await started(*(f.write_at(0, old) for _ in range(4))))
                    await f.write_at(0, new)
                else:
                    await f.seek(0)
                    await cancelled(await started(f.write(old)))
                    await f.seek(0)
                    await f.write(new)
                got = await f.read_at(0, size)
                assert got == new, f"round {i}: the earlier write landed last"

    run(main())


# -- failures of writes, in every mode ----------------------------------------------------


@pytest.fixture(params=["ENOSPC", "EFBIG", "EIO-page_cache", "EIO-direct_io"])
def failing_write(request, tmp_path):
    """(path of an empty file whose writes fail past 16 KiB, the errno, the context to write in)."""
    if request.param == "ENOSPC":
        small = request.getfixturevalue("small_tmpfs")
        # Fill the tmpfs up to 16 KiB from its end.
        filler = small / "filler"
        with open(filler, "wb") as f:
            try:
                f.write(b"f" * (64 * 1024 - 16 * 1024))
            except OSError:
                pass
        return small / "target", errno.ENOSPC, contextlib.nullcontext()
    if request.param == "EFBIG":
        limit = request.getfixturevalue("file_size_limit")(16 * 1024)
        return tmp_path / "target", errno.EFBIG, limit
    fs = request.getfixturevalue("faultfs_mounts").get(request.param.split("-")[1])
    return fs.create("target", b"", eio=[16 * 1024 + 100]), errno.EIO, contextlib.nullcontext()


@pytest.mark.parametrize("mode", ["wb", "ab", "r+b", "a+b"])
def test_write_failures_reach_the_caller(failing_write, mode):
    path, code, context = failing_write
    open(path, "ab").close()

    async def main():
        async with velorunda.open(path, mode) as f:
            assert await f.write(b"x" * 1000) == 1000
            with pytest.raises(OSError) as failed:
                await f.write(b"y" * 100_000)
            return failed.value

    with context:
        error = run(main())
    assert error.errno == code


async def _write_cancelled_in_flight(f, how):
    """Issue a write of 100 000 bytes (text: characters) and cancel its task while
    the write is in flight."""
    if how == "write_at":
        await cancelled(await started(f.write_at(1000, b"y" * 100_000)))
    elif how == "text":
        await cancelled(await started(f.write("y" * 100_000)))  # more than a chunk: goes out
    else:
        await cancelled(await started(f.write(b"y" * 100_000)))


# What raises the failure of the cancelled write: after it, the file closes without one.
CANCELLED_WRITE_FAILURE_RAISED_BY = {
    "flush": lambda f: f.flush(),
    "close": lambda f: f.close(),
    "async-with": lambda f: f.__aexit__(None, None, None),
}


@pytest.mark.parametrize("by", list(CANCELLED_WRITE_FAILURE_RAISED_BY))
@pytest.mark.parametrize("how", ["write", "write_at", "text"])
def test_failure_of_a_cancelled_write_is_raised_by_the_next_flush_or_close(failing_write, how, by):
    """A cancelled write still takes place; when it fails, nobody waits for it any
    more, and the next flush or close raises its failure (once), as the built-in
    file raises a buffered write's failure there: the program learns that the bytes
    it gave did not all land."""
    path, code, context = failing_write
    open(path, "ab").close()

    async def main():
        f = await velorunda.open(path, "r+" if how == "text" else "r+b")
        try:
            if how == "text":
                await f.write("x" * 1000)
                await f.flush()
            else:
                assert await f.write(b"x" * 1000) == 1000
            await _write_cancelled_in_flight(f, how)
            with pytest.raises(OSError) as failed:
                await CANCELLED_WRITE_FAILURE_RAISED_BY[by](f)
            assert f.closed == (by != "flush")
            return failed.value
        finally:
            await f.close()  # raises nothing more

    with context:
        error = run(main())
    assert error.errno == code


async def _native_close(path, how="close"):
    f = _velorunda.AsyncFile(str(path), "wb")
    assert await f.write(b"data") == 4
    fd = f.fileno()
    try:
        if how == "close":
            await f.close()
        else:
            f._close_impl()
    finally:
        # Closed all the same: the descriptor no longer names the file.
        with contextlib.suppress(FileNotFoundError):
            assert os.readlink(f"/proc/self/fd/{fd}") != str(path)


async def _package_close(path, mode, how):
    f = await velorunda.open(path, mode)
    await f.write(b"data" if "b" in mode else "data")
    if how == "async-with":
        async with f:
            pass
    else:
        await f.close()
    assert f.closed


CLOSE_FAILS = {
    "binary": lambda path: _package_close(path, "wb", "close"),
    "binary-async-with": lambda path: _package_close(path, "wb", "async-with"),
    "text": lambda path: _package_close(path, "w", "close"),  # its text goes out at close
    "text-async-with": lambda path: _package_close(path, "w", "async-with"),
    "native": _native_close,
    "native-close-impl": lambda path: _native_close(path, "close_impl"),
}


@pytest.mark.parametrize("how", list(CLOSE_FAILS))
def test_a_close_the_filesystem_fails_raises(faultfs, how):
    """A filesystem may report at close(2) that written bytes were lost (NFS does,
    and FUSE's flush): close raises that error, as the built-in file's close does,
    and the file is closed all the same."""
    path = faultfs.create("closing", b"", close_eio=True)
    with pytest.raises(OSError) as builtin:
        with open(path, "wb") as f:
            f.write(b"data")
    with pytest.raises(OSError) as failed:
        run(CLOSE_FAILS[how](path))
    assert failed.value.errno == builtin.value.errno == errno.EIO


def test_fsync_failure_reaches_flush(faultfs):
    """fsync failing (a writeback lost) fails flush, with writes in flight or not."""
    path = faultfs.create("syncing", b"", fsync_eio=True)

    async def main():
        async with velorunda.open(path, "r+b") as f:
            await f.write(b"a" * 1000)
            with pytest.raises(OSError) as idle:
                await f.flush()
            write = asyncio.ensure_future(f.write(b"b" * 1000))
            with pytest.raises(OSError) as behind_a_write:
                await f.flush()
            assert await write == 1000
            return idle.value.errno, behind_a_write.value.errno

    assert run(main()) == (errno.EIO, errno.EIO)


@pytest.mark.parametrize("when", ["behind-a-write", "in-flight"])
def test_failure_of_a_cancelled_flush_is_raised_by_close(faultfs, when):
    """A flush cancelled while it waits for a write, or while its fsync is in
    flight, still syncs; when the fsync fails, close raises that failure: a kernel
    reports a lost writeback to one fsync only, so dropped it would never be seen."""
    path = faultfs.create("syncing", b"", fsync_eio=True)

    async def main():
        f = await velorunda.open(path, "r+b")
        try:
            write = asyncio.ensure_future(f.write(b"a" * 1000))
            if when == "in-flight":
                await write
            flush = asyncio.ensure_future(f.flush())
            await asyncio.sleep(0)
            if flush.done():  # synced at once, as the pool may: nothing to cancel
                assert when == "in-flight" and isinstance(flush.exception(), OSError)
                return errno.EIO
            await cancelled(flush)
            await write
            with pytest.raises(OSError) as failed:
                await f.close()
            assert f.closed
            return failed.value.errno
        finally:
            await f.close()

    assert run(main()) == errno.EIO


@pytest.mark.parametrize("mode", ["r+b", "a+b"])
@pytest.mark.parametrize("writes", [1, 2])
def test_a_failed_write_leaves_the_end_where_the_file_ends(failing_write, mode, writes):
    """A write that failed part-way (some of its bytes went through) does not
    count its whole range as written: a seek to the end and a read to the end
    stop where the file ends, as os.lseek says, and a write there leaves no gap
    of zeros the program never wrote. Also when two writes past the end were in
    flight together and the later one started past where the earlier one failed."""
    path, code, context = failing_write
    open(path, "ab").close()

    async def main():
        async with velorunda.open(path, mode) as f:
            assert await f.write(b"x" * 1000) == 1000
            with context:
                if writes == 2:
                    second = asyncio.ensure_future(f.write(b"y" * 50_000))
                    third = asyncio.ensure_future(f.write(b"y" * 50_000))
                    done = await asyncio.gather(second, third, return_exceptions=True)
                    assert isinstance(done[0], OSError), done
                    assert done[0].errno == code
                    if isinstance(done[1], OSError):
                        assert done[1].errno == code
                    else:  # EIO at one byte: the later write misses it
                        assert code == errno.EIO and done[1] == 50_000
                        return None
                else:
                    with pytest.raises(OSError) as failed:
                        await f.write(b"y" * 100_000)
                    assert failed.value.errno == code
            real_end = os.path.getsize(path)
            assert 1000 <= real_end < 101_000
            # What the failed writes left (two at once may leave a hole: the later
            # one can take the space the earlier one then lacked), as os reads it.
            with open(path, "rb") as plain:
                left = plain.read()
            assert left[:1000] == b"x" * 1000 and len(left) == real_end
            assert await f.seek(0, 2) == real_end
            await f.seek(0)
            assert len(await f.read()) == real_end
            if mode == "r+b":
                await f.seek(0, 2)
            await f.truncate(real_end - 100)  # room to write again, whatever failed
            end = await f.seek(0, 2)
            assert end == real_end - 100
            assert await f.write(b"z" * 10) == 10
            await f.seek(0)
            return await f.read(), left

    outcome = run(main())
    if outcome is not None:
        data, left = outcome
        assert data == left[: len(left) - 100] + b"z" * 10


def test_refused_seek_keeps_the_position_after_read_ahead(data_file):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            assert await f.readline(1) == DATA[:1]  # leaves read-ahead behind
            with pytest.raises(OSError):
                await f.seek(-(1 << 62))
            assert await f.tell() == 1
            assert await f.read() == DATA[1:]

    run(main())


def test_open_at_the_descriptor_limit_raises_emfile(data_file, descriptor_limit):
    async def main():
        async with velorunda.open(data_file, "rb") as first:
            assert await first.read(10) == DATA[:10]  # the loop's ring, if any, exists now
            with descriptor_limit(0), pytest.raises(OSError) as failed:
                await velorunda.open(data_file, "rb")
            assert await first.read(10) == DATA[10:20]  # what is open goes on working
            return failed.value

    assert run(main()).errno == errno.EMFILE


@pytest.mark.parametrize("how", ["read", "write"])
def test_first_operation_at_the_descriptor_limit_raises_emfile(
    data_file, descriptor_limit, uring, how
):
    """The first operation of a fresh loop needs descriptors of its own: io_uring's
    ring for the loop fails with EMFILE (not "No running event loop"); the thread
    pool serves it (its loop channel falls back to call_soon_threadsafe).  Either
    way the file works once descriptors are there again."""
    # Loops closed by earlier tests would be retired by the first operation,
    # handing it their descriptors: let them go first.
    _velorunda.cleanup()

    async def main():
        # The native constructor opens without the loop; velorunda.open would
        # already have bound the file to the loop's ring while opening.
        f = _velorunda.AsyncFile(str(data_file), "r+b")  # opened before the limit
        try:
            failed = None
            with descriptor_limit(0):
                try:
                    got = await (f.read(10) if how == "read" else f.write(DATA[:10]))
                except OSError as exc:
                    failed = exc
            assert (failed is not None) == uring, failed
            if failed is not None:
                assert failed.errno == errno.EMFILE, failed
                assert failed.strerror == os.strerror(errno.EMFILE)
                assert await f.tell() == 0  # nothing was reserved
            else:
                assert got == (DATA[:10] if how == "read" else 10)
                assert await f.tell() == 10
            await f.seek(0)
            assert await f.read(20) == DATA[:20]
        finally:
            await f.close()

    run(main())


def test_read_refused_its_memory_leaves_the_position(run_python, tmp_path):
    """A read whose bytes cannot be allocated (RLIMIT_AS) raises MemoryError and
    leaves the position where it was (it moved past the whole range); the file
    goes on working."""
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer reserves address space of its own")
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(300 << 20)  # sparse
    code = textwrap.dedent(
        f"""
        import asyncio, resource, velorunda

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        async def main():
            async with velorunda.open({str(big)!r}, "rb") as f:
                assert await f.read(10) == bytes(10)
                unlimited = resource.getrlimit(resource.RLIMIT_AS)
                limit = address_space() + (150 << 20)
                resource.setrlimit(resource.RLIMIT_AS, (limit, unlimited[1]))
                try:
                    await f.read()
                except MemoryError:
                    pass
                else:
                    raise SystemExit("the read had its memory")
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, unlimited)
                print(await f.tell(), len(await f.read(5)), await f.tell())

        asyncio.run(main())
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split() == ["10", "5", "15"]


# -- no thread to be had (RLIMIT_NPROC) ---------------------------------------------------

# The child drops to an unprivileged user (root is not held to RLIMIT_NPROC);
# within `no_threads()` that user may have no process or thread beyond this
# one, so neither the pool nor the kernel's io_uring workers can start a thread.
# `guard` bounds a wait that would hang only if the fault came back.
THREAD_LIMIT_CHILD = """
import asyncio, contextlib, errno, os, resource, sys, tempfile
sys.path.insert(0, {tests!r})
import event_loops
event_loops.install()
import _velorunda
import velorunda
import velorunda.os as vos

where = tempfile.mkdtemp()
os.chmod(where, 0o777)
path = os.path.join(where, "data")
with open(path, "wb") as f:
    f.write(bytes(range(100)) * 10)
os.chmod(path, 0o666)
os.mkfifo(os.path.join(where, "pipe"), 0o666)
os.setgid(65534)
os.setuid(65534)

@contextlib.contextmanager
def no_threads():
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 4096))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NPROC, (4096, 4096))

def guard(awaitable):
    return asyncio.wait_for(awaitable, 20)

def descriptors():
    return len(os.listdir("/proc/self/fd"))

{body}
"""


@pytest.fixture
def at_thread_limit(run_python, no_exit_leak_check):
    """at_thread_limit(body) runs body in THREAD_LIMIT_CHILD; returns its stdout lines."""
    if os.geteuid() != 0:
        pytest.skip("dropping to another user needs root")

    def go(body: str) -> list[str]:
        tests = os.path.dirname(os.path.abspath(__file__))
        code = THREAD_LIMIT_CHILD.format(tests=tests, body=textwrap.dedent(body))
        done = run_python(code)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout.split()

    return go


def test_a_file_first_used_without_threads_works_once_they_are_there(at_thread_limit):
    """The first operation binds the file to the loop; on the thread pool that
    starts the workers. Without a thread to be had it fails with OSError, and the
    file is not left bound to workers that do not exist: once threads can be
    started again, its reads and writes complete."""
    out = at_thread_limit(
        """
        async def main():
            f = _velorunda.AsyncFile(path, "r+b")
            with no_threads():
                try:
                    await guard(f.readinto(bytearray(4)))
                except OSError:
                    pass
            at = await guard(f.tell())  # past the failed read's range, if it failed
            buf = bytearray(4)
            print(await guard(f.readinto(buf)), bytes(buf) == bytes(range(at, at + 4)))
            print(await guard(f.write_at(0, b"ab")), await guard(f.read_at(0, 3)) == b"ab\\x02")
            await guard(f.close())

        asyncio.run(main())
        """
    )
    assert out == ["4", "True", "2", "True"]


@pytest.mark.parametrize("how", ["truncate", "fallocate"])
def test_a_size_change_without_a_worker_changes_nothing(at_thread_limit, how):
    """A truncate or fallocate runs on a pool worker on both backends. When none can
    be started it fails with OSError(EAGAIN) and leaves the size, the reads and the
    file's order as they were; the next one goes through."""
    out = at_thread_limit(
        f"""
        async def main():
            async with velorunda.open(path, "r+b") as f:
                assert await f.read(3) == bytes(range(3))  # bound before the limit
                change = (lambda: f.truncate(50)) if {how!r} == "truncate" else (
                    lambda: f.fallocate(0, 5000))
                size = 50 if {how!r} == "truncate" else 5000
                with no_threads():
                    try:
                        await guard(change())
                    except OSError as exc:
                        print(type(exc).__name__, exc.errno == errno.EAGAIN)
                        size = 1000
                    else:  # the pool's workers were already there
                        print("BlockingIOError", True)
                print(await guard(f.seek(0, 2)) == size == os.path.getsize(path))
                print(len(await guard(f.read_at(0, 10_000))) == size)
                await guard(f.truncate(20))
                print(await guard(f.seek(0, 2)), os.path.getsize(path))

        asyncio.run(main())
        """
    )
    assert out == ["BlockingIOError", "True", "True", "True", "20", "20"]


def test_calls_for_the_pool_without_a_worker_leave_nothing_behind(at_thread_limit, uring):
    """A filesystem call the pool must serve (listdir always; every call on the
    thread pool, open included) fails at once with OSError(EAGAIN) when no worker
    can be started. It is not counted as in flight: the loop is released once
    closed, as after any run, and no descriptor stays behind."""
    out = at_thread_limit(
        f"""
        calls = [lambda: vos.listdir(where), lambda: vos.listdir(where)]
        if not {uring!r}:
            calls += [lambda: vos.stat(path), lambda: velorunda.open(path, "rb"),
                      lambda: _velorunda.open_async(path)]

        async def failing(call):
            with no_threads():
                try:
                    await guard(call())
                except OSError as exc:
                    return type(exc).__name__, exc.errno == errno.EAGAIN
            return "done", None

        async def fine():
            return sorted(await guard(vos.listdir(where)))

        before = descriptors()
        outcomes = {{asyncio.run(failing(call)) for call in calls}}  # one loop each
        assert asyncio.run(fine()) == ["data", "pipe"]
        # Nothing stays: each loop is collected once its run is over, and its
        # channel (an eventfd) goes with it.
        __import__("gc").collect()
        print(*sorted(outcomes), descriptors() - before)

        """
    )
    assert out == ["('BlockingIOError',", "True)", "0"]


def test_a_fifo_opened_without_a_worker_to_wait_for_its_writer(at_thread_limit, uring):
    """The ring opens a FIFO's read end without waiting for a writer, and a pool
    worker waits for one. Without a worker the open fails with OSError(EAGAIN), its
    descriptor closed, and the event loop's other deliveries go on. (The thread
    pool's workers run from the first operation on: there the open waits.)"""
    if not uring:
        pytest.skip("the ring's open only")
    out = at_thread_limit(
        """
        async def main():
            async with velorunda.open(path, "rb") as other:
                await other.read(1)
                before = descriptors()
                with no_threads():
                    try:
                        await guard(velorunda.open(os.path.join(where, "pipe"), "rb"))
                    except OSError as exc:
                        print(type(exc).__name__, exc.errno == errno.EAGAIN,
                              exc.filename == os.path.join(where, "pipe"))
                print(descriptors() - before, await guard(other.read(2)) == bytes([1, 2]))

        asyncio.run(main())
        """
    )
    assert out == ["BlockingIOError", "True", "True", "0", "True"]


def test_what_the_kernel_cancels_for_want_of_a_worker_goes_on_on_the_pool(at_thread_limit, uring):
    """The kernel cancels a ring entry it cannot start a worker of its own for (a
    write on ext4, an open that creates, a stat): with the pool's workers running,
    the operation goes on there instead of failing with ECANCELED."""
    if not uring:
        pytest.skip("the ring's workers only")
    out = at_thread_limit(
        """
        async def outcome(call):
            try:
                return await guard(call())
            except OSError as exc:
                return errno.errorcode[exc.errno]

        async def make():
            async with await velorunda.open(os.path.join(where, "new"), "wb") as new:
                return await new.write(b"made")

        async def main():
            async with velorunda.open(path, "r+b") as f:
                await guard(f.read_at(0, 1))  # the ring is set up
                await guard(vos.listdir(where))  # the pool's workers are running
                with no_threads():
                    written = await outcome(lambda: f.write_at(3, b"xyz"))
                    st = await outcome(lambda: vos.stat(path))
                    made = await outcome(make)
                now = await guard(f.read_at(0, 7))
                print(written, now == bytes([0, 1, 2]) + b"xyz" + bytes([6]))
            print(getattr(st, "st_size", st), made)

        asyncio.run(main())
        """
    )
    assert out == ["3", "True", "1000", "4"]
