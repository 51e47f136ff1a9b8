"""Operations through the ring: the pending queue under a small queue depth,
kernel polling, kernel errors, flush, opening, short transfers continued,
and reads larger than one transfer.

Each test holds for both backends unless it says otherwise; io_uring-only
behaviour branches on get_backend_info()["backend"].
"""

import asyncio
import ctypes
import errno
import fcntl
import os
import select
import termios

import pytest

import _velorunda as vr

IO_FAILED = "I/O operation failed"
NO_LOOP = "No running event loop"


@pytest.fixture(autouse=True)
def fresh_state():
    vr.reset_config()
    vr.cleanup()  # every test binds to a new ring made with its own settings
    yield
    vr.cleanup()
    vr.reset_config()


def sqpoll_allowed():
    """Whether this process may set up a ring with a kernel polling thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(120)  # struct io_uring_params
    ctypes.c_uint32.from_buffer(params, 8).value = 1 << 1  # flags = IORING_SETUP_SQPOLL
    fd = libc.syscall(ctypes.c_long(425), ctypes.c_ulong(8), params)
    if fd >= 0:
        os.close(fd)
        return True
    return False


def records_file(tmp_path, count, size=16):
    """A file of `count` distinct records of `size` bytes."""
    blob = b"".join(f"{i:0{size - 1}d}\n".encode() for i in range(count))
    path = tmp_path / "records.bin"
    path.write_bytes(blob)
    return str(path), blob


def small_ring_counts():
    """(entries taken by the kernel, completions reaped, completion queue size)
    of the process's one ring with 4 submission entries, from its fdinfo."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != "anon_inode:[io_uring]":
                continue
            with open(f"/proc/self/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
        except FileNotFoundError:  # closed meanwhile
            continue
        if int(fields["SqMask"], 16) == 3:
            found.append(
                (int(fields["SqHead"]), int(fields["CqHead"]), int(fields["CqMask"], 16) + 1)
            )
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("sqpoll", [False, True], ids=["plain", "sqpoll"])
def test_thousands_of_reads_with_queue_depth_4(tmp_path, uring, sqpoll):
    """Far more reads than entries, and never more in the kernel than its
    completion queue holds: a completion the queue has no room for is kept
    back by the kernel without signalling the loop, which would then wait
    for it for ever."""
    if sqpoll and uring and not sqpoll_allowed():
        pytest.skip("the kernel refuses this process a polling thread")
    count, size = 3000, 16
    path, blob = records_file(tmp_path, count, size)
    vr.configure({"io_uring_queue_depth": 4, "io_uring_sqpoll": sqpoll})

    async def main():
        files = [vr.AsyncFile(path, "rb") for _ in range(3)]
        # All submitted before any is awaited: far more than 4 entries.
        futures = [files[i % 3].read_at(i * size, size) for i in range(count)]
        if uring:
            # Nothing has been reaped yet (the loop has not turned).
            taken, reaped, room = small_ring_counts()
            assert taken - reaped <= room, (taken, reaped, room)
        results = await asyncio.gather(*futures)
        targets = [bytearray(size) for _ in range(200)]
        counts = await asyncio.gather(
            *(files[0].readinto(t) for t in targets)  # through the position, in order
        )
        for f in files:
            await f.close()
        return results, counts, targets

    results, counts, targets = asyncio.run(main())
    assert results == [blob[i * size : (i + 1) * size] for i in range(count)]
    assert counts == [size] * 200
    assert b"".join(targets) == blob[: 200 * size]


def test_sqpoll_setting_follows_the_kernel(tmp_path, uring):
    path, blob = records_file(tmp_path, 64)
    vr.configure({"io_uring_sqpoll": True})
    works = not uring or sqpoll_allowed()

    async def main():
        f = vr.AsyncFile(path, "r+b")
        outcomes = []
        for op in (
            lambda: f.read_at(16, 16),
            lambda: f.write_at(0, b"Z"),
            lambda: f.flush(),
            f.tell,
        ):
            try:
                outcomes.append(("ok", await op()))
            except ValueError as exc:
                outcomes.append(("ValueError", str(exc)))
        f._close_impl()
        return outcomes

    outcomes = asyncio.run(main())
    if works:
        assert outcomes == [("ok", blob[16:32]), ("ok", 1), ("ok", None), ("ok", 0)]
    else:
        assert outcomes == [("ValueError", NO_LOOP)] * 4


def test_read_on_write_only_descriptor_fails_with_ebadf(tmp_path):
    path = tmp_path / "wo.bin"
    path.write_bytes(b"0123456789")
    fd = os.open(path, os.O_WRONLY)

    async def main():
        f = vr.AsyncFile(fd, "rb", True)
        with pytest.raises(OSError) as info:
            await f.read_at(0, 4)
        await f.close()
        return info.value

    error = asyncio.run(main())
    assert type(error) is OSError
    assert error.errno == errno.EBADF
    assert error.strerror == IO_FAILED


def test_flush_on_a_pipe(uring):
    r, w = os.pipe()

    async def main():
        f = vr.AsyncFile(w, "wb", False)
        try:
            await f.flush()
        except (OSError, ValueError) as exc:
            return exc
        finally:
            await f.close()

    try:
        error = asyncio.run(main())
    finally:
        os.close(r)
        os.close(w)
    assert isinstance(error, (OSError, ValueError)) and error.args[0] == errno.EINVAL
    if uring:  # fsync through the ring, reported like any kernel failure
        assert type(error) is ValueError and error.args == (errno.EINVAL, IO_FAILED)
    else:
        assert type(error) is OSError and error.args == (errno.EINVAL, "fsync failed")


def test_flush_completes_and_flush_on_closed_file(tmp_path, uring):
    path = str(tmp_path / "flush.bin")

    async def main():
        f = vr.AsyncFile(path, "wb")
        await f.write(b"data")
        future = f.flush()
        result = await future
        await f.close()
        with pytest.raises(OSError) as info:
            await f.flush()
        return result, info.value

    result, error = asyncio.run(main())
    assert result is None
    assert type(error) is OSError and error.args == ("flush on closed file",)
    with open(path, "rb") as check:
        assert check.read() == b"data"


@pytest.mark.parametrize("mode", ["r", "rb", "r+"])
def test_missing_file_open_error(tmp_path, mode):
    missing = str(tmp_path / "nope" / "missing.bin")
    with pytest.raises(FileNotFoundError) as info:
        vr.AsyncFile(missing, mode)
    assert info.value.errno == errno.ENOENT
    assert info.value.strerror == "Failed to open file"
    assert info.value.filename == missing


@pytest.mark.parametrize(
    "mode, flags",
    [
        ("rb", os.O_RDONLY),
        ("wb", os.O_WRONLY),
        ("r+b", os.O_RDWR),
        ("ab", os.O_WRONLY | os.O_APPEND),
    ],
)
def test_open_through_ring_gives_the_modes_flags(tmp_path, mode, flags):
    path = tmp_path / "modes.bin"
    path.write_bytes(b"x")
    f = vr.AsyncFile(str(path), mode)
    try:
        got = fcntl.fcntl(f.fileno(), fcntl.F_GETFL)
        assert got & (os.O_ACCMODE | os.O_APPEND) == flags
    finally:
        f._close_impl()


def pipe_bytes_waiting(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_a_stream_read_goes_on_until_the_end_of_the_stream():
    """A pipe gives what it has; a read to the end gathers every piece until
    the writer closes it, and read_at, which needs an offset, fails as pread does."""
    r, w = os.pipe()
    pieces = [b"abc", b"defg", b"hij"]

    async def main():
        nonlocal w
        f = vr.AsyncFile(r, "rb", True)
        with pytest.raises(OSError) as info:
            await f.read_at(0, 3)
        assert info.value.errno == errno.ESPIPE
        future = f.read()
        for piece in pieces:
            os.write(w, piece)
            # Wait until the reader has taken this piece, so the next one can
            # only reach the read through another system call.
            while pipe_bytes_waiting(r):
                select.select([], [], [], 0.001)
                await asyncio.sleep(0)
        os.close(w)
        w = -1
        result = await asyncio.wait_for(future, 60)
        await f.close()
        return result

    try:
        assert asyncio.run(main()) == b"".join(pieces)
    finally:
        if w != -1:
            os.close(w)


def mem_available():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def test_read_larger_than_4_gib(tmp_path):
    """A read whose count does not fit 32 bits (sparse file: no disk used)."""
    size = (1 << 32) + 3 * 4096
    if mem_available() < size * 2.5:
        pytest.skip("not enough memory for a 4 GiB result")
    path = tmp_path / "sparse.bin"
    marks = {0: b"A", (1 << 31) - 1: b"B", 0x7FFFF000: b"C", 1 << 32: b"D", size - 1: b"E"}
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, mark in marks.items():
            f.seek(offset)
            f.write(mark)

    def check(data):
        assert len(data) == size
        for offset, mark in marks.items():
            assert data[offset : offset + 1] == mark
        # Everything between the marks is zero (compared block by block).
        block = 1 << 26
        zeros = bytes(block)
        edges = sorted(marks) + [size]
        for start, end in zip(edges, edges[1:]):
            for at in range(start + 1, end, block):
                stop = min(at + block, end)
                assert data[at:stop] == zeros[: stop - at], f"bytes {at}..{stop}"

    async def main():
        # The 4 GiB result never leaves this coroutine: asyncio would build
        # the repr of a task's result when it is inspected.
        f = vr.AsyncFile(str(path), "rb")
        data = await f.read_at(0, -1)
        await f.close()
        try:
            check(data)
        finally:
            del data

    asyncio.run(main())
