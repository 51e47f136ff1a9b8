"""Random calls of every file method, checked against the built-in file.

Each example is a sequence of calls with arguments drawn from ordinary and odd
values (negative, huge, None, wrong types).  The same sequence runs on a velorunda
file and on a built-in unbuffered file over a copy of the same bytes: results,
exceptions (by class, and errno for OSError), positions and the file contents must
agree.  ``read_at``/``write_at`` are held to ``os.pread``/``os.pwrite``.  Both
backend runs of the suite run it, so the two backends are held to the same results.
"""

import asyncio
import os
from functools import partial

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velorunda
from long_data import first_difference

START = bytes(range(97, 123)) * 40  # 1,040 bytes

sizes = st.one_of(
    st.integers(-3, 1200),
    st.none(),
    st.just(-(1 << 40)),
    st.sampled_from([1.5, "3"]),
)
# Far offsets stay small enough that reading the whole file back stays cheap.
offsets = st.one_of(st.integers(-5, 1300), st.sampled_from([1 << 20, -(1 << 62), 2.0]))
datas = st.one_of(st.binary(max_size=300), st.sampled_from(["text", None, memoryview(b"mv")]))

calls = st.one_of(
    st.tuples(st.just("read"), sizes),
    st.tuples(st.just("readline"), sizes),
    st.tuples(st.just("readinto"), st.integers(0, 600)),
    st.tuples(st.just("read_at"), offsets, st.integers(-2, 600)),
    st.tuples(st.just("write"), datas),
    st.tuples(st.just("write_at"), offsets, datas),
    st.tuples(st.just("seek"), offsets, st.sampled_from([0, 1, 2])),
    st.tuples(st.just("tell")),
    st.tuples(st.just("truncate"), st.one_of(st.none(), st.integers(-2, 1500))),
)


def builtin_call(f, name, *args):
    if name == "readinto":
        buf = bytearray(args[0])
        n = f.readinto(buf)
        return n, bytes(buf[:n])
    if name == "read_at":
        offset, size = args
        if not isinstance(offset, int):
            raise TypeError("offset")
        if offset < 0:
            raise ValueError("negative")  # read_at refuses it; pread's EINVAL differs
        if size < 0:  # to the end
            size = max(0, os.fstat(f.fileno()).st_size - offset)
        return os.pread(f.fileno(), size, offset)
    if name == "write_at":
        offset, data = args
        if not isinstance(offset, int) or isinstance(data, str) or data is None:
            raise TypeError("argument")
        if offset < 0:
            raise ValueError("negative")
        return os.pwrite(f.fileno(), data, offset)
    if name == "write" and isinstance(data := args[0], memoryview):
        return f.write(data)
    return getattr(f, name)(*args)


async def velorunda_call(f, name, *args):
    if name == "readinto":
        buf = bytearray(args[0])
        n = await f.readinto(buf)
        return n, bytes(buf[:n])
    return await getattr(f, name)(*args)


def outcome(call):
    try:
        return "ok", call()
    except (OSError, ValueError, TypeError, OverflowError) as exc:
        return kind(exc), None


def kind(exc):
    if isinstance(exc, OSError):
        return f"OSError {exc.errno}"
    if isinstance(exc, OverflowError):
        return "ValueError"  # a number too large: the built-in says OverflowError or ValueError
    return type(exc).__name__


