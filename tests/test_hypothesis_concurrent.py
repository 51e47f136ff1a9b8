"""Random calls issued at once on one file, checked against the same calls run one
after the other.

Each example is a list of groups of calls.  The calls of a group are started
together, each in a task of its own made in order (``asyncio.ensure_future``), and
only then awaited all together; the next group starts once a group has ended.
The same calls run one after the other on a built-in unbuffered file (``os.pread`` /
``os.pwrite`` for ``read_at`` / ``write_at``) over a copy of the same bytes.

What must agree, call by call, is every result: positions are taken when a call is
issued, so reads through the position return the bytes the sequential run gives,
``tell`` counts every call issued before it, ``seek`` moves from where the calls
before it left the position, reads see the writes issued before them over their
bytes and never those issued after, and writes over the same bytes (appends
included) take effect in the order issued.  The file's bytes at the end must agree
too.  Truncate and fallocate take their places as writes do.  Only ``flush`` is free
of order: it makes durable what was written, and returns None whenever it ends.

A second test cancels some of the tasks a few turns of the loop after they were
issued: a cancelled ``write`` or ``write_at`` still takes place, a cancelled
``read_at`` is dropped, and the bytes of cancelled reads through the position come
back, in the order the reads were issued, with the next read.

``VELORUNDA_HYPOTHESIS_EXAMPLES`` raises the number of examples for a longer hunt.
"""

from __future__ import annotations

import asyncio
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velorunda
from long_data import first_difference
from test_hypothesis_methods import (
    builtin_call,
    cancellable_call,
    kind,
    same_contents,
    velorunda_call,
)

# Short lines, so that readline ends inside the file, and a file small enough that a
# read to the end stays cheap.
START = b"".join(b"%d %s\n" % (i, b"abcdefghijklm"[: i % 13]) for i in range(120))
# Past one read-ahead chunk (64 KiB), so that reads stay in flight and readline
# leaves bytes in the read-ahead that later reads start in.
BIG = b"".join(b"%05d %s\n" % (i, b"q" * (i % 50)) for i in range(2500))  # ~80 KB

EXAMPLES = int(os.environ.get("VELORUNDA_HYPOTHESIS_EXAMPLES", "0"))


def examples(default: int) -> int:
    return EXAMPLES or default


def groups_over(data: bytes, big: int):
    """Groups of calls on a file holding data; sizes up to big."""
    end = len(data) + 200  # offsets go a little past the end
    sizes = st.one_of(st.just(-1), st.integers(0, big))
    datas = st.binary(max_size=120)
    ranges = st.lists(st.tuples(st.integers(0, end), st.integers(0, 200)), min_size=1, max_size=3)
    calls = st.one_of(
        st.tuples(st.just("read"), sizes),
        st.tuples(st.just("readinto"), st.integers(0, big)),
        st.tuples(st.just("readline"), st.one_of(st.just(-1), st.integers(0, 40))),
        st.tuples(st.just("readlines"), st.one_of(st.just(-1), st.integers(0, 200))),
        st.tuples(st.just("read_at"), st.integers(0, end), sizes),
        st.tuples(st.just("read_many"), ranges),
        st.tuples(st.just("readinto_many"), ranges),
        st.tuples(st.just("write"), datas),
        st.tuples(st.just("write_at"), st.integers(0, end), datas),
        st.one_of(
            st.tuples(st.just("seek"), st.integers(0, end), st.just(0)),
            st.tuples(st.just("seek"), st.integers(-big, big), st.just(1)),
            st.tuples(st.just("seek"), st.integers(-big, 50), st.just(2)),
        ),
        st.tuples(st.just("tell")),
        st.tuples(st.just("flush")),
        st.tuples(st.just("truncate"), st.one_of(st.none(), st.integers(0, end))),
        # Mode 0 (space, and a new end past the old one) and a hole punched (KEEP_SIZE |
        # PUNCH_HOLE: zeros, the size kept).
        st.tuples(
            st.just("fallocate"), st.integers(0, end), st.integers(1, 300), st.sampled_from([0, 3])
        ),
    )
    return st.lists(st.lists(calls, min_size=1, max_size=10), min_size=1, max_size=4)


def sequential_fallocate(f, offset, length, mode):
    """What fallocate makes of the bytes, with plain calls (a descriptor of its own:
    pwrite on an O_APPEND one would append)."""
    fd = os.open(f.name, os.O_RDWR)
    try:
        size = os.fstat(fd).st_size
        if mode & 2:  # the hole reads as zeros; the size is kept
            end = min(offset + length, size)
            if end > offset:
                os.pwrite(fd, bytes(end - offset), offset)
        elif offset + length > size:
            os.truncate(fd, offset + length)
    finally:
        os.close(fd)


