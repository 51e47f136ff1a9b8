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
