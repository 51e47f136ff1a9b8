"""velorunda.open: ways of opening, the binary file object and its operations."""

import asyncio
import contextlib
import errno
import io
import os
import pathlib

import pytest

import _velorunda
import velorunda

BACKEND = _velorunda.get_backend_info()["backend"]
DATA = bytes(range(256)) * 64  # 16 KiB


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


@pytest.mark.parametrize(
    "convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlike"]
)
def test_path_types_open_the_same_file(data_file, convert):
    async def main():
        async with velorunda.open(convert(data_file), "rb") as f:
            assert f.name == os.fspath(convert(data_file))
            return await f.read()

    assert run(main()) == DATA


@pytest.mark.parametrize("convert", [bytes, os.fsdecode], ids=["bytes", "str"])
def test_a_name_that_is_not_utf8(tmp_path, convert):
    """Such a name comes as bytes, or as str with surrogate escapes: both open it."""
    path = convert(os.fsencode(tmp_path) + b"/caf\xe9.bin")

    async def main():
        async with velorunda.open(path, "xb") as f:
            await f.write(b"made")
        async with velorunda.open(path, "r") as f:
            assert f.name == path
            return await f.read()

    assert run(main()) == "made"
    assert os.listdir(os.fsencode(tmp_path)) == [b"caf\xe9.bin"]


@pytest.mark.parametrize("how", ["async with", "await", "async with await"])
def test_open_is_awaitable_and_an_async_context_manager(data_file, how):
    async def main():
        if how == "async with":
            async with velorunda.open(data_file, "rb") as f:
                head = await f.read(4)
        elif how == "await":
            f = await velorunda.open(data_file, "rb")
            head = await f.read(4)
            await f.close()
        else:
            async with await velorunda.open(data_file, "rb") as f:
                head = await f.read(4)
        return head, f.closed

    assert run(main()) == (DATA[:4], True)


def test_open_checks_arguments_at_the_call_and_opens_when_awaited(tmp_path):
    target = tmp_path / "later.bin"
    opener = velorunda.open(target, "wb")
    assert not target.exists()  # nothing happens until it is awaited or entered

    async def main():
        async with opener as f:
            await f.write(b"x")

    run(main())
    assert target.read_bytes() == b"x"


def test_one_opener_entered_again_closes_each_entry_s_own_file(tmp_path):
    path = tmp_path / "log.txt"

    async def main():
        opener = velorunda.open(path, "a")
        files = {}
        first_in, second_in, first_out = asyncio.Event(), asyncio.Event(), asyncio.Event()

        async def first():
            async with opener as f:
                files["first"] = f
                first_in.set()
                await second_in.wait()
            first_out.set()

        async def second():
            await first_in.wait()
            async with opener as f:
                files["second"] = f
                second_in.set()
                await first_out.wait()  # the first task has left its block
                assert not f.closed
                await f.write("second\n")

        await asyncio.gather(first(), second())
        async with opener as outer:
            async with opener as inner:
                await inner.write("inner\n")
            assert inner.closed and not outer.closed
            await outer.write("outer\n")
        return files, outer

    files, outer = run(main())
    assert files["first"].closed and files["second"].closed and outer.closed
    assert path.read_text() == "second\ninner\nouter\n"


def test_an_opener_left_by_another_task_closes_its_file(tmp_path):
    # As a server's start-up and shut-down hooks do, in tasks of their own.
    path = tmp_path / "log.txt"

    async def main():
        stack = contextlib.AsyncExitStack()

        async def start():
            return await stack.enter_async_context(velorunda.open(path, "a"))

        f = await asyncio.ensure_future(start())
        await f.write("kept\n")
        await asyncio.ensure_future(stack.aclose())
        return f

    assert run(main()).closed
    assert path.read_text() == "kept\n"


@pytest.mark.parametrize(
    "mode, file_mode, readable, writable",
    [
        ("rb", "rb", True, False),
        ("r+b", "rb+", True, True),
        ("wb", "wb", False, True),
        ("w+b", "rb+", True, True),
        ("ab", "ab", False, True),
        ("ab+", "ab+", True, True),
    ],
)
def test_binary_attributes_match_the_builtin_open(data_file, mode, file_mode, readable, writable):
    with open(data_file, mode) as builtin:
        assert builtin.mode == file_mode

    async def main():
        async with velorunda.open(data_file, mode) as f:
            assert (f.mode, f.readable(), f.writable(), f.seekable()) == (
                file_mode,
                readable,
                writable,
                True,
            )
            assert os.fstat(f.fileno()).st_ino == os.stat(data_file).st_ino
            assert not f.closed
        assert f.closed

    run(main())