def sequential_call(f, name, *args):
    if name == "fallocate":
        return sequential_fallocate(f, *args)
    if name == "read_many":
        return [os.pread(f.fileno(), size, offset) for offset, size in args[0]]
    if name == "readinto_many":
        blocks = [os.pread(f.fileno(), size, offset) for offset, size in args[0]]
        return [len(b) for b in blocks], [
            b.ljust(size, b"-") for b, (_, size) in zip(blocks, args[0])
        ]
    if name == "read_at" and args[1] < 0:
        return os.pread(f.fileno(), max(0, os.fstat(f.fileno()).st_size - args[0]), args[0])
    if name == "write_at" and "a" in f.mode:
        raise ValueError("write_at() does not support append mode")
    return builtin_call(f, name, *args)


def sequential_outcome(f, name, *args):
    try:
        return "ok", sequential_call(f, name, *args)
    except (OSError, ValueError, TypeError) as exc:
        return kind(exc), None


def concurrent_outcome(task):
    exc = task.exception()
    if exc is None:
        return "ok", task.result()
    if isinstance(exc, (OSError, ValueError, TypeError)):
        return kind(exc), None
    raise exc


async def concurrent_call(f, name, *args):
    if name == "readinto_many":
        buffers = [bytearray(b"-" * size) for _, size in args[0]]
        counts = await f.readinto_many([(offset, b) for (offset, _), b in zip(args[0], buffers)])
        return counts, [bytes(b) for b in buffers]
    return await velorunda_call(f, name, *args)


async def issue_group(f, group):
    """Start every call of group in a task of its own, in order; then await them all."""
    tasks = [asyncio.ensure_future(concurrent_call(f, name, *args)) for name, *args in group]
    await asyncio.wait(tasks)
    return [concurrent_outcome(task) for task in tasks]


def check_against_sequential(tmp_path, mode, sequence, data=START):
    ours_path, theirs_path = tmp_path / "ours.bin", tmp_path / "theirs.bin"
    ours_path.write_bytes(data)
    theirs_path.write_bytes(data)

    async def main():
        got = []
        f = await velorunda.open(ours_path, mode)
        try:
            for group in sequence:
                got.append(await asyncio.wait_for(issue_group(f, group), 30))
        finally:
            await f.close()
        return got

    ours = asyncio.run(main())
    with open(theirs_path, mode, buffering=0) as theirs:
        expected = [
            [sequential_outcome(theirs, name, *args) for name, *args in g] for g in sequence
        ]
    for g, (group, got_group, want_group) in enumerate(zip(sequence, ours, expected)):
        for i, (call, got, want) in enumerate(zip(group, got_group, want_group)):
            assert got == want, (
                f"group {g} call {i} {call}: issued at once {got!r}, one after the other "
                f"{want!r} (groups: {sequence})"
            )
    assert same_contents(ours_path, theirs_path), (
        f"{first_difference(ours_path.read_bytes(), theirs_path.read_bytes())} (groups: {sequence})"
    )


