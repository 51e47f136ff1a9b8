"""The measured workloads, one function per (workload kind, contender).

Everything here runs in the benchmark's main process and in its thread-pool child, so
it depends only on a workload description (a dict that crosses the process boundary
as JSON) and the event loop it is given.

Each run returns a dict with the figure (``value`` in ``unit``, larger is better
except for lag), the number of operations, wall seconds and the process CPU seconds
(``getrusage`` over all threads, kernel io_uring workers included) spent in the timed
region.  Every run checks that it moved the bytes it should have and raises if not.
"""

from __future__ import annotations

import asyncio
import os
import random
import resource
import statistics
import sys
import time
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

Spec = dict[str, Any]
Result = dict[str, Any]

MiB = 1 << 20


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def warm(path: str) -> None:
    """Read a file through once so that it is in the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        while os.read(fd, 4 * MiB):
            pass
    finally:
        os.close(fd)


def evict(path: str) -> None:
    """Drop a file's pages from the page cache, so that its next reads go to storage."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # only clean pages can be dropped
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def _malloc_in_use() -> int:
    """Bytes the C allocator has handed out and not had back (-1 when unknown)."""
    try:
        import ctypes

        class Mallinfo2(ctypes.Structure):
            _fields_ = [
                (name, ctypes.c_size_t)
                for name in (
                    "arena",
                    "ordblks",
                    "smblks",
                    "hblks",
                    "hblkhd",
                    "usmblks",
                    "fsmblks",
                    "uordblks",
                    "fordblks",
                    "keepcost",
                )
            ]

        mallinfo2 = ctypes.CDLL(None).mallinfo2
        mallinfo2.restype = Mallinfo2
        info = mallinfo2()
        return int(info.uordblks + info.hblkhd)
    except (OSError, AttributeError):
        return -1


def memory_snapshot() -> dict[str, int]:
    """Resident bytes, C heap bytes in use and Python's allocated blocks, now."""
    import gc

    gc.collect()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return {
        "rss_bytes": resident,
        "heap_bytes": _malloc_in_use(),
        "python_blocks": sys.getallocatedblocks(),
    }


def prefault(path: str, size: int) -> None:
    """Write and delete a scratch file of `size` bytes.

    Memory the host took back costs a fault on first touch; doing that here keeps it
    out of the timed write.
    """
    try:
        write_file(path, size, b"\0" * (4 * MiB))
    finally:
        os.unlink(path)


