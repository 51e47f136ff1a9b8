"""Reading, writing, positioning, flushing and truncating through AsyncFile."""

import asyncio
import errno
import os
import random

import pytest

import _velorunda as vr
import velorunda
from blocking_memory import BlockingMemory
from loops import LOOP_KINDS, run_on

BACKEND = vr.get_backend_info()["backend"]


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "start, size, expected, end",
    [
        (3, -1, b"3456789", 10),
        (0, 100, b"0123456789", 10),
        (8, 10, b"89", 10),
        (0, 0, b"", 0),
        (10, -1, b"", 10),
        (10, 10, b"", 10),
        (15, 1, b"", 15),
    ],
)
def test_read_from_position(ten, start, size, expected, end):
    async def main():
        f = vr.AsyncFile(ten)
        await f.seek(start)
        fut = f.read(size)
        if not expected:
            assert fut.done()  # empty results complete before they are returned
        assert await fut == expected
        assert await f.tell() == end
        await f.close()

    run(main())


def test_unawaited_reads_reserve_their_ranges(ten):
    async def main():
        f = vr.AsyncFile(ten)
        first, second = f.read(4), f.read(4)
        assert await f.tell() == 8  # reserved before either completes
        assert await asyncio.gather(second, first) == [b"4567", b"0123"]
        await f.close()

    run(main())


@pytest.mark.parametrize(
    "offset, size, expected",
    [(0, -1, b"0123456789"), (4, 3, b"456"), (9, 5, b"9"), (10, 1, b""), (50, -1, b"")],
)
def test_read_at_leaves_position(ten, offset, size, expected):
    async def main():
        f = vr.AsyncFile(ten)
        await f.seek(2)
        assert await f.read_at(offset, size) == expected
        assert await f.tell() == 2
        await f.close()

    run(main())


PAGE = 4096


