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
readline (the read-ahead holds bytes past the position), and right after a read was
cancelled (its bytes join the read-ahead as the method starts, or before; the
filesystem tests below hold such a read until the method was cancelled).
"""

from __future__ import annotations

import asyncio
import errno
import os

import pytest

import velorunda
from in_flight import started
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


APPEND = {
    name: BINARY[name]
    for name in ("read", "readline", "readlines", "write", "write-past-chunk", "seek", "tell")
}


async def _start_binary(f, where):
    """Get to the start point; return the cancelled read task still to be awaited."""
    if "a" in f.mode:
        await f.seek(0)  # appending: reads go on from the start, writes to the end
    if where == "after-readline":
        await f.readline()
    elif where == "read-in-flight":
        return await _cancelled_read(f.read(4096))
    return None


async def _start_text(f, where):
    if where == "after-readline":
        await f.readline()
    elif where == "read-in-flight":
        return await _cancelled_read(f.read(10))
    return None


async def _cancelled_read(coro):
    """A read task that has submitted its read and is cancelled, not yet awaited."""
    task = await started(coro)
    assert task.cancel()
    return task


async def _awaited(task):
    if task is not None:
        with pytest.raises(asyncio.CancelledError):
            await task


async def _follow_binary(f, path):
    if f.closed:
        return ("closed", path.read_bytes())
    pos = await f.tell()
    rest = await f.read()
    end = await f.seek(0, os.SEEK_END)
    whole = await f.read_at(0, 1 << 22)
    try:
        await f.close()
    except OSError as exc:  # the failure of a cancelled write, which nobody saw
        return (pos, rest, end, whole, path.read_bytes(), ("close raised", exc.errno))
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
    "append": ("a+b", DATA, APPEND, _start_binary, _follow_binary),
}


async def _run(kind, op, where, path, turns, lines=0):
    """Open, get to the start point, run op cancelled after `turns` turns (None: not
    cancelled; "skip": not run, then `lines` readline calls); follow up.

    Returns (how the op ended, what the follow-up saw, box)."""
    mode, content, ops, start, follow = KINDS[kind]
    path.write_bytes(content)
    box: list = []
    f = await velorunda.open(path, mode)
    reading = await start(f, where)
    if turns == "skip":
        await _awaited(reading)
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
    await _awaited(reading)
    if ended == "cancelled":
        for buf in box:  # the caller takes its buffers back at once
            if isinstance(buf, bytearray):
                buf[:] = b"\xdd" * len(buf)
    return ended, await follow(f, path), box


@pytest.mark.parametrize("where", ["start", "after-readline", "read-in-flight"])
@pytest.mark.parametrize(
    "kind, op", [(kind, name) for kind, (_, _, ops, _, _) in KINDS.items() for name in ops]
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


# -- held in flight -------------------------------------------------------------------
# A plain file's reads and writes end within a few turns of the loop.  Here the call
# is held where it cannot end until the test lets it go: a read waits in a FUSE
# filesystem that stalls it, a write reads its bytes from memory that blocks on first
# touch (userfaultfd), a write taken in pieces by the filesystem (short writes) is
# stalled after its first piece.  It is cancelled after k turns, then let go, and the
# follow-up must see what the rules say, as above.

HELD_READS = {
    "read": ("binary", lambda f, box: f.read(5000)),
    "read-past-chunk": ("binary", lambda f, box: f.read(150_000)),
    "readinto": ("binary", _readinto_op),
    "readline": ("binary", lambda f, box: f.readline()),
    "readlines": ("binary", lambda f, box: f.readlines()),
    "read_at": ("binary", lambda f, box: f.read_at(0, 5000)),
    "read_many": ("binary", lambda f, box: f.read_many([(0, 100), (5000, 70_000)])),
    "readinto_many": ("binary", _readinto_many_op),
    "text-read": ("text", lambda f, box: f.read(50)),
    "text-readline": ("text", lambda f, box: f.readline()),
}


@pytest.mark.parametrize("op", list(HELD_READS))
def test_cancelled_while_held_in_the_filesystem(faultfs, tmp_path, op):
    from pathlib import Path

    kind, call = HELD_READS[op]
    mode, content, _, _, follow = KINDS[kind]
    reference = tmp_path / "f"
    stalls = 0

    async def main():
        nonlocal stalls
        skipped = (await _run_held_reference(kind, call, reference, run_it=False))[1]
        for k in range(4):
            name = f"held{k}"
            path = Path(faultfs.create(name, content, stall=[0, 10]))
            box: list = []
            f = await velorunda.open(path, mode)
            task = asyncio.ensure_future(call(f, box))
            for _ in range(k):
                await asyncio.sleep(0)
            assert task.cancel(), "a stalled call ended"
            if k:  # the call was issued: it waits in the filesystem until let go
                stalls += 1
                faultfs.wait_stalled(stalls)
            for buf in box:  # the caller takes its buffers back at once
                buf[:] = b"\xdd" * len(buf)
            faultfs.faults(name)  # nothing stalls any more
            faultfs.release()
            with pytest.raises(asyncio.CancelledError):
                await task
            seen = await follow(f, path)
            assert seen[:-1] == skipped[:-1], f"k={k}: the cancelled {op} took something"
            assert seen[-1] == content
            for buf in box:
                assert buf == b"\xdd" * len(buf), f"k={k}: the buffer was written after"

    asyncio.run(main())


async def _run_held_reference(kind, call, path, run_it):
    mode, content, _, _, follow = KINDS[kind]
    path.write_bytes(content)
    f = await velorunda.open(path, mode)
    box: list = []
    if run_it:
        await call(f, box)
    return box, await follow(f, path)


WRITE = b"W" * 10_000
HELD_WRITES = {
    "write": lambda f, data: f.write(data),
    "write_at": lambda f, data: f.write_at(3000, data),
}


@pytest.mark.parametrize("op", list(HELD_WRITES))
def test_cancelled_write_reading_memory_that_blocks(tmp_path, op):
    """The write waits for its own bytes: it takes place once they come, also when
    its task was cancelled meanwhile, and a write over the same bytes issued after the
    cancellation lands after it."""
    from blocking_memory import BlockingMemory

    call = HELD_WRITES[op]
    path = tmp_path / "f"

    async def done(second):
        path.write_bytes(DATA)
        f = await velorunda.open(path, "r+b")
        await call(f, WRITE)
        if second:
            await f.write_at(3000, b"S" * 500)
        return await _follow_binary(f, path)

    async def main():
        for second in (False, True):
            expected = await done(second)
            for k in range(1, 5):
                path.write_bytes(DATA)
                memory = BlockingMemory(pages=-(-len(WRITE) // 4096))
                try:
                    f = await velorunda.open(path, "r+b")
                    task = asyncio.ensure_future(call(f, memory.view[: len(WRITE)]))
                    for _ in range(k):
                        await asyncio.sleep(0)
                    assert task.cancel(), "a held write ended"
                    with pytest.raises(asyncio.CancelledError):
                        await task
                    later = asyncio.ensure_future(f.write_at(3000, b"S" * 500)) if second else None
                    await asyncio.sleep(0)
                    memory.release(WRITE)
                    if later is not None:
                        await later
                    seen = await _follow_binary(f, path)
                finally:
                    memory.close()
                diffs = [_difference(a, b) for a, b in zip(seen, expected) if a != b]
                assert seen == expected, f"k={k}, then a write over it: {second}: {diffs}"

    asyncio.run(main())


@pytest.mark.parametrize("op", list(HELD_WRITES))
def test_cancelled_write_taken_in_pieces(faultfs, op):
    """The filesystem takes the write in pieces and stops once before its end, the
    first piece held until the task was cancelled: the rest is written all the same,
    as when the task waited for the write to end."""
    from pathlib import Path

    call = HELD_WRITES[op]
    stalls = 0

    async def pieces(k):
        nonlocal stalls
        # Pieces of 4096 bytes; the third (at 8192 for write, 7096 for write_at)
        # takes nothing the first time.
        path = Path(
            faultfs.create(
                f"pieces{k}", DATA, stall=[3000], short_write=4096, zero_write=[8192, 7096]
            )
        )
        f = await velorunda.open(path, "r+b")
        task = asyncio.ensure_future(call(f, WRITE))
        for _ in range(k or 1):
            await asyncio.sleep(0)
        if k is not None:
            assert task.cancel(), "a stalled write ended"
        stalls += 1
        faultfs.wait_stalled(stalls)
        faultfs.release()
        try:
            outcome = await task
        except asyncio.CancelledError:
            outcome = "cancelled"
        except OSError as exc:
            outcome = exc.errno
        return outcome, await _follow_binary(f, path)

    async def main():
        outcome, expected = await pieces(None)
        assert outcome in (len(WRITE), errno.EIO)  # FUSE's page cache takes no empty write
        if outcome == errno.EIO:  # the failure nobody waits for is raised by close
            expected = (*expected, ("close raised", errno.EIO))
        for k in range(1, 4):
            outcome, seen = await pieces(k)
            assert outcome == "cancelled"
            diffs = [_difference(a, b) for a, b in zip(seen, expected) if a != b]
            assert seen == expected, f"k={k}: {diffs}"

    asyncio.run(main())


@pytest.mark.parametrize("mode", [0, 1], ids=["allocate", "keep-size"])
def test_cancelled_call_that_fails_reports_nothing_to_the_loop(tmp_path, mode):
    """A failure nobody waits for any more (the task was cancelled) is not reported
    to the loop as a future exception never retrieved."""
    import gc

    path = tmp_path / "f"
    path.write_bytes(DATA)
    reported = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: reported.append(context["message"]))
        f = await velorunda.open(path, "r+b")
        with pytest.raises(OSError):  # a length of 0: EINVAL
            await f.fallocate(0, 0, mode)
        task = asyncio.ensure_future(f.fallocate(0, 0, mode))
        await asyncio.sleep(0)
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await f.close()  # waits for the call
        gc.collect()
        await asyncio.sleep(0)

    asyncio.run(main())
    assert reported == []


# A read cancelled before the method starts and held in the filesystem until the
# method's task was cancelled too: the method waits for that read first.
BEHIND_A_READ = {
    "read": ("binary", lambda f: f.read(5000), {SKIPPED}),
    "readline": ("binary", lambda f: f.readline(), {SKIPPED}),
    "readinto": ("binary", lambda f: f.readinto(bytearray(5000)), {SKIPPED}),
    "write": ("binary", lambda f: f.write(b"W" * 3000), {DONE}),
    "write_at": ("binary", lambda f: f.write_at(50, b"A" * 3000), {DONE}),
    "seek": ("binary", lambda f: f.seek(1234), {SKIPPED, DONE}),
    "seek-cur": ("binary", lambda f: f.seek(5, os.SEEK_CUR), {SKIPPED, DONE}),
    "tell": ("binary", lambda f: f.tell(), {SKIPPED}),
    "truncate": ("binary", lambda f: f.truncate(3), {SKIPPED, DONE}),
    "fallocate": ("binary", lambda f: f.fallocate(0, len(DATA) + 8192, 3), {SKIPPED, DONE}),
    "close": ("binary", lambda f: f.close(), {DONE}),
    "text-read": ("text", lambda f: f.read(50), {SKIPPED}),
    "text-readline": ("text", lambda f: f.readline(), {SKIPPED}),
    "text-write": ("text", lambda f: f.write("\u00fc text\n"), {DONE}),
    "text-seek": ("text", lambda f: f.seek(0), {SKIPPED, DONE}),
    "text-tell": ("text", lambda f: f.tell(), {SKIPPED}),
    "text-truncate": ("text", lambda f: f.truncate(), {SKIPPED, DONE}),
    "text-close": ("text", lambda f: f.close(), {DONE}),
}


@pytest.mark.parametrize("op", list(BEHIND_A_READ))
def test_cancelled_behind_a_held_cancelled_read(faultfs, tmp_path, op):
    from pathlib import Path

    kind, call, allowed = BEHIND_A_READ[op]
    mode, content, _, _, follow = KINDS[kind]
    first_read = 4096 if kind == "binary" else 10
    stalls = 0

    async def run(path, k):
        """k: turns before the method's task is cancelled (None: not cancelled)."""
        nonlocal stalls
        f = await velorunda.open(path, mode)
        reading = await _cancelled_read(f.read(first_read))
        task = asyncio.ensure_future(call(f))
        for _ in range(k or 0):
            await asyncio.sleep(0)
        if k is not None:
            assert task.cancel(), "the method ended before the read it waits for"
        if path.parent != tmp_path:
            stalls += 1
            faultfs.wait_stalled(stalls)
            faultfs.faults(path.name)
            faultfs.release()
        ended = "done"
        try:
            await task
        except asyncio.CancelledError:
            ended = "cancelled"
        await _awaited(reading)
        return ended, await follow(f, path)

    async def main():
        reference = tmp_path / "f"
        reference.write_bytes(content)
        f = await velorunda.open(reference, mode)
        await _awaited(await _cancelled_read(f.read(first_read)))
        expected = {SKIPPED: await follow(f, reference)}
        reference.write_bytes(content)
        expected[DONE] = (await run(reference, None))[1]
        for k in range(1, 4):
            path = Path(faultfs.create(f"behind{k}", content, stall=[0]))
            ended, seen = await run(path, k)
            assert ended == "cancelled"
            if not any(seen == expected[name] for name in allowed):
                diffs = {
                    name: [
                        f"item {i}: {_difference(a, b)}"
                        for i, (a, b) in enumerate(zip(seen, expected[name]))
                        if a != b
                    ]
                    for name in sorted(allowed)
                }
                pytest.fail(f"k={k}: a cancelled {op} left the file neither as {diffs}")

    asyncio.run(main())


def test_calls_after_a_write_cancelled_behind_a_held_read_come_after_it(faultfs):
    """A write waiting for a cancelled read held in the filesystem is cancelled after
    a tell, a read and another write were started behind it: each of them sees the
    file as if the cancelled write had been issued first, as it was asked, and none
    sees a write asked for after it."""
    path = faultfs.create("after", DATA, stall=[0])

    async def main():
        f = await velorunda.open(path, "r+b")
        reading = await _cancelled_read(f.read(10))
        writing = await started(f.write(b"XY"))
        telling, read, later = await started(f.tell(), f.read(4), f.write(b"Z"))
        await asyncio.to_thread(faultfs.wait_stalled, 1)
        writing.cancel()
        faultfs.faults(os.path.basename(path))
        faultfs.release()
        with pytest.raises(asyncio.CancelledError):
            await writing
        await _awaited(reading)
        outcome = (await telling, await read, await later)
        await f.close()
        return outcome

    try:
        outcome = asyncio.run(main())
    finally:
        faultfs.release()
    assert outcome == (2, DATA[2:6], 1)
    with open(path, "rb") as f:
        assert f.read() == b"XY" + DATA[2:6] + b"Z" + DATA[7:]