@pytest.mark.parametrize("closefd", [True, False])
def test_descriptor_is_closed_only_with_closefd(data_file, closefd):
    fd = os.open(data_file, os.O_RDONLY)

    async def main():
        async with velorunda.open(fd, "rb", closefd=closefd) as f:
            assert f.name == fd
            return await f.read(8)

    try:
        assert run(main()) == DATA[:8]
        if closefd:
            with pytest.raises(OSError) as info:
                os.fstat(fd)
            assert info.value.errno == errno.EBADF
        else:
            os.fstat(fd)  # still open
    finally:
        if not closefd:
            os.close(fd)


@pytest.mark.parametrize(
    "end, mode",
    [
        ("file", "rb"),
        ("file", "r+"),
        ("read", "rb"),
        ("read", "r"),
        ("write", "wb"),
        ("write", "w"),
    ],
)
def test_seekable_says_what_the_builtin_open_says(data_file, end, mode):
    """A pipe cannot seek: code that asks before it seeks back must hear so."""
    read_end, write_end = os.pipe()
    fd = {"file": None, "read": read_end, "write": write_end}[end]
    if fd is None:
        fd = os.open(data_file, os.O_RDWR)

    async def main():
        async with velorunda.open(fd, mode, closefd=False) as f:
            return f.seekable()

    try:
        with open(fd, mode, closefd=False) as builtin:
            expected = builtin.seekable()
        assert expected is (end == "file")
        assert run(main()) is expected
    finally:
        for n in {fd, read_end, write_end}:
            os.close(n)


# What each position call is asked on a stream, as (name, args).
POSITION_CALLS = [("tell", ()), ("seek", (0,)), ("seek", (0, 1)), ("seek", (3,)), ("seek", (0, 2))]


def position_outcome(method, *args):
    """The value a position call gave, or its exception's class, errno and message."""
    try:
        return ("value", method(*args))
    except OSError as exc:
        return (type(exc), exc.errno, str(exc))


@pytest.mark.parametrize("mode", ["rb", "r", "wb", "w"])
@pytest.mark.parametrize("end", ["pipe", "fifo"])
def test_tell_and_seek_on_a_stream_fail_as_the_builtins_do(tmp_path, end, mode):
    """A pipe or FIFO has no position: the built-in file says so (lseek's ESPIPE
    from a binary file's tell, "not seekable" from the rest) instead of a 0."""
    read_end, write_end = os.pipe()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Both ends of the FIFO held open, and a byte in it: opening it by path
    # never waits for the other end.
    fifo_fd = os.open(fifo, os.O_RDWR)
    os.write(fifo_fd, b"x")
    fd = read_end if "r" in mode else write_end
    source = fd if end == "pipe" else fifo
    keep = {"closefd": False} if end == "pipe" else {}

    async def ours():
        got = []
        async with velorunda.open(source, mode, **keep) as f:
            for name, args in POSITION_CALLS:
                try:
                    got.append(("value", await getattr(f, name)(*args)))
                except OSError as exc:
                    got.append((type(exc), exc.errno, str(exc)))
        return got

    try:
        with open(source, mode, **keep) as builtin:
            expected = [position_outcome(getattr(builtin, n), *a) for n, a in POSITION_CALLS]
        assert all(e[0] != "value" for e in expected), expected
        assert run(ours()) == expected
    finally:
        for n in (read_end, write_end, fifo_fd):
            os.close(n)


@pytest.mark.parametrize("mode", ["wb", "w"])
def test_a_descriptor_is_written_where_its_offset_stands_and_left_past_the_write(tmp_path, mode):
    """Standard output sent to a file: what print wrote before and after stays."""
    path = tmp_path / "out.txt"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)

    async def main():
        async with velorunda.open(fd, mode, closefd=False) as f:
            assert await f.tell() == 6
            await f.write(b"second\n" if "b" in mode else "second\n")

    try:
        os.write(fd, b"first\n")
        run(main())
        os.write(fd, b"third\n")
    finally:
        os.close(fd)
    assert path.read_bytes() == b"first\nsecond\nthird\n"


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_a_descriptor_is_read_from_its_offset_and_left_where_reading_stopped(tmp_path, mode):
    """Lines read ahead in chunks are not lost to the next reader of the descriptor."""
    path = tmp_path / "lines.txt"
    path.write_bytes(b"".join(b"line %d\n" % i for i in range(10_000)))
    fd = os.open(path, os.O_RDONLY)

    async def main():
        async with velorunda.open(fd, mode, closefd=False) as f:
            return await f.readline(), await f.readline()

    try:
        assert os.read(fd, 7) == b"line 0\n"
        first, second = run(main())
        assert os.read(fd, 7) == b"line 3\n"
    finally:
        os.close(fd)
    assert (first, second) == (
        (b"line 1\n", b"line 2\n") if "b" in mode else ("line 1\n", "line 2\n")
    )