@pytest.mark.parametrize(
    "cached",
    [
        pytest.param(lambda n: range(n // 2), id="first-half"),
        pytest.param(lambda n: range(n // 2, n), id="second-half"),
        pytest.param(lambda n: range(0, n, 2), id="every-other-page"),
        pytest.param(lambda n: range(0), id="none"),
        pytest.param(lambda n: range(n), id="all"),
    ],
)
def test_reads_partly_in_the_page_cache(tmp_path, cached):
    """Reads that the page cache serves only in part get every byte right: what is
    cached may be copied at once, the rest is read from the disk."""
    pages = 64
    data = os.urandom(pages * PAGE)
    path = tmp_path / "mixed.bin"
    with open(path, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())  # clean pages: the cache may drop them
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)  # no read-ahead from the reads below
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        for page in cached(pages):
            os.pread(fd, PAGE, page * PAGE)
    finally:
        os.close(fd)

    async def main():
        f = vr.AsyncFile(str(path), "rb")
        try:
            whole = await f.read_at(0, len(data) + PAGE)  # past the end as well
            assert await f.read(PAGE + 100) == data[: PAGE + 100]
            return whole
        finally:
            f.close()

    assert run(main()) == data


def test_read_at_negative_offset_fails_in_future(ten):
    async def main():
        f = vr.AsyncFile(ten)
        fut = f.read_at(-1)
        with pytest.raises(ValueError, match="^negative offset not allowed$"):
            await fut
        await f.close()

    run(main())


def test_data_appended_by_others_is_seen_by_reads_that_reach_the_end(ten):
    async def main():
        f = vr.AsyncFile(ten)
        assert await f.read(4) == b"0123"
        with open(ten, "ab") as other:
            other.write(b"more")
        assert await f.read(2) == b"45"  # within the size known at open
        assert await f.read_at(8, 100) == b"89more"
        assert await f.read() == b"6789more"
        with open(ten, "ab") as other:
            other.write(b"!")
        buf = bytearray(8)
        assert await f.readinto(buf) == 1 and buf[:1] == b"!"
        await f.close()

    run(main())


@pytest.mark.parametrize("how", ["read", "readinto"])
def test_read_cut_short_by_another_process_moves_the_position_by_what_it_read(tmp_path, how):
    """Another process truncates the file under the position: the read comes back short
    (here empty) and the position moves only past the bytes it returned, as with a
    built-in file. When the file grows again, the next read starts where that one
    stopped (nothing skipped)."""
    path = tmp_path / "shrinking.log"
    path.write_bytes(b"a" * 100)
    regrown = bytes(range(200))

    async def read(f, n):
        if how == "read":
            return await f.read(n)
        buf = bytearray(n)
        return bytes(buf[: await f.readinto(buf)])

    async def main():
        f = vr.AsyncFile(str(path), "rb")
        builtin = open(path, "rb", buffering=0)
        try:
            assert await read(f, 40) == builtin.read(40) == b"a" * 40
            os.truncate(path, 30)  # the position is now past the end
            assert await read(f, 40) == builtin.read(40) == b""
            assert await f.tell() == builtin.tell() == 40
            path.write_bytes(regrown)  # truncated to 0 and written again
            got = await read(f, 50)
            assert got == builtin.read(50) == regrown[40:90]
            os.truncate(path, 110)  # cuts the next read in the middle
            assert await read(f, 50) == builtin.read(50) == regrown[90:110]
            assert await f.tell() == builtin.tell() == 110
        finally:
            builtin.close()
            await f.close()

    run(main())


def test_write_position_and_growth(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        f = vr.AsyncFile(str(path), "w+b")
        assert await f.write(b"hello") == 5
        assert await f.tell() == 5
        assert await f.write_at(10, b"XY") == 2
        assert await f.tell() == 5  # write_at leaves the position
        await f.seek(0)
        assert await f.read() == b"hello\0\0\0\0\0XY"  # size grew to offset + length
        empty = f.write(b"")
        assert empty.done() and await empty == 0
        assert await f.tell() == 12
        await f.close()

    run(main())


def test_write_accepts_buffer_objects(tmp_path):
    path = tmp_path / "buf.bin"

    async def main():
        f = vr.AsyncFile(str(path), "wb")
        array = bytearray(b"abc")
        fut = f.write(array)
        with pytest.raises(BufferError):
            array.extend(b"d")  # still exported by the write in flight
        assert await fut == 3
        array.extend(b"d")  # released once the write has completed
        assert await f.write(memoryview(b"xyz")[1:]) == 2
        await f.close()

    run(main())
    assert path.read_bytes() == b"abcyz"


def test_append_mode_writes_at_end(tmp_path):
    path = tmp_path / "a.bin"
    path.write_bytes(b"start")

    async def main():
        f = vr.AsyncFile(str(path), "a+b")
        await f.seek(0)
        assert await f.write(b"-end") == 4
        assert await f.tell() == 9
        await f.close()

    run(main())
    assert path.read_bytes() == b"start-end"


def test_appends_in_flight_at_once_land_in_the_order_issued(tmp_path):
    """Appends issued together land one after the other, in the order issued, as the
    built-in file's do: on the pool, workers racing for the end of the file used to
    swap them."""
    from long_data import first_difference

    path = tmp_path / "log.bin"
    chunks = [bytes([65 + i % 26]) * (4096 * (1 + i % 7)) for i in range(400)]

    async def main():
        f = vr.AsyncFile(str(path), "ab")
        counts = await asyncio.gather(*(f.write(chunk) for chunk in chunks))
        await f.close()
        return counts

    assert run(main()) == [len(chunk) for chunk in chunks]
    got, expected = path.read_bytes(), b"".join(chunks)
    assert got == expected, first_difference(got, expected)


@pytest.mark.parametrize(
    "offset, data, exc, message",
    [
        (-1, b"x", ValueError, "offset must be non-negative"),
        (-1, "text", ValueError, "offset must be non-negative"),  # offset checked before the buffer
        (0, "text", TypeError, None),
        (2**63 - 1, b"x", OverflowError, "offset + buffer size exceeds INT64_MAX"),
    ],
)
def test_write_at_checks(tmp_path, offset, data, exc, message):
    async def main():
        f = vr.AsyncFile(str(tmp_path / "c.bin"), "wb")
        with pytest.raises(exc) as info:
            f.write_at(offset, data)
        if message:
            assert str(info.value) == message
        await f.close()

    run(main())


# Each way of reading or writing at an offset, on the native file and the
# package's: (name, call on file f at offset).
OFFSET_CALLS = {
    "read_at": lambda f, offset: f.read_at(offset, 1),
    "write_at": lambda f, offset: f.write_at(offset, b"x"),
    "read_many": lambda f, offset: f.read_many([(0, 1), (offset, 1)]),
    "readinto_many": lambda f, offset: f.readinto_many([(offset, bytearray(1))]),
}


@pytest.mark.parametrize("offset", [2**63, 2**64 + 5, -(2**63) - 1, 1 << 100])
@pytest.mark.parametrize("name", list(OFFSET_CALLS))
@pytest.mark.parametrize("layer", ["native", "package"])
def test_an_offset_beyond_the_systems_fails_as_os_pread_does(tmp_path, layer, name, offset):
    """No off_t holds it: os.pread and os.pwrite raise OverflowError with their
    message, before anything moves, and so does every call at an offset."""
    path = tmp_path / "f.bin"
    path.write_bytes(b"data")
    fd = os.open(path, os.O_RDWR)
    try:
        with pytest.raises(OverflowError) as os_error:
            os.pwrite(fd, b"x", offset) if name == "write_at" else os.pread(fd, 1, offset)
    finally:
        os.close(fd)

    async def main():
        if layer == "native":
            f = vr.AsyncFile(str(path), "r+b")
            try:
                with pytest.raises(OverflowError) as info:
                    await OFFSET_CALLS[name](f, offset)
            finally:
                await f.close()
        else:
            async with velorunda.open(path, "r+b") as f:
                with pytest.raises(OverflowError) as info:
                    await OFFSET_CALLS[name](f, offset)
                assert await f.read() == b"data"  # the file is still usable
        return str(info.value)

    assert run(main()) == str(os_error.value)
    assert path.read_bytes() == b"data"


def test_write_at_limit_of_int64_passes_the_check(tmp_path):
    async def main():
        f = vr.AsyncFile(str(tmp_path / "c.bin"), "wb")
        assert await f.write_at(2**63 - 1, b"") == 0
        await f.close()

    run(main())


def test_write_of_str_raises_type_error(tmp_path):
    async def main():
        f = vr.AsyncFile(str(tmp_path / "s.bin"), "wb")
        with pytest.raises(TypeError):
            f.write("text")
        assert await f.tell() == 0
        await f.close()

    run(main())


def test_write_at_refused_on_o_append_descriptor(tmp_path):
    async def main():
        fd = os.open(tmp_path / "ap.bin", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        f = vr.AsyncFile(fd, "wb", True)
        with pytest.raises(ValueError, match="append mode"):
            f.write_at(0, b"x")
        await f.close()
        # A closed file in append mode still reports the append error first.
        g = vr.AsyncFile(str(tmp_path / "ap2.bin"), "ab")
        await g.close()
        with pytest.raises(ValueError, match="append mode"):
            g.write_at(0, b"x")

    run(main())


@pytest.mark.parametrize("make", [lambda: bytearray(8), lambda: memoryview(bytearray(8))])
def test_readinto_writable_buffers(ten, make):
    async def main():
        f = vr.AsyncFile(ten)
        target = make()
        assert await f.readinto(target) == 8
        assert bytes(target) == b"01234567"
        assert await f.readinto(target) == 2
        assert bytes(target[:2]) == b"89"
        assert await f.readinto(target) == 0
        assert await f.readinto(bytearray()) == 0
        await f.close()

    run(main())


@pytest.mark.parametrize(
    "target", [b"12345678", None, object(), "text"], ids=["read-only", "None", "object", "str"]
)
def test_readinto_rejects_what_is_not_a_writable_buffer(ten, target):
    async def main():
        f = vr.AsyncFile(ten)
        fut = f.readinto(target)  # the future fails; the call itself does not raise
        with pytest.raises(ValueError, match="^readinto\\(\\) requires a writable buffer$"):
            await fut
        await f.close()

    run(main())


@pytest.mark.parametrize(
    "start, offset, whence, expected",
    [(0, 5, 0, 5), (10, 5, 1, 15), (0, -2, 2, 8), (3, 100, 0, 100)],
)
def test_seek(ten, start, offset, whence, expected):
    async def main():
        f = vr.AsyncFile(ten)
        await f.seek(start)
        assert await f.seek(offset, whence) == expected
        assert await f.tell() == expected
        await f.close()

    run(main())


@pytest.mark.parametrize(
    "offset, whence, message",
    [
        (0, 3, "Invalid whence value"),
        (-11, 2, "negative seek position -1"),
        (-1, 0, "negative seek position -1"),
    ],
)
def test_seek_failures_keep_position(ten, offset, whence, message):
    async def main():
        f = vr.AsyncFile(ten)
        await f.seek(4)
        with pytest.raises(ValueError) as info:
            await f.seek(offset, whence)
        assert str(info.value) == message
        assert await f.tell() == 4
        await f.close()

    run(main())


@pytest.mark.parametrize("size, position, size_after", [(3, 3, 3), (20, 10, 20)])
def test_truncate(tmp_path, size, position, size_after):
    path = tmp_path / "t.bin"
    path.write_bytes(b"0123456789")

    async def main():
        f = vr.AsyncFile(str(path), "r+b")
        await f.seek(10)
        assert await f.truncate(size) is None
        assert await f.tell() == position
        await f.seek(0)
        assert len(await f.read()) == size_after
        await f.close()

    run(main())
    assert path.stat().st_size == size_after


def test_truncate_negative_size(ten):
    async def main():
        f = vr.AsyncFile(ten, "r+b")
        with pytest.raises(ValueError, match="^negative size not allowed$"):
            await f.truncate(-1)
        await f.close()

    run(main())


def test_flush_completes_with_none(tmp_path):
    async def main():
        f = vr.AsyncFile(str(tmp_path / "f.bin"), "wb")
        await f.write(b"data")
        assert await f.flush() is None
        await f.close()

    run(main())


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_flush_waits_for_the_writes_issued_before_it(tmp_path, kind):
    """A flush covers the writes issued before it, awaited or not: while one of
    them is held in flight, the fsync has not run."""
    path = tmp_path / "out.bin"
    memory = BlockingMemory()

    async def main():
        f = vr.AsyncFile(str(path), "w+b")
        held = f.write_at(0, memory.view)  # its thread waits on the source's first page
        await asyncio.to_thread(memory.wait_for_fault)
        flushed = f.flush()
        later = f.write_at(8192, b"L" * 4096)  # issued after the flush
        ticks = 0
        while not flushed.done() and ticks < 2000:
            await asyncio.sleep(0)
            ticks += 1
        synced_early = flushed.done()
        memory.release(b"H" * 4096)
        assert await asyncio.gather(held, flushed, later) == [4096, None, 4096]
        await f.close()
        return synced_early

    try:
        assert run_on(kind, main) is False, "synced while a write before it was in flight"
    finally:
        memory.close()
    assert path.read_bytes() == b"H" * 4096 + bytes(4096) + b"L" * 4096


def test_flush_on_pipe_fails():
    async def main():
        r, w = os.pipe()
        f = vr.AsyncFile(w, "wb", True)
        with pytest.raises(ValueError if BACKEND == "io_uring" else OSError) as info:
            await f.flush()
        if BACKEND == "io_uring":
            assert info.value.args == (errno.EINVAL, "I/O operation failed")
        else:
            assert (info.value.errno, info.value.strerror) == (errno.EINVAL, "fsync failed")
        await f.close()
        os.close(r)

    run(main())


def test_read_on_write_only_descriptor_fails_with_ebadf(tmp_path):
    path = tmp_path / "wo.bin"
    path.write_bytes(b"abc")

    async def main():
        f = vr.AsyncFile(os.open(path, os.O_WRONLY), "rb", True)
        with pytest.raises(OSError) as info:
            await f.read()
        assert info.value.args == (errno.EBADF, "I/O operation failed")
        await f.close()

    run(main())


def test_operations_without_running_loop(ten):
    f = vr.AsyncFile(ten)
    for call in (
        f.read,
        f.tell,
        f.flush,
        lambda: f.seek(0),
        lambda: f.truncate(0),
        lambda: f.read_at(0),
        lambda: f.write(b"x"),
        lambda: f.readinto(bytearray(1)),
    ):
        with pytest.raises(ValueError, match="^No running event loop$"):
            call()
    assert f.close() is None  # never bound: closes without a loop
    assert f.fileno() == -1


def test_file_keeps_its_first_loop(ten):
    f = vr.AsyncFile(ten)
    first = asyncio.new_event_loop()
    try:

        async def read_two():
            return await f.read(2)

        assert first.run_until_complete(read_two()) == b"01"

        async def from_second_loop():
            return f.read(2)

        fut = asyncio.run(from_second_loop())  # the first loop is still open
        assert fut.get_loop() is first
        assert first.run_until_complete(fut) == b"23"
    finally:
        f._close_impl()
        first.close()


def test_randomized_interleaving_matches_model(tmp_path):
    """Many interleaved writes and reads at offsets, checked against an in-memory model."""
    path = tmp_path / "model.bin"
    size = 1 << 16
    initial = os.urandom(size)
    path.write_bytes(initial)
    rng = random.Random(1234)

    async def main():
        model = bytearray(initial)
        f = vr.AsyncFile(str(path), "r+b")
        for _round in range(40):
            # A batch of non-overlapping writes in flight together, then reads.
            starts = sorted(rng.sample(range(0, size - 512, 512), 8))
            writes = []
            for start in starts:
                chunk = os.urandom(rng.randint(1, 512))
                model[start : start + len(chunk)] = chunk
                writes.append(f.write_at(start, chunk))
            await asyncio.gather(*writes)
            reads = [
                (o, n, f.read_at(o, n))
                for o, n in ((rng.randrange(size), rng.randint(1, 4096)) for _ in range(16))
            ]
            for offset, n, fut in reads:
                assert await fut == bytes(model[offset : offset + n])
        await f.close()
        return model

    model = run(main())
    assert path.read_bytes() == bytes(model)