@pytest.mark.parametrize("mode", ["r+b", "a+b", "w+b"])
@settings(
    max_examples=examples(60),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(sequence=groups_over(START, 300))
def test_calls_issued_at_once_agree_with_calls_one_after_the_other(tmp_path, mode, sequence):
    check_against_sequential(tmp_path, mode, sequence)


@pytest.mark.parametrize("mode", ["r+b", "a+b"])
@settings(
    max_examples=examples(30),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(sequence=groups_over(BIG, 70_000))
def test_calls_issued_at_once_on_a_larger_file_agree(tmp_path, mode, sequence):
    check_against_sequential(tmp_path, mode, sequence, BIG)


# -- cancellations -------------------------------------------------------------------
# One group of calls issued at once on a file nothing has been read from yet, so
# that every call takes its place when it starts; some of the tasks are cancelled
# (once or twice) a few turns of the loop later, in flight or already done.

cancel_calls = st.one_of(
    st.tuples(st.just("read"), st.one_of(st.just(-1), st.integers(0, 70_000))),
    st.tuples(st.just("readinto"), st.integers(0, 70_000)),
    st.tuples(st.just("read_at"), st.integers(0, len(BIG)), st.integers(0, 5000)),
    st.tuples(st.just("write"), st.binary(min_size=1, max_size=200)),
    st.tuples(
        st.just("write_at"), st.integers(0, len(BIG) + 100), st.binary(min_size=1, max_size=200)
    ),
)
cancelled_calls = st.lists(
    st.tuples(cancel_calls, st.sampled_from([None, None, "once", "twice"])), min_size=1, max_size=12
)


class Model:
    """The bytes of the file and its position, for calls run one after the other."""

    def __init__(self, data: bytes) -> None:
        self.data = bytearray(data)
        self.pos = 0

    def run(self, name, *args):
        data = self.data
        if name == "read_at":
            offset, size = args
            return bytes(data[offset : offset + size])
        if name in ("write", "write_at"):
            offset, chunk = (self.pos, args[0]) if name == "write" else args
            if offset > len(data):
                data.extend(bytes(offset - len(data)))
            data[offset : offset + len(chunk)] = chunk
            if name == "write":
                self.pos += len(chunk)
            return len(chunk)
        size = args[0]
        got = bytes(data[self.pos :] if size < 0 else data[self.pos : self.pos + size])
        self.pos += len(got)
        return got


@settings(
    max_examples=examples(60),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(group=cancelled_calls, turns=st.integers(1, 4))
def test_cancelled_calls_issued_at_once_lose_nothing(tmp_path, group, turns):
    path = tmp_path / "big.bin"
    path.write_bytes(BIG)
    model = Model(BIG)
    expected = [model.run(name, *args) for (name, *args), _ in group]

    async def main():
        f = await velorunda.open(path, "r+b")
        try:
            tasks = [
                asyncio.ensure_future(cancellable_call(f, name, *args))
                for (name, *args), _ in group
            ]
            for _ in range(turns):
                await asyncio.sleep(0)
            for task, (_, how) in zip(tasks, group):
                if how is not None:
                    task.cancel()
            await asyncio.sleep(0)
            for task, (_, how) in zip(tasks, group):
                if how == "twice":
                    task.cancel()
            await asyncio.wait_for(asyncio.wait(tasks), 30)
            # Reads through the position cancelled before they returned give their
            # bytes to the next read, in the order they were issued.
            back = b""
            for task, ((name, *_), _), want in zip(tasks, group, expected):
                where = f"{name}: {group}"
                if not task.cancelled():
                    got = task.result()
                    assert got == want, f"{where}: {first_difference(got, want)}"
                elif name in ("read", "readinto"):
                    back += want
            assert await f.tell() == model.pos - len(back), group
            rest = await f.read()
            want_rest = back + bytes(model.data[model.pos :])
            assert rest == want_rest, f"{first_difference(rest, want_rest)} ({group})"
        finally:
            await f.close()

    asyncio.run(main())
    got = path.read_bytes()
    assert got == bytes(model.data), f"{first_difference(got, bytes(model.data))} ({group})"


# A truncate keeps its place among the calls in flight: it waits for the reads and
# writes issued before it over the bytes it changes, and those issued after it wait
# for it (a read to the end issued after it stops at the new end).


@pytest.mark.parametrize(
    "calls",
    [
        [("write_at", 0, b"x"), ("truncate", 10), ("read", -1)],
        [("read", -1), ("truncate", 0)],
        [("truncate", 0), ("read", -1), ("seek", 0, 2)],
        [("read", 5), ("truncate", 2000), ("read", -1), ("tell",)],
    ],
    ids=["behind_a_write", "behind_a_read", "then_a_read_to_the_end", "growing"],
)
def test_a_truncate_keeps_its_place(tmp_path, calls):
    check_against_sequential(tmp_path, "r+b", [calls])


# A fallocate takes its place as a truncate does (a readline reading on holds it back,
# as it holds a write back), and its end is seen by the calls issued after it.


@pytest.mark.parametrize(
    "mode, calls",
    [
        ("w+b", [("fallocate", 0, 1, 0), ("readline", -1), ("fallocate", 0, 2, 0)]),
        ("r+b", [("write_at", 0, b"x" * 10), ("fallocate", 0, 4, 3), ("read", -1)]),
        ("r+b", [("read", -1), ("fallocate", 0, 50, 3), ("read_at", 0, 60)]),
        ("r+b", [("fallocate", len(START), 100, 0), ("read", -1), ("seek", 0, 2)]),
    ],
    ids=["behind_a_readline", "punch_behind_a_write", "punch_behind_a_read", "extending"],
)
def test_a_fallocate_keeps_its_place(tmp_path, mode, calls):
    check_against_sequential(tmp_path, mode, [calls])