def write_file(path: str, size: int, block: bytes) -> None:
    """Create `path` holding `size` bytes, written from `block` repeated."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = size
        while left > 0:
            left -= os.write(fd, block[: min(left, len(block))])
    finally:
        os.close(fd)


def offsets(spec: Spec) -> list[int]:
    rng = random.Random(spec["seed"])
    blocks = spec["file_size"] // spec["block"]
    return [rng.randrange(blocks) * spec["block"] for _ in range(spec["ops"])]


def _check(moved: int, expected: int, what: str) -> None:
    if moved != expected:
        raise RuntimeError(f"{what}: moved {moved} bytes, expected {expected}")


async def _workers(count: int, items: Iterator[Any], work: Callable[[Any], Awaitable[int]]) -> int:
    """Run `count` coroutines that share `items`; return the sum of what work returns."""
    total = 0

    async def worker() -> None:
        nonlocal total
        for item in items:
            moved = await work(item)
            total += moved

    await asyncio.gather(*(worker() for _ in range(count)))
    return total


# --------------------------------------------------------------------------------
# Random 4 KiB reads


async def _rand_velorunda(spec: Spec, offs: list[int]) -> int:
    import velorunda

    block = spec["block"]
    async with velorunda.open(spec["path"], "rb") as f:
        read_at = f.read_at

        async def one(off: int) -> int:
            return len(await read_at(off, block))

        return await _timed_workers(spec, offs, one)


async def _rand_to_thread(spec: Spec, offs: list[int]) -> int:
    block = spec["block"]
    fd = os.open(spec["path"], os.O_RDONLY)
    try:

        async def one(off: int) -> int:
            return len(await asyncio.to_thread(os.pread, fd, block, off))

        return await _timed_workers(spec, offs, one)
    finally:
        os.close(fd)


async def _rand_aiofiles(spec: Spec, offs: list[int]) -> int:
    import aiofiles  # type: ignore[import-untyped, unused-ignore]

    block = spec["block"]
    # aiofiles has no positional read: each coroutine gets its own handle and seeks.
    handles = [await aiofiles.open(spec["path"], "rb") for _ in range(spec["concurrency"])]
    free = list(handles)
    try:

        async def one(off: int) -> int:
            f = free.pop()
            try:
                await f.seek(off)
                return len(await f.read(block))
            finally:
                free.append(f)

        return await _timed_workers(spec, offs, one)
    finally:
        for f in handles:
            await f.close()


async def _rand_aiofile(spec: Spec, offs: list[int]) -> int:
    from aiofile import AIOFile

    block = spec["block"]
    # One handle for every coroutine: aiofile's reads take their offset.
    async with AIOFile(spec["path"], "rb") as f:
        read = f.read

        async def one(off: int) -> int:
            return len(await read(block, off))

        return await _timed_workers(spec, offs, one)


async def _timed_workers(spec: Spec, offs: list[int], one: Callable[[int], Awaitable[int]]) -> int:
    spec["_t0"] = (time.perf_counter(), cpu_seconds())
    moved = await _workers(spec["concurrency"], iter(offs), one)
    spec["_t1"] = (time.perf_counter(), cpu_seconds())
    return moved


def _rand_sync(spec: Spec, offs: list[int], timed_from: int = 0) -> int:
    block, pread = spec["block"], os.pread
    fd = os.open(spec["path"], os.O_RDONLY)
    try:
        moved = 0
        for off in offs[:timed_from]:
            moved += len(pread(fd, block, off))
        spec["_t0"] = (time.perf_counter(), cpu_seconds())
        for off in offs[timed_from:]:
            moved += len(pread(fd, block, off))
        spec["_t1"] = (time.perf_counter(), cpu_seconds())
        return moved
    finally:
        os.close(fd)


# --------------------------------------------------------------------------------
# Steady state: many random reads, memory measured around them


async def _steady_velorunda(spec: Spec, offs: list[int]) -> int:
    import velorunda

    block, warmup = spec["block"], spec["warmup"]
    async with velorunda.open(spec["path"], "rb") as f:
        read_at = f.read_at

        async def one(off: int) -> int:
            return len(await read_at(off, block))

        # Every cache and free list reaches its working size first.
        moved = await _workers(spec["concurrency"], iter(offs[:warmup]), one)
        before = memory_snapshot()
        moved += await _timed_workers(spec, offs, one)
        after = memory_snapshot()
    spec["_memory"] = {k: after[k] - before[k] for k in before}
    return moved


def _steady_sync(spec: Spec, offs: list[int]) -> int:
    return _rand_sync(spec, offs[: spec["warmup"]] + offs, timed_from=spec["warmup"])


# --------------------------------------------------------------------------------
# Sequential read


async def _seq_velorunda(spec: Spec) -> int:
    import velorunda

    chunk, moved = spec["chunk"], 0
    async with velorunda.open(spec["path"], "rb") as f:
        read = f.read
        while True:
            data = await read(chunk)
            if not data:
                return moved
            moved += len(data)


async def _seq_to_thread(spec: Spec) -> int:
    chunk, moved = spec["chunk"], 0
    fd = os.open(spec["path"], os.O_RDONLY)
    try:
        while True:
            data = await asyncio.to_thread(os.pread, fd, chunk, moved)
            if not data:
                return moved
            moved += len(data)
    finally:
        os.close(fd)


async def _seq_aiofiles(spec: Spec) -> int:
    import aiofiles  # type: ignore[import-untyped, unused-ignore]

    chunk, moved = spec["chunk"], 0
    async with aiofiles.open(spec["path"], "rb") as f:
        while True:
            data = await f.read(chunk)
            if not data:
                return moved
            moved += len(data)


async def _seq_aiofile(spec: Spec) -> int:
    from aiofile import AIOFile

    chunk, moved = spec["chunk"], 0
    async with AIOFile(spec["path"], "rb") as f:
        read = f.read
        while True:
            data = await read(chunk, moved)
            if not data:
                return moved
            moved += len(data)


def _seq_sync(spec: Spec) -> int:
    chunk, moved = spec["chunk"], 0
    fd = os.open(spec["path"], os.O_RDONLY)
    try:
        while True:
            data = os.pread(fd, chunk, moved)
            if not data:
                return moved
            moved += len(data)
    finally:
        os.close(fd)


# --------------------------------------------------------------------------------
# Sequential write, then flush to disk


async def _write_velorunda(spec: Spec, block: bytes) -> int:
    import velorunda

    moved = 0
    async with velorunda.open(spec["path"], "wb") as f:
        for _ in range(spec["total"] // len(block)):
            moved += await f.write(block)
        await f.flush()
    return moved


async def _write_to_thread(spec: Spec, block: bytes) -> int:
    moved = 0
    fd = os.open(spec["path"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(spec["total"] // len(block)):
            moved += await asyncio.to_thread(os.write, fd, block)
        await asyncio.to_thread(os.fsync, fd)
    finally:
        os.close(fd)
    return moved


async def _write_aiofiles(spec: Spec, block: bytes) -> int:
    import aiofiles  # type: ignore[import-untyped, unused-ignore]

    moved = 0
    async with aiofiles.open(spec["path"], "wb") as f:
        for _ in range(spec["total"] // len(block)):
            moved += await f.write(block)
        await f.flush()
        await asyncio.to_thread(os.fsync, f.fileno())
    return moved


async def _write_aiofile(spec: Spec, block: bytes) -> int:
    from aiofile import AIOFile

    moved = 0
    async with AIOFile(spec["path"], "wb") as f:
        for _ in range(spec["total"] // len(block)):
            moved += await f.write(block, moved)
        await f.fsync()
    return moved


def _write_sync(spec: Spec, block: bytes) -> int:
    moved = 0
    fd = os.open(spec["path"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for _ in range(spec["total"] // len(block)):
            moved += os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)
    return moved


# --------------------------------------------------------------------------------
# Many small files: open, read whole, close


async def _small_velorunda(spec: Spec, paths: list[str]) -> int:
    import velorunda

    if spec.get("native"):
        return await _small_native(spec, paths)
    open_ = velorunda.open

    async def one(path: str) -> int:
        async with open_(path, "rb") as f:
            return len(await f.read())

    return await _workers(spec["concurrency"], iter(paths), one)


async def _small_native(spec: Spec, paths: list[str]) -> int:
    """The same through the native module: open_async, then the AsyncFile's own read."""
    import _velorunda

    open_async = _velorunda.open_async

    async def one(path: str) -> int:
        f = await open_async(path, "rb")
        try:
            return len(await f.read(-1))
        finally:
            f.close()

    return await _workers(spec["concurrency"], iter(paths), one)


