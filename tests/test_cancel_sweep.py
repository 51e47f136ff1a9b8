"""Every file method cancelled at each turn of the event loop, until it completes.

A method runs in a task that is cancelled after k turns of the loop (k = 0, 1, 2,
... until the task has completed by itself).  After each cancellation the same
follow-up runs on the file (tell, read to the end, seek to the end, the whole file
by read_at, close), and what it sees is held to the same follow-up run on a fresh
file where the method was left out ("skipped") or awaited to the end ("done"):

* a read through the position consumes nothing: skipped (the bytes it reserved come
  back from the next read); a readinto never touches the buffer after its
  cancellation;
* a write or write_at takes place once it was issued: done;
* close closes: done;
* what does not move data (seek, tell, truncate, flush, fallocate, read_at and the
  other reads at offsets) is either skipped or done, never half of it.

k = 0 cancels the task before it first runs: the method never starts, so skipped.
Each method is swept from three starting points: the start of the file, after a
readline (the read-ahead holds bytes past the position), and with a cancelled read
still in flight (the method first waits for it).
"""

from __future__ import annotations

import asyncio
import os

import pytest

import velorunda
from in_flight import cancel_in_flight
from long_data import first_difference

# Longer than two read-ahead chunks; lines of every length, some long.
DATA = b"".join(b"%05d %s\n" % (i, b"x" * (i * 37 % 300)) for i in range(1500))
TEXT = "".join(f"{i:05d} \u00e9{'y' * (i * 37 % 300)}\r\n" for i in range(1200))
MAX_TURNS = 400
SKIPPED, DONE = "skipped", "done"


def _lines_op(f, box):
    async def run():
        async for line in f:
            box.append(line)
            if len(box) == 3:
                break

    return run()


def _readinto_op(f, box):
    buf = bytearray(b"\xee" * 5000)
    box.append(buf)
    return f.readinto(buf)


def _readinto_many_op(f, box):
    bufs = [bytearray(b"\xee" * 300), bytearray(b"\xee" * 70_000)]
    box.extend(bufs)
    return f.readinto_many([(10, bufs[0]), (5000, bufs[1])])


# name: (start the method on f, keeping what the caller owns in box;
#        what a cancelled call may leave when it had started)
BINARY = {
    "read": (lambda f, box: f.read(), {SKIPPED}),
    "read-n": (lambda f, box: f.read(5000), {SKIPPED}),
    "read-past-chunk": (lambda f, box: f.read(150_000), {SKIPPED}),
    "readinto": (_readinto_op, {SKIPPED}),
    "readline": (lambda f, box: f.readline(), {SKIPPED}),
    "readline-n": (lambda f, box: f.readline(3), {SKIPPED}),
    "readlines": (lambda f, box: f.readlines(), {SKIPPED}),
    "readlines-hint": (lambda f, box: f.readlines(100_000), {SKIPPED}),
    "iteration": (_lines_op, {SKIPPED}),
    "read_at": (lambda f, box: f.read_at(100, 5000), {SKIPPED}),
    "read_many": (lambda f, box: f.read_many([(0, 100), (5000, 70_000)]), {SKIPPED}),
    "readinto_many": (_readinto_many_op, {SKIPPED}),
    "write": (lambda f, box: f.write(b"W" * 3000), {DONE}),
    "write-past-chunk": (lambda f, box: f.write(b"V" * 100_000), {DONE}),
    "write_at": (lambda f, box: f.write_at(50, b"A" * 3000), {DONE}),
    "write_at-end": (lambda f, box: f.write_at(len(DATA) + 10, b"E" * 10), {DONE}),
    "seek": (lambda f, box: f.seek(1234), {SKIPPED, DONE}),
    "seek-cur": (lambda f, box: f.seek(-3, os.SEEK_CUR), {SKIPPED, DONE}),
    "seek-end": (lambda f, box: f.seek(-5, os.SEEK_END), {SKIPPED, DONE}),
    "tell": (lambda f, box: f.tell(), {SKIPPED}),
    "truncate": (lambda f, box: f.truncate(3), {SKIPPED, DONE}),
    "truncate-here": (lambda f, box: f.truncate(), {SKIPPED, DONE}),
    "truncate-longer": (lambda f, box: f.truncate(len(DATA) + 4000), {SKIPPED, DONE}),
    "flush": (lambda f, box: f.flush(), {SKIPPED, DONE}),
    "fallocate": (lambda f, box: f.fallocate(0, len(DATA) + 8192), {SKIPPED, DONE}),
    "close": (lambda f, box: f.close(), {DONE}),
}

