"""Slow storage (faultfs) on both backends: the event loop goes on while a transfer
waits in the filesystem, and short transfers give the right bytes."""

import asyncio
import threading

import pytest

import velorunda
from in_flight import cancelled, started

DATA = bytes(range(256)) * 1024  # 256 KiB, no two nearby 4 KiB blocks alike
TICKS = 200  # loop iterations that must pass while a transfer is stalled
HANG_GUARD_S = 30  # only a test gone wrong waits this long


def run(coro):
    return asyncio.run(coro)


class Ticker:
    """Counts event-loop iterations; `ticked` is set once TICKS of them passed after
    `stalled` was set (by a thread that saw the transfer reach its stall)."""

    def __init__(self) -> None:
        self.stalled = threading.Event()
        self.ticked = threading.Event()
        self.count = 0
        self._from = None

    async def run(self, until: "asyncio.Future") -> None:
        while not until.done():
            self.count += 1
            if self._from is None and self.stalled.is_set():
                self._from = self.count
            if self._from is not None and self.count - self._from >= TICKS:
                self.ticked.set()
            await asyncio.sleep(0)


async def read_all(f):
    return await f.read(len(DATA))


async def read_at_all(f):
    return await f.read_at(0, len(DATA))


async def readinto_all(f):
    buf = bytearray(len(DATA))
    count = await f.readinto(buf)
    return bytes(buf[:count])


async def write_all(f):
    return await f.write(DATA)


HALF = len(DATA) // 2


async def read_many_all(f):
    return b"".join(await f.read_many([(0, HALF), (HALF, HALF)]))


async def readinto_many_all(f):
    bufs = [bytearray(HALF), bytearray(HALF)]
    counts = await f.readinto_many([(0, bufs[0]), (HALF, bufs[1])])
    return b"".join(buf[:count] for buf, count in zip(bufs, counts))


TRANSFERS = {
    "read": read_all,
    "read_at": read_at_all,
    "readinto": readinto_all,
    "write": write_all,
    "read_many": read_many_all,
    "native_readinto_many": lambda f: readinto_many_all(f.native),
    "readinto_many": readinto_many_all,
}


@pytest.mark.parametrize("transfer", TRANSFERS.values(), ids=TRANSFERS.keys())
def test_loop_runs_while_a_transfer_is_stalled(faultfs, transfer):
    """The stall is released only after the loop ran TICKS iterations during it: a
    transfer made inside the loop's own thread would hold it, and the ticker with it."""
    writing = transfer is write_all
    path = faultfs.create("slow", b"" if writing else DATA, stall=[0])
    ticker = Ticker()
    outcome = {}

    def release():
        try:
            faultfs.wait_stalled(1)
            ticker.stalled.set()
            outcome["ticked"] = ticker.ticked.wait(HANG_GUARD_S)
        finally:
            faultfs.release()

    helper = threading.Thread(target=release)

    async def main():
        async with velorunda.open(path, "r+b") as f:
            helper.start()
            done = asyncio.get_running_loop().create_future()
            ticking = asyncio.ensure_future(ticker.run(done))
            try:
                return await transfer(f)
            finally:
                done.set_result(None)
                await ticking

    try:
        got = run(main())
    finally:
        helper.join()
    assert outcome.get("ticked"), (
        f"the loop stood still during the stall ({ticker.count} ticks in all)"
    )
    if writing:
        assert got == len(DATA)
        with open(path, "rb") as f:
            assert f.read() == DATA
    else:
        assert got == DATA