async def _small_to_thread(spec: Spec, paths: list[str]) -> int:
    async def one(path: str) -> int:
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.fstat(fd).st_size
            return len(await asyncio.to_thread(os.pread, fd, size, 0))
        finally:
            os.close(fd)

    return await _workers(spec["concurrency"], iter(paths), one)


async def _small_aiofiles(spec: Spec, paths: list[str]) -> int:
    import aiofiles  # type: ignore[import-untyped, unused-ignore]

    async def one(path: str) -> int:
        async with aiofiles.open(path, "rb") as f:
            return len(await f.read())

    return await _workers(spec["concurrency"], iter(paths), one)


async def _small_aiofile(spec: Spec, paths: list[str]) -> int:
    from aiofile import async_open

    async def one(path: str) -> int:
        async with async_open(path, "rb") as f:
            return len(await f.read())

    return await _workers(spec["concurrency"], iter(paths), one)


def _small_sync(spec: Spec, paths: list[str]) -> int:
    moved = 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            moved += len(os.pread(fd, os.fstat(fd).st_size, 0))
        finally:
            os.close(fd)
    return moved


def small_paths(spec: Spec) -> list[str]:
    return [os.path.join(spec["dir"], f"f{i:05d}") for i in range(spec["count"])]


# --------------------------------------------------------------------------------
# Event-loop lag while a sequential read runs


async def _with_ticker(spec: Spec, body: Callable[[], Awaitable[int]]) -> Result:
    tick = spec["tick"]
    lags: list[float] = []
    stop = False

    async def ticker() -> None:
        while not stop:
            t = time.perf_counter()
            await asyncio.sleep(tick)
            lags.append(max(0.0, time.perf_counter() - t - tick))

    # The same ticker on the idle loop first: the reference the lag is compared to.
    idle: list[float] = []
    for _ in range(spec["idle_ticks"]):
        t = time.perf_counter()
        await asyncio.sleep(tick)
        idle.append(max(0.0, time.perf_counter() - t - tick))
    idle_ms = sorted(x * 1000.0 for x in idle)
    idle_p99 = _percentile(idle_ms, 99)

    task = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)  # let the ticker start
    t0, c0 = time.perf_counter(), cpu_seconds()
    moved = await body()
    t1, c1 = time.perf_counter(), cpu_seconds()
    stop = True
    await task
    _check(moved, spec["size"], "lag")
    lags_ms = sorted(x * 1000.0 for x in lags)
    p99 = _percentile(lags_ms, 99)
    return {
        "value": p99,
        "unit": "ms",
        "p50_ms": _percentile(lags_ms, 50),
        "p99_ms": p99,
        "idle_p99_ms": idle_p99,
        # An idle loop's p99 is a few tens of microseconds; never divide by less than 1 us.
        "vs_idle": p99 / max(idle_p99, 0.001),
        "max_ms": lags_ms[-1],
        "samples": len(lags_ms),
        "ops": spec["size"] // spec["chunk"],
        "seconds": t1 - t0,
        "cpu_seconds": c1 - c0,
    }