@settings(
    max_examples=150,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(sequence=st.lists(calls, max_size=12))
def test_every_method_agrees_with_the_builtin_file(tmp_path, sequence):
    ours_path, theirs_path = tmp_path / "ours.bin", tmp_path / "theirs.bin"
    ours_path.write_bytes(START)
    theirs_path.write_bytes(START)

    async def main():
        got = []
        f = await velorunda.open(ours_path, "r+b")
        try:
            for name, *args in sequence:
                try:
                    result = "ok", await asyncio.wait_for(velorunda_call(f, name, *args), 60)
                except (OSError, ValueError, TypeError, OverflowError) as exc:
                    result = kind(exc), None
                got.append(result)
        finally:
            await f.close()
        return got

    ours = asyncio.run(main())
    with open(theirs_path, "r+b", buffering=0) as theirs:
        expected = [outcome(partial(builtin_call, theirs, name, *args)) for name, *args in sequence]
    for call, a, b in zip(sequence, ours, expected):
        assert a == b, f"{call}: velorunda {a!r}, built-in {b!r} (calls: {sequence})"
    assert same_contents(ours_path, theirs_path)


def same_contents(a, b):
    """Same size and bytes (a far write_at leaves sparse files: their ends are compared)."""
    size = os.path.getsize(a)
    if size != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for at in (0, max(0, size - 4096)):
            fa.seek(at)
            fb.seek(at)
            if fa.read(4096) != fb.read(4096):
                return False
    return True


# -- cancellations ------------------------------------------------------------------
# Reads through the position cancelled at random moments (before they start, while
# they are in flight, after they ended), once or twice, or by a timeout, interleaved
# with every other method.  A cancelled read leaves no trace: the position stays where
# it was and its bytes come with the next read.  Each result, tell(), and at the end
# the whole file are held to a model (the bytes and the position).

LINES_DATA = b"".join(b"%d %s\n" % (i, b"x" * (i % 97)) for i in range(3000))  # ~150 KB

cancellable = st.one_of(
    st.tuples(st.just("read"), st.sampled_from([-1, 0, 1, 100, 5000, 70_000, 200_000])),
    st.tuples(st.just("readline"), st.sampled_from([-1, 3, 200])),
    st.tuples(st.just("readinto"), st.sampled_from([1, 3000, 70_000])),
    st.tuples(st.just("read_at"), st.integers(0, len(LINES_DATA) + 10), st.integers(1, 70_000)),
)
cancellations = st.one_of(
    st.none(),  # not cancelled
    st.tuples(st.sampled_from(["once", "twice"]), st.integers(0, 3)),  # after k turns of the loop
    st.just(("timeout", 0)),  # asyncio.timeout around the read, run out at once
)
steps = st.one_of(
    st.tuples(cancellable, cancellations),
    st.tuples(st.tuples(st.just("seek"), st.integers(0, len(LINES_DATA) + 10)), st.none()),
    st.tuples(st.tuples(st.just("tell")), st.none()),
    st.tuples(st.tuples(st.just("write"), st.binary(min_size=1, max_size=300)), st.none()),
    st.tuples(
        st.tuples(
            st.just("write_at"),
            st.integers(0, len(LINES_DATA)),
            st.binary(min_size=1, max_size=300),
        ),
        st.none(),
    ),
)


class FileModel:
    """What a file holds and where its position is."""

    def __init__(self, data: bytes) -> None:
        self.data = bytearray(data)
        self.pos = 0

    def expect(self, name, *args):
        """The result of a call that was not cancelled; moves the position."""
        data, pos = self.data, self.pos
        if name == "read_at":
            offset, size = args
            return bytes(data[offset : offset + size])
        if name == "read":
            got = bytes(data[pos:] if args[0] < 0 else data[pos : pos + args[0]])
        elif name == "readinto":
            got = bytes(data[pos : pos + args[0]])
        else:  # readline
            end = data.find(b"\n", pos)
            end = len(data) if end < 0 else end + 1
            if args[0] >= 0:
                end = min(end, pos + args[0])
            got = bytes(data[pos:end])
        self.pos += len(got)
        return got

    def write_at(self, offset: int, chunk: bytes) -> None:
        if offset > len(self.data):
            self.data.extend(bytes(offset - len(self.data)))
        self.data[offset : offset + len(chunk)] = chunk


async def cancellable_call(f, name, *args):
    if name == "readinto":
        buf = bytearray(args[0])
        n = await f.readinto(buf)
        return bytes(buf[:n])
    return await getattr(f, name)(*args)


async def run_cancelled(coro, how):
    """Run coro in a task cancelled as `how` says; its result, or None if cancelled."""
    if how is not None and how[0] == "timeout":

        async def timed(inner=coro):
            async with asyncio.timeout(0):
                return await inner

        coro = timed()
    task = asyncio.ensure_future(coro)
    if how is not None and how[0] != "timeout":
        for _ in range(how[1]):
            await asyncio.sleep(0)
        task.cancel()
        if how[0] == "twice":
            await asyncio.sleep(0)
            task.cancel()
    try:
        return await task
    except (asyncio.CancelledError, TimeoutError):
        assert how is not None, "a read that was not cancelled was cancelled"
        return None


@settings(
    max_examples=60,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(sequence=st.lists(steps, max_size=25))
def test_cancelled_reads_lose_and_reorder_nothing(tmp_path, sequence):
    path = tmp_path / "lines.bin"
    path.write_bytes(LINES_DATA)
    model = FileModel(LINES_DATA)

    async def main():
        f = await velorunda.open(path, "r+b")
        try:
            for i, ((name, *args), how) in enumerate(sequence):
                where = f"step {i} {name}{tuple(args)} {how}"
                if name == "seek":
                    assert await f.seek(args[0]) == args[0], where
                    model.pos = args[0]
                elif name == "tell":
                    assert await f.tell() == model.pos, where
                elif name == "write":
                    assert await f.write(args[0]) == len(args[0]), where
                    model.write_at(model.pos, args[0])
                    model.pos += len(args[0])
                elif name == "write_at":
                    assert await f.write_at(*args) == len(args[1]), where
                    model.write_at(*args)
                else:
                    got = await asyncio.wait_for(
                        run_cancelled(cancellable_call(f, name, *args), how), 60
                    )
                    if got is not None:
                        want = model.expect(name, *args)
                        assert got == want, f"{where}: {first_difference(got, want)}"
            assert await f.tell() == model.pos
            await f.seek(0)
            rest = await f.read()
            assert rest == bytes(model.data), first_difference(rest, bytes(model.data))
        finally:
            await f.close()

    asyncio.run(main())