def test_reads_follow_and_move_the_position(data_file):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            assert await f.read(10) == DATA[:10]
            assert await f.tell() == 10
            assert await f.seek(-6, os.SEEK_END) == len(DATA) - 6
            assert await f.read() == DATA[-6:]
            assert await f.read(5) == b""
            assert await f.seek(100) == 100
            assert await f.seek(-50, os.SEEK_CUR) == 50
            buf = bytearray(20)
            assert await f.readinto(buf) == 20
            assert bytes(buf) == DATA[50:70]
            assert await f.read_at(1000, 16) == DATA[1000:1016]
            assert await f.tell() == 70  # read_at does not move the position
            assert await f.read(None) == DATA[70:]

    run(main())


def test_writes_then_reads_back(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        async with velorunda.open(path, "w+b") as f:
            assert await f.write(b"hello ") == 6
            assert await f.write(memoryview(b"world")) == 5
            assert await f.write_at(0, bytearray(b"J")) == 1
            assert await f.tell() == 11
            await f.flush()
            await f.seek(0)
            assert await f.read() == b"Jello world"
            assert await f.truncate(5) == 5
            assert await f.tell() == 11  # truncate does not move the position
            assert await f.read_at(0) == b"Jello"

    run(main())
    assert path.read_bytes() == b"Jello"


def test_append_mode_writes_at_the_end(data_file):
    async def main():
        async with velorunda.open(data_file, "ab+") as f:
            assert await f.tell() == len(DATA)
            await f.write(b"tail")
            await f.seek(0)
            assert await f.read(3) == DATA[:3]
            await f.write(b"!")  # append mode: still at the end
        return data_file.read_bytes()

    assert run(main()) == DATA + b"tail!"


@pytest.mark.parametrize("line_length", [1, 80, 10_000, 200_000], ids=lambda n: f"lines-of-{n}")
def test_binary_line_iteration_matches_the_builtin(tmp_path, line_length):
    path = tmp_path / "lines.bin"
    lines = [bytes([65 + i % 26]) * (line_length - 1 + i % 3) + b"\n" for i in range(60)]
    path.write_bytes(b"".join(lines) + b"no newline at the end")
    with open(path, "rb") as f:
        expected = list(f)

    async def main():
        async with velorunda.open(path, "rb") as f:
            got = [line async for line in f]
        async with velorunda.open(path, "rb") as f:
            got_lines = await f.readlines()
        return got, got_lines

    got, got_lines = run(main())
    assert got == expected
    assert got_lines == expected


@pytest.mark.parametrize("mode", ["rb", "r"])
@pytest.mark.parametrize("hint", [None, -1, 0, 1, 2, 3, 4, 6, 7, 100, 1 << 62])
def test_readlines_stops_where_the_builtin_stops(tmp_path, mode, hint):
    # The built-in stops after the line that takes the total past the hint, so a
    # hint met exactly by a line takes one line more.
    path = tmp_path / "lines.bin"
    path.write_bytes(b"ab\ncd\nef\n")
    with open(path, mode) as f:
        expected = f.readlines(hint)

    async def main():
        async with velorunda.open(path, mode) as f:
            return await f.readlines(hint)

    assert run(main()) == expected


def test_readline_with_a_limit_and_mixed_reads(data_file):
    text = b"first line\nsecond\n\nlast"
    data_file.write_bytes(text)

    async def main():
        async with velorunda.open(data_file, "r+b") as f:
            assert await f.readline(5) == b"first"
            assert await f.readline() == b" line\n"
            assert await f.tell() == 11
            assert await f.read(3) == b"sec"
            assert await f.readline() == b"ond\n"
            assert await f.readline() == b"\n"
            await f.write(b"LAST")  # written where reading stopped, not past the read-ahead
            await f.seek(0)
            return await f.read()

    assert run(main()) == b"first line\nsecond\n\nLAST"


def test_line_iteration_reads_in_large_chunks(tmp_path, monkeypatch):
    path = tmp_path / "many.txt"
    path.write_bytes(b"x\n" * 100_000)
    sizes = []
    real_read = _velorunda.AsyncFile.read

    async def main():
        async with velorunda.open(path, "rb") as f:
            native = f.native

            class Counting:
                def __getattr__(self, name):
                    return getattr(native, name)

                def read(self, size=-1):
                    sizes.append(size)
                    return real_read(native, size)

            f._f = Counting()
            return sum([1 async for _ in f])

    assert run(main()) == 100_000
    assert len(sizes) <= 5  # 200 kB in chunks of CHUNK_SIZE, plus the empty read at the end
    assert all(size >= velorunda.CHUNK_SIZE for size in sizes)


def test_flush_errors_come_from_the_backend(tmp_path):
    read_end, write_end = os.pipe()

    async def main():
        async with velorunda.open(write_end, "wb", closefd=False) as f:
            with pytest.raises((OSError, ValueError)) as info:
                await f.flush()
            return info.value

    try:
        exc = run(main())
    finally:
        os.close(read_end)
        os.close(write_end)
    if BACKEND == "io_uring":  # fsync goes through the ring: EINVAL becomes ValueError
        assert type(exc) is ValueError and "I/O operation failed" in str(exc)
    else:
        assert isinstance(exc, OSError) and exc.errno == errno.EINVAL
        assert "fsync failed" in str(exc)


def test_unclosed_file_warns(data_file):
    async def main():
        f = await velorunda.open(data_file, "rb")
        await f.read(1)
        return f

    f = run(main())
    with pytest.warns(ResourceWarning, match="unclosed file"):
        f.__del__()
    f._closed = True  # the native file closes itself when collected


def test_text_file_exposes_its_binary_buffer(data_file):
    async def main():
        async with velorunda.open(data_file, "r", encoding="latin-1") as f:
            assert isinstance(f.buffer, velorunda.AsyncBinaryFile)
            assert (f.encoding, f.errors, f.mode) == ("latin-1", "strict", "r")
            return f.buffer.closed

    assert run(main()) is False
    with pytest.raises(io.UnsupportedOperation):
        run(_write_to_read_only(data_file))


async def _write_to_read_only(path):
    async with velorunda.open(path, "r") as f:
        await f.write("x")


# fallocate(2) flags (linux/falloc.h)
KEEP_SIZE, PUNCH_HOLE, COLLAPSE_RANGE, INSERT_RANGE = 0x01, 0x02, 0x08, 0x20


async def fallocate_or_skip(f, offset, length, mode):
    try:
        await f.fallocate(offset, length, mode)
    except OSError as exc:
        if exc.errno in (errno.EOPNOTSUPP, errno.ENOSYS):
            pytest.skip(f"the test directory's filesystem refuses fallocate mode {mode:#x}")
        raise


@pytest.mark.parametrize(
    "start, call, content",
    [
        (b"", (0, 8192, 0), bytes(8192)),
        (b"", (0, 8192, KEEP_SIZE), b""),
        (DATA, (0, 4096, COLLAPSE_RANGE), DATA[4096:]),
        (DATA, (0, 4096, INSERT_RANGE), bytes(4096) + DATA),
        (DATA, (4096, 4096, PUNCH_HOLE | KEEP_SIZE), DATA[:4096] + bytes(4096) + DATA[8192:]),
    ],
    ids=["extend", "keep-size", "collapse", "insert", "punch"],
)
def test_fallocate_moves_the_end_the_file_reports(tmp_path, start, call, content):
    """After fallocate the file's own end (seek to the end, reads to the end) is the
    one the kernel reports, also when the range grew or shrank the file."""
    path = tmp_path / "space"
    path.write_bytes(start)

    async def main():
        async with velorunda.open(path, "rb+") as f:
            await fallocate_or_skip(f, *call)
            end = await f.seek(0, os.SEEK_END)
            await f.seek(0)
            return end, await f.read()

    end, read = run(main())
    assert os.stat(path).st_size == end == len(content)
    assert read == content


def test_fallocate_that_changes_bytes_drops_the_read_ahead(data_file):
    async def main():
        async with velorunda.open(data_file, "rb+") as f:
            first = await f.readline()  # the rest of the file is now read ahead
            await fallocate_or_skip(f, 0, len(DATA), PUNCH_HOLE | KEEP_SIZE)
            return first, await f.tell(), await f.read()

    first, pos, rest = run(main())
    assert first == DATA[: DATA.index(b"\n") + 1] and pos == len(first)
    assert rest == bytes(len(DATA) - len(first))


def test_fallocate_takes_effect_after_the_writes_issued_before_it(tmp_path):
    """A hole punched over writes issued before it is punched after them: the first
    write is held in flight, the second waits behind it in the file, and the punch
    must not overtake the second."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()
    second = lambda f: f.write_at(0, b"s" * memory.size)
    punch = lambda f: fallocate_or_skip(f, 0, 4096, PUNCH_HOLE | KEEP_SIZE)

    async def main():
        async with velorunda.open(path, "rb+") as f:
            held, _ = await behind_a_held_write(f, memory, [second, punch], b"f" * memory.size)
            return held[1]

    try:
        assert run(main()), "the punch did not wait for the writes issued before it"
    finally:
        memory.close()
    assert path.read_bytes() == bytes(8192)


def test_a_write_issued_after_a_fallocate_lands_after_it(tmp_path):
    """A write issued after a hole punched over its bytes lands after the punch, also
    when the punch waits for an earlier write: the native file holds the later write
    behind the punch (the package waited for the earlier write itself, and the later
    one went first, then lost its bytes to the hole)."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()
    punch = lambda f: fallocate_or_skip(f, 0, 4096, PUNCH_HOLE | KEEP_SIZE)
    later = lambda f: f.write_at(0, b"s" * 4096)

    async def main():
        async with velorunda.open(path, "rb+") as f:
            held, _ = await behind_a_held_write(f, memory, [punch, later], b"f" * memory.size)
            return held

    try:
        assert run(main()) == [True, True]
    finally:
        memory.close()
    assert path.read_bytes() == b"s" * 4096 + bytes(4096)


def test_a_fallocate_waits_for_the_reads_issued_before_it(tmp_path):
    """A hole punched over bytes a read issued before it still has in flight is
    punched once that read has ended: the read returns the bytes as they were."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "held-read"
    path.write_bytes(DATA[:8192])
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "rb+") as f:
            # Into memory that faults until released: the read stays in flight.
            read = asyncio.ensure_future(f.native.readinto(memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            punch = asyncio.ensure_future(fallocate_or_skip(f, 0, 8192, PUNCH_HOLE | KEEP_SIZE))
            for _ in range(50):
                await asyncio.sleep(0)
            held = not punch.done()
            memory.release()
            count = await read
            await punch
            return held, bytes(memory.view[:count])

    try:
        held, got = run(main())
        assert held, "the punch did not wait for the read issued before it"
        assert got == DATA[: len(got)] and len(got) == min(8192, memory.size)
    finally:
        memory.close()
    assert path.read_bytes() == bytes(8192)


@pytest.mark.parametrize(
    "change",
    [
        lambda f: f.fallocate(0, len(DATA) + 8192),
        lambda f: f.fallocate(0, 4096, COLLAPSE_RANGE),
        lambda f: f.native.truncate(100),
        lambda f: f.native.truncate(len(DATA) + 100),
    ],
    ids=["fallocate-extend", "fallocate-collapse", "truncate-shorter", "truncate-longer"],
)
def test_a_size_change_that_fails_leaves_the_size_as_it_was(data_file, change):
    """A fallocate or truncate refused by the kernel (a file open for reading only)
    leaves the end where it was: seek(0, SEEK_END) and reads to the end follow the
    file, not the size the failed call would have set."""

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            with pytest.raises(OSError):
                await change(f)
            return await f.seek(0, os.SEEK_END), await f.read_at(0)

    end, got = run(main())
    assert end == len(DATA)
    assert got == DATA


async def behind_a_held_write(f, memory, calls, fill):
    """Write memory's bytes at 0 (they fault until released, so the write stays in
    flight), issue each call(f), let the loop run; return, for each call, whether it
    was still waiting, and its result once the write has been let go with fill."""
    write = asyncio.ensure_future(f.write_at(0, memory.view))
    await asyncio.to_thread(memory.wait_for_fault)
    later = [asyncio.ensure_future(call(f)) for call in calls]
    for _ in range(50):
        await asyncio.sleep(0)
    held = [not task.done() for task in later]
    memory.release(fill)
    await write
    return held, [await task for task in later]


@pytest.mark.parametrize(
    ("call", "content"),
    [
        (lambda f: f.truncate(1000), b"f" * 1000),
        (lambda f: f.flush(), b"f" * 4096 + bytes(4096)),
    ],
    ids=["truncate", "flush"],
)
def test_truncate_and_flush_come_after_the_writes_issued_before_them(tmp_path, call, content):
    """A truncate issued after a write still in flight takes effect after it (the
    file ends cut, as with the built-in file), and a flush makes it durable: neither
    goes ahead of it."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "rb+") as f:
            held, _ = await behind_a_held_write(f, memory, [call], b"f" * memory.size)
            return held == [True]

    try:
        assert run(main()), "it did not wait for the write"
    finally:
        memory.close()
    assert path.read_bytes() == content