TEXT_OPS = {
    "read": (lambda f, box: f.read(), {SKIPPED}),
    "read-n": (lambda f, box: f.read(50), {SKIPPED}),
    "read-past-chunk": (lambda f, box: f.read(100_000), {SKIPPED}),
    "readline": (lambda f, box: f.readline(), {SKIPPED}),
    "readline-n": (lambda f, box: f.readline(4), {SKIPPED}),
    "readlines": (lambda f, box: f.readlines(), {SKIPPED}),
    "iteration": (_lines_op, {SKIPPED}),
    "write": (lambda f, box: f.write("\u00fc text\n"), {DONE}),
    "write-past-chunk": (lambda f, box: f.write("z\n" * 40_000), {DONE}),
    "seek": (lambda f, box: f.seek(0), {SKIPPED, DONE}),
    "seek-end": (lambda f, box: f.seek(0, os.SEEK_END), {SKIPPED, DONE}),
    "tell": (lambda f, box: f.tell(), {SKIPPED}),
    "truncate": (lambda f, box: f.truncate(), {SKIPPED, DONE}),
    "close": (lambda f, box: f.close(), {DONE}),
}


async def _start_binary(f, where):
    if where == "after-readline":
        await f.readline()
    elif where == "read-in-flight":
        await cancel_in_flight(f.read(4096))


async def _start_text(f, where):
    if where == "after-readline":
        await f.readline()
    elif where == "read-in-flight":
        await cancel_in_flight(f.read(10))


async def _follow_binary(f, path):
    if f.closed:
        return ("closed", path.read_bytes())
    pos = await f.tell()
    rest = await f.read()
    end = await f.seek(0, os.SEEK_END)
    whole = await f.read_at(0, 1 << 22)
    await f.close()
    return (pos, rest, end, whole, path.read_bytes())


async def _follow_text(f, path):
    if f.closed:
        return ("closed", path.read_bytes())
    pos = await f.tell()
    rest = await f.read()
    await f.seek(pos)
    again = await f.read()
    await f.close()
    return (pos, rest, again, path.read_bytes())


def _difference(a, b):
    return first_difference(a, b) if isinstance(a, (bytes, str)) else (a, b)


KINDS = {
    "binary": ("r+b", DATA, BINARY, _start_binary, _follow_binary),
    "text": ("r+", TEXT.encode(), TEXT_OPS, _start_text, _follow_text),
}


async def _run(kind, op, where, path, turns, lines=0):
    """Open, get to the start point, run op cancelled after `turns` turns (None: not
    cancelled; "skip": not run, then `lines` readline calls); follow up.

    Returns (how the op ended, what the follow-up saw, box)."""
    mode, content, ops, start, follow = KINDS[kind]
    path.write_bytes(content)
    box: list = []
    f = await velorunda.open(path, mode)
    await start(f, where)
    if turns == "skip":
        for _ in range(lines):
            await f.readline()
        return "skipped", await follow(f, path), box
    task = asyncio.ensure_future(ops[op][0](f, box))
    ended = "done"
    if turns is not None:
        for _ in range(turns):
            await asyncio.sleep(0)
        if task.cancel():
            ended = "cancelled"
    try:
        await task
    except asyncio.CancelledError:
        assert ended == "cancelled", "a call that was not cancelled was"
    except OSError as exc:  # completed with a failure
        ended = "done"
        box.append(("failed", exc.errno))
    else:
        ended = "done"  # it completed before the cancellation reached it
    if ended == "cancelled":
        for buf in box:  # the caller takes its buffers back at once
            if isinstance(buf, bytearray):
                buf[:] = b"\xdd" * len(buf)
    return ended, await follow(f, path), box


@pytest.mark.parametrize("where", ["start", "after-readline", "read-in-flight"])
@pytest.mark.parametrize(
    "kind, op", [("binary", name) for name in BINARY] + [("text", name) for name in TEXT_OPS]
)
def test_cancelled_at_every_turn(tmp_path, kind, op, where):
    allowed = KINDS[kind][2][op][1]
    path = tmp_path / "f"

    async def main():
        skipped = (await _run(kind, op, where, path, "skip"))[1]
        ended, done, done_box = await _run(kind, op, where, path, None)
        assert ended == "done"
        done = (done, [b for b in done_box if isinstance(b, tuple)])
        for k in range(MAX_TURNS):
            ended, seen, box = await _run(kind, op, where, path, k)
            if ended == "done":
                seen_done = (seen, [b for b in box if isinstance(b, tuple)])
                assert seen_done == done, f"k={k}: completed, but the follow-up differs"
                return k
            lines = [line for line in box if isinstance(line, (bytes, str))]
            if lines:  # iteration: the lines handed out are the caller's
                expected = {SKIPPED: (await _run(kind, op, where, path, "skip", len(lines)))[1]}
            else:
                expected = {SKIPPED: skipped, DONE: done[0]}
            ok = {DONE} if op == "close" and k > 0 else (allowed if k > 0 else {SKIPPED})
            if not any(seen == expected[name] for name in ok if name in expected):
                diffs = {
                    name: [
                        f"item {i}: {_difference(a, b)}"
                        for i, (a, b) in enumerate(zip(seen, expected[name]))
                        if a != b
                    ]
                    for name in sorted(ok)
                    if name in expected
                }
                pytest.fail(f"k={k}: a cancelled {op} left the file neither as {diffs}")
            for buf in box:
                if isinstance(buf, bytearray):
                    assert buf == b"\xdd" * len(buf), f"k={k}: the buffer was written after"
        pytest.fail(f"{op} did not complete in {MAX_TURNS} turns")

    asyncio.run(main())
