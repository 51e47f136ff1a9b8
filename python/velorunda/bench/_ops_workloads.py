"""Workloads of the calls beyond reads and writes: filesystem metadata through
``velorunda.os`` and batched reads through ``read_many``.

- ``stat-c32``: ``os.stat`` of the small files by 32 coroutines: velorunda.os.stat
  against aiofiles.os.stat, anyio.Path.stat and asyncio.to_thread(os.stat); the
  ceiling is the plain loop of os.stat.
- ``read-many-c4``: 4 coroutines, each reading 64 random 4 KiB blocks per call
  with ``read_many``; the ceiling is the plain loop of os.pread over the same blocks,
  and asyncio.to_thread runs each call's 64 preads on a thread.

(Small files opened, read and closed through ``velorunda.open`` are the
``small-files`` workload.)  Every run checks what it got and raises if it is wrong.
"""

from __future__ import annotations

import asyncio
import os
import random
import time
from collections.abc import Callable
from typing import Any

from ._workloads import MiB, Result, Spec, _workers, cpu_seconds, warm, write_file

KINDS = ("stat", "read_many")
STAT_CONCURRENCY = 32
BATCH = 64
BATCH_CONCURRENCY = 4

# (name, kind, description, spec, contenders measured, label of the table row)
WorkloadRow = tuple[str, str, str, Spec, tuple[str, ...], str]