def test_writes_issued_after_a_truncate_wait_for_it(tmp_path):
    """A truncate waiting for an earlier write holds the writes issued after it over
    the bytes it changes (from the new size on), also those the earlier write does
    not cover: none lands before it and is cut off."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()
    later = lambda f: f.write_at(5000, b"x")  # past the held write's bytes

    async def main():
        async with velorunda.open(path, "rb+") as f:
            held, results = await behind_a_held_write(
                f, memory, [lambda f: f.truncate(1000), later], b"f" * memory.size
            )
            return held, results

    try:
        held, results = run(main())
    finally:
        memory.close()
    assert held == [True, True] and results == [1000, 1]
    assert path.read_bytes() == b"f" * 1000 + bytes(4000) + b"x"


def test_a_read_to_the_end_behind_a_truncate_not_yet_run_stops_at_its_size(tmp_path):
    """A truncate waiting for an earlier write sets the size at once: a read to the end
    and a seek to the end issued after it go by that size, not by the kernel's (still
    the old one until the truncate runs)."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()
    calls = [lambda f: f.truncate(100), lambda f: f.read(), lambda f: f.seek(0, 2)]

    async def main():
        async with velorunda.open(path, "rb+") as f:
            await f.seek(50)
            return await behind_a_held_write(f, memory, calls, b"f" * memory.size)

    try:
        held, results = run(main())
    finally:
        memory.close()
    assert held[0], "the truncate did not wait for the write"
    assert results == [100, b"f" * 50, 100]
    assert path.read_bytes() == b"f" * 100