def _percentile(sorted_values: list[float], pct: float) -> float:
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * pct / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


async def _sync_in_loop(spec: Spec) -> int:
    return _seq_sync(spec)  # blocks the loop, which is the point


# --------------------------------------------------------------------------------

ASYNC_IMPLS: dict[str, dict[str, Callable[..., Any]]] = {
    "velorunda": {
        "rand": _rand_velorunda, "seq": _seq_velorunda, "write": _write_velorunda,
        "small": _small_velorunda, "steady": _steady_velorunda,
    },
    "to_thread": {
        "rand": _rand_to_thread, "seq": _seq_to_thread, "write": _write_to_thread,
        "small": _small_to_thread,
    },
    "aiofiles": {
        "rand": _rand_aiofiles, "seq": _seq_aiofiles, "write": _write_aiofiles,
        "small": _small_aiofiles,
    },
    "aiofile": {
        "rand": _rand_aiofile, "seq": _seq_aiofile, "write": _write_aiofile,
        "small": _small_aiofile,
    },
}  # fmt: skip
SYNC_IMPLS: dict[str, Callable[..., Any]] = {
    "rand": _rand_sync, "seq": _seq_sync, "write": _write_sync, "small": _small_sync,
    "steady": _steady_sync,
}  # fmt: skip


def _throughput(kind: str, spec: Spec, moved: int, seconds: float, cpu: float) -> Result:
    if kind in ("rand", "steady"):
        ops, value, unit = spec["ops"], spec["ops"] / seconds, "ops/s"
    elif kind == "small":
        ops, value, unit = spec["count"], spec["count"] / seconds, "files/s"
    else:
        ops = moved // spec["chunk"]
        value, unit = moved / MiB / seconds, "MiB/s"
    return {"value": value, "unit": unit, "ops": ops, "seconds": seconds, "cpu_seconds": cpu}


def run(impl: str, spec: Spec, loop: asyncio.AbstractEventLoop | None) -> Result:
    """Prepare, run and time one workload with one implementation.

    `impl` is "velorunda", "to_thread", "aiofiles", "aiofile" or "sync"; `loop` is the event loop
    for the asynchronous ones.
    """
    kind = spec["kind"]
    from . import _ops_workloads  # imports this module: not at the top

    if kind in _ops_workloads.KINDS:
        return _ops_workloads.run(impl, spec, loop)
    args: list[Any] = []
    if kind in ("rand", "seq", "lag", "steady"):
        if spec.get("cold"):
            evict(spec["path"])
        else:
            warm(spec["path"])
    if kind in ("rand", "steady"):
        args = [offsets(spec)]
    elif kind == "write":
        args = [os.urandom(spec["chunk"])]
        prefault(spec["path"] + ".scratch", spec["total"])
    elif kind == "small":
        args = [small_paths(spec)]
        for path in args[0]:
            warm(path)

    if kind == "lag":
        if impl == "sync":
            body: Callable[[], Awaitable[int]] = lambda: _sync_in_loop(spec)
        else:
            seq = ASYNC_IMPLS[impl]["seq"]
            body = lambda: seq(spec)
        assert loop is not None
        return loop.run_until_complete(_with_ticker(spec, body))

    spec = dict(spec)
    t0, c0 = time.perf_counter(), cpu_seconds()
    if impl == "sync":
        moved = SYNC_IMPLS[kind](spec, *args)
    else:
        assert loop is not None
        moved = loop.run_until_complete(ASYNC_IMPLS[impl][kind](spec, *args))
    t1, c1 = time.perf_counter(), cpu_seconds()
    if "_t0" in spec:  # the run timed its own core (setup excluded)
        (t0, c0), (t1, c1) = spec["_t0"], spec["_t1"]
    expected = {
        "rand": spec.get("ops", 0) * spec.get("block", 0),
        "steady": (spec.get("ops", 0) + spec.get("warmup", 0)) * spec.get("block", 0),
        "seq": spec.get("size"),
        "write": spec.get("total"),
        "small": spec.get("count", 0) * spec.get("file_size", 0),
    }[kind]
    _check(moved, expected, spec["name"])
    result = _throughput(kind, spec, moved, t1 - t0, c1 - c0)
    if "_memory" in spec:
        result["memory"] = spec["_memory"]
    return result


def median(values: list[float]) -> float:
    return statistics.median(values)