def workloads(
    stat_count: int, rand_path: str, rand_size: int, rand_ops: int, data: str
) -> list[WorkloadRow]:
    batches = max(BATCH_CONCURRENCY, rand_ops // BATCH)
    return [
        (
            "stat-c32",
            "stat",
            f"os.stat of {stat_count} files by {STAT_CONCURRENCY} coroutines",
            {
                "dir": os.path.join(data, "stat"),
                "count": stat_count,
                "concurrency": STAT_CONCURRENCY,
            },
            ("sync", "velorunda", "to_thread", "aiofiles", "anyio"),
            "os.stat, 32 coroutines",
        ),
        (
            "read-many-c4",
            "read_many",
            f"{batches} calls of {BATCH} random 4 KiB blocks (read_many) in a "
            f"{rand_size // MiB} MiB file, {BATCH_CONCURRENCY} coroutines",
            {
                "path": rand_path,
                "file_size": rand_size,
                "block": 4096,
                "batches": batches,
                "concurrency": BATCH_CONCURRENCY,
                "seed": 4242,
            },
            ("sync", "velorunda", "to_thread"),
            f"read_many of {BATCH} random 4 KiB blocks, {BATCH_CONCURRENCY} coroutines",
        ),
    ]


# --------------------------------------------------------------------------------
# stat


def _stat_paths(spec: Spec) -> list[str]:
    return [os.path.join(spec["dir"], f"s{i:05d}") for i in range(spec["count"])]


def _prepare_stat(spec: Spec) -> list[str]:
    paths = _stat_paths(spec)
    if not os.path.isdir(spec["dir"]) or not os.path.exists(paths[-1]):
        os.makedirs(spec["dir"], exist_ok=True)
        for i, path in enumerate(paths):
            write_file(path, i % 7, b"x" * 8)
    for path in paths:
        os.stat(path)  # the inodes in the cache
    return paths


def _check_sizes(sizes: int, spec: Spec) -> None:
    expected = sum(i % 7 for i in range(spec["count"]))
    if sizes != expected:
        raise RuntimeError(f"{spec['name']}: sizes add up to {sizes}, expected {expected}")


async def _stat_velorunda(spec: Spec, paths: list[str]) -> int:
    import velorunda.os as vos

    stat = vos.stat

    async def one(path: str) -> int:
        return (await stat(path)).st_size

    return await _workers(spec["concurrency"], iter(paths), one)


async def _stat_to_thread(spec: Spec, paths: list[str]) -> int:
    async def one(path: str) -> int:
        return (await asyncio.to_thread(os.stat, path)).st_size

    return await _workers(spec["concurrency"], iter(paths), one)


async def _stat_aiofiles(spec: Spec, paths: list[str]) -> int:
    import aiofiles.os  # type: ignore[import-untyped, unused-ignore]

    async def one(path: str) -> int:
        return int((await aiofiles.os.stat(path)).st_size)

    return await _workers(spec["concurrency"], iter(paths), one)


async def _stat_anyio(spec: Spec, paths: list[str]) -> int:
    import anyio

    async def one(path: str) -> int:
        return int((await anyio.Path(path).stat()).st_size)

    return await _workers(spec["concurrency"], iter(paths), one)


def _stat_sync(spec: Spec, paths: list[str]) -> int:
    return sum(os.stat(path).st_size for path in paths)


# --------------------------------------------------------------------------------
# read_many


def _batches(spec: Spec) -> list[list[tuple[int, int]]]:
    rng = random.Random(spec["seed"])
    blocks = spec["file_size"] // spec["block"]
    size = spec["block"]
    return [
        [(rng.randrange(blocks) * size, size) for _ in range(BATCH)] for _ in range(spec["batches"])
    ]


async def _read_many_velorunda(spec: Spec, batches: list[list[tuple[int, int]]]) -> int:
    import velorunda

    async with velorunda.open(spec["path"], "rb") as f:
        read_many = f.read_many

        async def one(ranges: list[tuple[int, int]]) -> int:
            return sum(map(len, await read_many(ranges)))

        return await _workers(spec["concurrency"], iter(batches), one)


async def _read_many_to_thread(spec: Spec, batches: list[list[tuple[int, int]]]) -> int:
    fd = os.open(spec["path"], os.O_RDONLY)
    try:

        def read_all(ranges: list[tuple[int, int]]) -> int:
            return sum(len(os.pread(fd, size, offset)) for offset, size in ranges)

        async def one(ranges: list[tuple[int, int]]) -> int:
            return await asyncio.to_thread(read_all, ranges)

        return await _workers(spec["concurrency"], iter(batches), one)
    finally:
        os.close(fd)


def _read_many_sync(spec: Spec, batches: list[list[tuple[int, int]]]) -> int:
    fd = os.open(spec["path"], os.O_RDONLY)
    try:
        moved = 0
        for ranges in batches:
            for offset, size in ranges:
                moved += len(os.pread(fd, size, offset))
        return moved
    finally:
        os.close(fd)


ASYNC: dict[str, dict[str, Callable[..., Any]]] = {
    "velorunda": {"stat": _stat_velorunda, "read_many": _read_many_velorunda},
    "to_thread": {"stat": _stat_to_thread, "read_many": _read_many_to_thread},
    "aiofiles": {"stat": _stat_aiofiles},
    "anyio": {"stat": _stat_anyio},
}
SYNC: dict[str, Callable[..., Any]] = {"stat": _stat_sync, "read_many": _read_many_sync}


def run(impl: str, spec: Spec, loop: asyncio.AbstractEventLoop | None) -> Result:
    kind = spec["kind"]
    if kind == "stat":
        args: list[Any] = [_prepare_stat(spec)]
    else:
        if not os.path.exists(spec["path"]) or os.path.getsize(spec["path"]) != spec["file_size"]:
            write_file(spec["path"], spec["file_size"], os.urandom(4 * MiB))
        warm(spec["path"])
        args = [_batches(spec)]
    t0, c0 = time.perf_counter(), cpu_seconds()
    if impl == "sync":
        got = SYNC[kind](spec, *args)
    else:
        assert loop is not None
        got = loop.run_until_complete(ASYNC[impl][kind](spec, *args))
    seconds, cpu = time.perf_counter() - t0, cpu_seconds() - c0
    if kind == "stat":
        _check_sizes(got, spec)
        ops = spec["count"]
        return {
            "value": ops / seconds,
            "unit": "stats/s",
            "ops": ops,
            "seconds": seconds,
            "cpu_seconds": cpu,
        }
    expected = spec["batches"] * BATCH * spec["block"]
    if got != expected:
        raise RuntimeError(f"{spec['name']}: read {got} bytes, expected {expected}")
    ops = spec["batches"] * BATCH
    return {
        "value": got / MiB / seconds,
        "unit": "MiB/s",
        "ops": ops,
        "seconds": seconds,
        "cpu_seconds": cpu,
    }