def test_an_append_after_a_truncate_lands_after_it(tmp_path):
    """In append mode a truncate follows the appends issued before it, and the
    appends issued after it go to the end it leaves."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "log"
    path.write_bytes(b"a" * 8192)
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "a+b") as f:
            first = asyncio.ensure_future(f.write(memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            cut = asyncio.ensure_future(f.truncate(100))
            after = asyncio.ensure_future(f.write(b"z"))
            for _ in range(50):
                await asyncio.sleep(0)
            held = [not cut.done(), not after.done()]
            memory.release(b"f" * memory.size)
            return held, await asyncio.gather(first, cut, after)

    try:
        held, results = run(main())
    finally:
        memory.close()
    assert held == [True, True] and results == [memory.size, 100, 1]
    assert path.read_bytes() == b"a" * 100 + b"z"


@pytest.mark.parametrize("call", ["flush", "close"])
def test_flush_and_close_wait_for_an_append_in_flight(tmp_path, call):
    """An append still in flight (where it lands is known only when it runs) is
    waited for, as any write is, by a flush issued after it, and by close with the
    event loop running (the native close would hold the loop while it waits)."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "log"
    path.write_bytes(b"o" * 10)
    memory = BlockingMemory()

    async def main():
        f = await velorunda.open(path, "ab")
        try:
            append = asyncio.ensure_future(f.write(memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            after = asyncio.ensure_future(getattr(f, call)())
            for _ in range(50):
                await asyncio.sleep(0)
            held = not after.done()
            memory.release(b"w")
            await append
            await after
            return held
        finally:
            await f.close()

    try:
        assert run(main()), f"{call} did not wait for the append"
    finally:
        memory.close()
    assert path.read_bytes() == b"o" * 10 + b"w" + bytes(memory.size - 1)


READS_AFTER_A_WRITE = {
    "read": lambda f: f.read(8),
    "read_at": lambda f: f.read_at(4, 4),
    "readline": lambda f: f.readline(),
    "readinto": lambda f: _readinto(f, 8),
    "read_many": lambda f: f.read_many(iter([(0, 2), (4096, 2)])),
    "readinto_many": lambda f: f.readinto_many([(6, bytearray(2))]),
}


async def _readinto(f, n):
    buffer = bytearray(n)
    return buffer[: await f.readinto(buffer)]


@pytest.mark.parametrize("call", list(READS_AFTER_A_WRITE))
def test_a_read_sees_the_writes_issued_before_it(tmp_path, call):
    """A read over a write still in flight waits for it and gets what it wrote, as
    with the built-in file; a read elsewhere does not wait."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(4096) + b"\n" * 4096)
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "rb+") as f:
            elsewhere = lambda f: f.read_at(4096, 4)
            fill = b"w" * (memory.size - 1) + b"\n"
            return await behind_a_held_write(
                f, memory, [elsewhere, READS_AFTER_A_WRITE[call]], fill
            )

    try:
        held, (elsewhere, got) = run(main())
    finally:
        memory.close()
    assert held == [False, True] and elsewhere == b"\n" * 4
    expected = {
        "read": b"w" * 8,
        "read_at": b"w" * 4,
        "readline": b"w" * 4095 + b"\n",
        "readinto": b"w" * 8,
        "read_many": [b"ww", b"\n\n"],
        "readinto_many": [2],
    }[call]
    assert got == expected


LINES = b"a\nbbbb\n" + bytes(range(256)) * 300  # past one read-ahead chunk


async def _read_line_first(f):
    return await f.readline()


# (calls awaited first, calls issued at once, their results, the file's bytes after).
AT_ONCE = {
    "readline, read": (
        [],
        [lambda f: f.readline(), lambda f: f.read(4), lambda f: f.tell()],
        [b"a\n", b"bbbb", 6],
        LINES,
    ),
    "readline, write": (
        [],
        [lambda f: f.readline(), lambda f: f.write(b"X"), lambda f: f.tell()],
        [b"a\n", 1, 3],
        b"a\nXbbb\n" + LINES[7:],
    ),
    "readline, seek, read": (
        [],
        [lambda f: f.readline(), lambda f: f.seek(-2, 1), lambda f: f.read(2)],
        [b"a\n", 0, b"a\n"],
        LINES,
    ),
    "read from the read-ahead on, read": (
        [_read_line_first],
        [lambda f: f.read(70_000), lambda f: f.read(2), lambda f: f.tell()],
        [LINES[2:70_002], LINES[70_002:70_004], 70_004],
        LINES,
    ),
    "readinto from the read-ahead on, readline": (
        [_read_line_first],
        [lambda f: _readinto(f, 70_000), lambda f: f.readline()],
        [LINES[2:70_002], LINES[70_002 : LINES.index(b"\n", 70_002) + 1]],
        LINES,
    ),
    "readline, write, read_at": (
        [],
        [lambda f: f.readline(), lambda f: f.write(b"Y"), lambda f: f.read_at(0, 4)],
        [b"a\n", 1, b"a\nYb"],
        b"a\nYbbb\n" + LINES[7:],
    ),
}


@pytest.mark.parametrize("case", list(AT_ONCE))
def test_calls_issued_at_once_take_their_places_in_the_order_issued(tmp_path, case):
    """Calls started together (each in a task, then all awaited) give what they give
    one after the other, also when one of them reads ahead (readline) or starts in
    the read-ahead: the calls after it wait until it has taken its place."""
    before, calls, results, content = AT_ONCE[case]
    path = tmp_path / "lines"
    path.write_bytes(LINES)

    async def main():
        async with velorunda.open(path, "rb+") as f:
            for call in before:
                await call(f)
            return await asyncio.gather(*[asyncio.ensure_future(call(f)) for call in calls])

    assert run(main()) == results
    assert path.read_bytes() == content


def test_a_read_behind_a_write_in_flight_takes_its_place_when_issued(tmp_path):
    """A read over a write still in flight waits for it in the file, not before it
    takes its bytes: tell and a seek issued after it find the position past it."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(bytes(8192))
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "rb+") as f:
            calls = [
                lambda f: f.read(4),
                lambda f: f.tell(),
                lambda f: f.seek(2, 1),
                lambda f: f.read(2),
            ]
            return await behind_a_held_write(f, memory, calls, b"w" * memory.size)

    try:
        held, results = run(main())
    finally:
        memory.close()
    assert results == [b"wwww", 4, 6, b"ww"]
    assert held[0] and held[3]


def test_a_write_waits_for_the_reads_issued_before_it_over_its_bytes(tmp_path):
    """A read still in flight gets the bytes as they were when it was issued: a write
    over them issued after it waits for it, in the file."""
    from blocking_memory import BlockingMemory

    path = tmp_path / "order"
    path.write_bytes(b"o" * 8192)
    memory = BlockingMemory()

    async def main():
        async with velorunda.open(path, "rb+") as f:
            # Into memory that faults until released: the read stays in flight.
            read = asyncio.ensure_future(f.native.readinto(memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            over = asyncio.ensure_future(f.write_at(0, b"z" * 4096))
            elsewhere = asyncio.ensure_future(f.write_at(4096, b"e" * 4))
            for _ in range(50):
                await asyncio.sleep(0)
            held = [not over.done()]
            memory.release()
            got = await read
            await over
            await elsewhere
            return held, got, bytes(memory.view)

    try:
        held, got, bytes_read = run(main())
    finally:
        memory.close()
    assert got == 4096 and bytes_read == b"o" * 4096
    assert held[0], "the write did not wait for the read"
    assert path.read_bytes() == b"z" * 4096 + b"eeee" + b"o" * 4092


def test_a_read_of_the_gap_before_a_write_past_the_end_sees_its_zeros(tmp_path):
    """A write past the end fills the gap before it with zeros: reads of the gap
    issued after it get them, as with the built-in file, never an early end of the
    file.  (Issued together, the read used to run first now and then: each round
    gave it another chance.)"""
    path = tmp_path / "gap"

    async def main():
        got = []
        for _ in range(30):
            path.write_bytes(b"o" * 100)
            async with velorunda.open(path, "rb+") as f:
                calls = [f.write_at(104, b"w"), f.read_at(96, 8), f.read_many([(98, 4)])]
                got.append(await asyncio.gather(*[asyncio.ensure_future(c) for c in calls]))
        return got

    for round in run(main()):
        assert round == [1, b"oooo" + bytes(4), [b"oo" + bytes(2)]]


def test_advise_and_fallocate_errors(data_file):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            assert await f.advise(0, 0, os.POSIX_FADV_SEQUENTIAL) is None
            with pytest.raises(OSError) as bad_advice:
                await f.advise(0, 0, 12345)
            with pytest.raises(OSError) as read_only:
                await f.fallocate(0, 4096)
        with pytest.raises(ValueError, match="closed file"):
            await f.advise(0, 0, os.POSIX_FADV_NORMAL)
        with pytest.raises(ValueError, match="closed file"):
            await f.fallocate(0, 4096)
        return bad_advice.value.errno, read_only.value.errno

    assert run(main()) == (errno.EINVAL, errno.EBADF)


def _refusal(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    return None


# (offset, length, advice or mode): arguments the os module refuses before any call
BAD_SPACE_ARGUMENTS = [
    (1.5, 0, 0),
    (0, "1", 0),
    (None, 0, 0),
    (2**63, 0, 0),
    (0, -(2**63) - 1, 0),
    (0, 1, 2**40),
    (0, 1, 1.0),
]


@pytest.mark.parametrize("offset, length, flag", BAD_SPACE_ARGUMENTS, ids=repr)
def test_advise_and_fallocate_refuse_what_os_refuses(data_file, offset, length, flag):
    import velorunda.os as vos

    fd = os.open(data_file, os.O_RDWR)
    try:
        expected = _refusal(lambda: os.posix_fadvise(fd, offset, length, flag))
        assert expected is not None

        async def main():
            async def refusal(awaitable_factory):
                try:
                    await awaitable_factory()
                except Exception as exc:
                    return type(exc), str(exc)
                return None

            async with velorunda.open(data_file, "rb+") as f:
                return [
                    await refusal(lambda: f.advise(offset, length, flag)),
                    await refusal(lambda: f.fallocate(offset, length, flag)),
                    await refusal(lambda: vos.fadvise(fd, offset, length, flag)),
                    await refusal(lambda: vos.fallocate(fd, offset, length, flag)),
                ]

        assert run(main()) == [expected] * 4
    finally:
        os.close(fd)
    assert data_file.read_bytes() == DATA


def test_fallocate_and_fadvise_on_a_descriptor_beyond_a_c_int():
    import velorunda.os as vos

    expected = _refusal(lambda: os.posix_fadvise(2**40, 0, 0, 0))

    async def main():
        got = []
        for call in (vos.fadvise(2**40, 0, 0, 0), vos.fallocate(2**40, 0, 1)):
            try:
                await call
            except Exception as exc:
                got.append((type(exc), str(exc)))
        return got

    assert run(main()) == [expected, expected]


def test_a_file_serves_the_next_asyncio_run_but_not_a_second_open_loop(data_file):
    async def opened():
        return await velorunda.open(data_file, "rb")

    f = run(opened())
    assert run(f.read(2)) == DATA[0:2]  # its first loop is closed: bound again
    assert run(f.read(2)) == DATA[2:4]
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        assert first.run_until_complete(f.read(2)) == DATA[4:6]
        # The file's futures are made on its loop while that loop is open.
        with pytest.raises(RuntimeError, match="attached to a different loop"):
            second.run_until_complete(f.read(2))
        assert first.run_until_complete(f.read(2)) == DATA[8:10]  # the refused read moved it
    finally:
        first.close()
    try:
        assert second.run_until_complete(f.read(2)) == DATA[10:12]
        second.run_until_complete(f.close())
    finally:
        second.close()


async def _open_for(kind, path, mode):
    if kind == "native":
        return _velorunda.AsyncFile(str(path), mode)
    return await velorunda.open(path, mode if kind == "binary" else mode.replace("b", ""))


def _data(kind, text):
    return text if kind == "text" else text.encode()


@pytest.mark.parametrize("kind", ["binary", "text", "native"])
def test_the_end_another_writer_moved_is_the_files(tmp_path, kind):
    """Another process appending to the file (a shared log) moves its end: an append
    lands after what it wrote and the position follows it, and a seek to the end
    finds the file's end, as the built-in file's lseek does."""
    path = tmp_path / "shared.log"
    path.write_bytes(b"")

    def other_writer_appends(n):
        with open(path, "ab") as other:
            other.write(b"o" * n)

    async def main():
        log = await _open_for(kind, path, "ab")
        follower = await _open_for(kind, path, "rb")
        try:
            await log.write(_data(kind, "first"))
            if kind == "text":
                await log.flush()
            other_writer_appends(1000)
            await log.write(_data(kind, "second"))
            if kind == "text":
                await log.flush()
            after_append = await log.tell()
            other_writer_appends(500)
            end = await follower.seek(0, os.SEEK_END)
            return after_append, end
        finally:
            await log.close()
            await follower.close()

    after_append, end = run(main())
    content = path.read_bytes()
    assert content == b"first" + b"o" * 1000 + b"second" + b"o" * 500
    assert after_append == len(b"first") + 1000 + len(b"second")
    assert end == len(content)