@pytest.mark.parametrize("limit", [1000, 4096, 65_537, 100_000, 131_071])
@pytest.mark.parametrize("transfer", ["read", "read_at", "readinto", "readinto_many"])
def test_short_reads_give_the_right_bytes(faultfs_mounts, transfer, limit):
    """With direct I/O the filesystem answers every read with at most `limit` bytes.

    (Through the page cache a short answer means the end of the file to the kernel,
    for every reader alike.)
    """
    fs = faultfs_mounts.get("direct_io")
    path = fs.create("short", DATA, short_read=limit)

    async def main():
        async with velorunda.open(path, "rb") as f:
            head = await f.read(1234)
            if transfer == "read_at":
                rest = await f.read_at(1234, len(DATA))
            elif transfer == "readinto":
                buf = bytearray(len(DATA))
                rest = bytes(buf[: await f.readinto(buf)])
            elif transfer == "readinto_many":
                bufs = [bytearray(len(DATA) // 2) for _ in range(2)]
                counts = await f.native.readinto_many(
                    [(1234, bufs[0]), (1234 + len(bufs[0]), bufs[1])]
                )
                rest = b"".join(buf[:count] for buf, count in zip(bufs, counts))
            else:
                rest = await f.read(len(DATA))
            return head + rest

    got = run(main())
    assert len(got) == len(DATA)
    assert got == DATA, next(i for i, (a, b) in enumerate(zip(got, DATA)) if a != b)


async def _held_while_the_loop_runs(faultfs, operation):
    """Run `operation` (a coroutine) as a task; once the filesystem holds one of its
    requests, let the loop turn TICKS times, then let the request go. Returns whether
    the task was still waiting after those turns, and its result. (A request made on
    the loop's thread holds the loop until the daemon gives the stall up by itself,
    before the loop can count a single turn.)"""
    seen = threading.Event()
    stalled = []

    def watch():
        try:
            faultfs.wait_stalled(1)
            stalled.append(True)
        finally:
            seen.set()

    helper = threading.Thread(target=watch)
    helper.start()
    try:
        task = asyncio.ensure_future(operation)
        while not seen.is_set():
            await asyncio.sleep(0)
        for _ in range(TICKS):
            await asyncio.sleep(0)
        held = not task.done()
        faultfs.release()
        result = await task
    finally:
        faultfs.release()
        helper.join()
    assert stalled, "the request never reached the filesystem"
    return held, result


@pytest.mark.parametrize("mode", ["rb", "r+b", "a+b"])
def test_loop_runs_while_an_open_is_stalled(faultfs, mode):
    """An open that the filesystem holds (its daemon has not answered) is made off the
    loop's thread: the loop goes on while it waits."""
    path = faultfs.create("slow-open", DATA)
    faultfs.faults("slow-open", stall_open=1)

    async def open_and_read():
        async with velorunda.open(path, mode) as f:
            return await f.read_at(0, 16)

    held, got = run(_held_while_the_loop_runs(faultfs, open_and_read()))
    assert held, "the open ended before the loop could go on: it held the loop's thread"
    assert got == DATA[:16]


@pytest.mark.parametrize("how", ["package", "native"])
def test_loop_runs_while_a_flush_is_stalled(faultfs, how):
    """A flush whose fsync the filesystem holds leaves the loop running, and ends once
    the fsync is let go."""
    import _velorunda

    path = faultfs.create("slow-fsync")
    faultfs.faults("slow-fsync", stall_fsync=1)

    async def main():
        if how == "package":
            f = await velorunda.open(path, "wb")
        else:
            f = _velorunda.AsyncFile(path, "wb")
        try:
            assert await f.write(DATA[:4096]) == 4096
            held, _ = await _held_while_the_loop_runs(faultfs, f.flush())
            return held
        finally:
            await f.close()

    held = run(main())
    assert held, "the flush ended before the loop could go on: it held the loop's thread"
    assert faultfs.gave_up() == 0
    with open(path, "rb") as f:
        assert f.read() == DATA[:4096]


def test_the_synchronous_constructor_lets_other_threads_run_during_a_stalled_open(faultfs):
    """AsyncFile(path) opens on the calling thread and waits there while the filesystem
    holds the open, but without the GIL: another Python thread runs meanwhile, here the
    one that lets the open go on. (Holding the GIL, the constructor would wait until
    the filesystem gave up the stall by itself.)"""
    import _velorunda

    path = faultfs.create("slow-constructor", DATA)
    faultfs.faults("slow-constructor", stall_open=1)

    def release():
        faultfs.wait_stalled(1)
        faultfs.release()

    helper = threading.Thread(target=release)
    helper.start()
    try:
        f = _velorunda.AsyncFile(path, "rb")
        f._close_impl()
    finally:
        helper.join()
    assert faultfs.gave_up() == 0, "no other thread ran while the constructor waited"


@pytest.mark.parametrize("how", ["package", "native"])
def test_other_threads_run_during_a_stalled_close(faultfs, how):
    """A close that the filesystem holds (a network filesystem writing back) waits
    without the GIL: another Python thread runs meanwhile, here the one that lets
    the close go on. (Holding the GIL, the close would wait until the filesystem
    gave up the stall by itself.)"""
    import _velorunda

    path = faultfs.create("slow-close")

    def release():
        faultfs.wait_stalled(1)
        faultfs.release()

    helper = threading.Thread(target=release)

    async def main():
        if how == "package":
            f = await velorunda.open(path, "wb")
        else:
            f = _velorunda.AsyncFile(path, "wb")
        await f.write(b"data")
        faultfs.faults("slow-close", stall_close=1)
        helper.start()
        await f.close()

    try:
        run(main())
    finally:
        faultfs.release()
        if helper.is_alive() or helper.ident is not None:
            helper.join()
    assert faultfs.gave_up() == 0, "no other thread ran while the close waited"
    with open(path, "rb") as f:
        assert f.read() == b"data"


@pytest.mark.parametrize(
    "call, expected",
    [
        ("write", b"XY" + DATA[2:8192]),
        ("write_at", DATA[:100] + b"XY" + DATA[102:8192]),
    ],
)
def test_write_cancelled_behind_a_cancelled_read_still_takes_place(faultfs, call, expected):
    """A write issued while a cancelled read is still in flight (stalled in the
    filesystem) waits for that read, and takes place also when its task is
    cancelled meanwhile, as a write cancelled in flight does."""
    path = faultfs.create("orphan", DATA[:8192], stall=[0])

    async def main():
        async with velorunda.open(path, "r+b") as f:
            reading = asyncio.ensure_future(f.read(10))
            await asyncio.to_thread(faultfs.wait_stalled, 1)
            await cancelled(reading)  # its read stays in flight
            writing = await started(f.write(b"XY") if call == "write" else f.write_at(100, b"XY"))
            writing.cancel()  # reaches the task before the read can end
            faultfs.release()
            with pytest.raises(asyncio.CancelledError):
                await writing

    try:
        run(main())
    finally:
        faultfs.release()
    with open(path, "rb") as f:
        assert f.read() == expected
