"""readinto_many: several (offset, buffer) pairs in one call, each buffer filled as a
positional readinto would fill it, one list of counts out; the caller's buffers are
free again when the call completes."""

from __future__ import annotations

import array
import asyncio
import errno
import os

import pytest

import _velorunda
import velorunda
from test_read_many import ClearingPair

DATA = bytes(range(256)) * 64  # 16 KiB
FILL = 0xEE  # what the buffers hold before the call


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


def filled(n):
    return bytearray([FILL]) * n


def slice_of(n):
    """A writable memoryview into the middle of a larger bytearray."""
    return memoryview(filled(n + 10))[5 : 5 + n]


def ints(n):
    """An array of 4-byte items (n bytes in all)."""
    return array.array("i", bytes([FILL]) * n)


# Each case: (offset, buffer maker, size in bytes) for every range.
CASES = {
    "none": [],
    "one": [(0, filled, 10)],
    "blocks": [
        (0, filled, 4096),
        (4096, filled, 4096),
        (8192, slice_of, 4096),
        (12288, ints, 4096),
    ],
    "short at the end": [(16000, filled, 1000), (3, filled, 5)],
    "at and past the end": [(len(DATA), filled, 10), (len(DATA) + 5000, filled, 1), (1, filled, 2)],
    "empty buffers": [(100, filled, 0), (0, slice_of, 0), (7, filled, 3)],
    "overlaps and repeats": [(7, slice_of, 3), (7, filled, 3), (0, filled, len(DATA) + 1)],
    "odd sizes": [(1, slice_of, 4095), (5, ints, 12), (16380, ints, 8)],
}


def as_bytes(buffer):
    return memoryview(buffer).cast("B").tobytes()


def model(path, case):
    """What os.pread puts in each buffer: the counts and the buffers' bytes after."""
    fd = os.open(path, os.O_RDONLY)
    try:
        counts, contents = [], []
        for offset, _, size in case:
            got = os.pread(fd, size, offset)
            counts.append(len(got))
            contents.append(got + bytes([FILL]) * (size - len(got)))
        return counts, contents
    finally:
        os.close(fd)


def resize_all(buffers):
    """Raises BufferError if anything still holds one of the buffers."""
    for buffer in buffers:
        base = buffer.obj if isinstance(buffer, memoryview) else buffer
        if isinstance(buffer, memoryview):
            buffer.release()
        base.append(0)  # bytearray and array alike
        base.pop()


@pytest.mark.parametrize("api", ["native", "package"])
@pytest.mark.parametrize("name", CASES)
def test_buffers_hold_what_pread_reads(data_file, name, api):
    case = CASES[name]
    buffers = [make(size) for _, make, size in case]

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            await f.read(3)
            target = f.native if api == "native" else f
            counts = await target.readinto_many([(o, b) for (o, _, _), b in zip(case, buffers)])
            contents = [as_bytes(b) for b in buffers]
            resize_all(buffers)  # the call let go of every buffer when it completed
            return counts, contents, await f.tell()

    counts, contents, position = asyncio.run(main())
    assert (counts, contents) == model(data_file, case)
    assert position == 3  # the position is neither used nor moved


def test_counts_match_read_many(data_file):
    ranges = [(0, 100), (16300, 200), (len(DATA) + 1, 5), (50, 0)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        buffers = [bytearray(size) for _, size in ranges]
        counts = await f.readinto_many(list(zip((o for o, _ in ranges), buffers)))
        blocks = await f.read_many(ranges)
        await f.close()
        return counts, [bytes(b[:n]) for b, n in zip(buffers, counts)], blocks

    counts, got, blocks = asyncio.run(main())
    assert counts == [len(b) for b in blocks]
    assert got == blocks


NOT_WRITABLE = "requires a writable buffer"


@pytest.mark.parametrize(
    "ranges, error, message",
    [
        (5, TypeError, "must be a sequence of (offset, buffer) pairs"),
        ([5], TypeError, "range 0 must be an (offset, buffer) pair, not int"),
        ([(1,)], TypeError, "range 0 must be an (offset, buffer) pair"),
        ([(0, bytearray(2), 3)], TypeError, "range 0 must be an (offset, buffer) pair"),
        ([("1", bytearray(2))], TypeError, "range 0 must hold an integer offset"),
        ([(1.0, bytearray(2))], TypeError, "range 0 must hold an integer offset"),
        ([(2**63, bytearray(2))], OverflowError, ""),
        ([(0, b"read-only")], ValueError, "range 0 " + NOT_WRITABLE),
        ([(0, "text")], ValueError, "range 0 " + NOT_WRITABLE),
        ([(0, None)], ValueError, "range 0 " + NOT_WRITABLE),
        ([(0, memoryview(bytearray(8))[::2])], ValueError, "range 0 " + NOT_WRITABLE),
        ([(0, memoryview(bytearray(8)).toreadonly())], ValueError, "range 0 " + NOT_WRITABLE),
    ],
    ids=repr,
)
def test_bad_ranges_raise_at_the_call(data_file, ranges, error, message):
    """Raised by the call itself, before anything is read: the good buffers before
    the bad one are untouched and free again."""
    good = [filled(16), filled(16)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        bad = ranges if isinstance(ranges, int) else [(0, good[0]), (100, good[1]), *ranges]
        with pytest.raises(error) as info:
            f.readinto_many(bad)
        await f.close()
        return str(info.value)

    text = asyncio.run(main())
    assert message.replace("range 0", "range 2") in text
    if not isinstance(ranges, int):
        assert "readinto_many()" in text or error is OverflowError
    assert good == [filled(16), filled(16)]
    resize_all(good)


def test_the_unwritable_buffer_is_refused_as_readinto_refuses_it(data_file):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        with pytest.raises(ValueError) as single:
            await f.readinto(b"xx")
        with pytest.raises(ValueError) as many:
            f.readinto_many([(0, b"xx")])
        await f.close()
        return str(single.value), str(many.value)

    single, many = asyncio.run(main())
    assert single == "readinto() requires a writable buffer"
    assert many == "readinto_many() range 0 requires a writable buffer"


def test_negative_offsets_and_closed_files_fail_like_read_many(data_file):
    buffers = [filled(5), filled(5)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        outcomes = []
        calls = (
            lambda: f.read_many([(0, 5), (-1, 5)]),
            lambda: f.readinto_many([(0, buffers[0]), (-1, buffers[1])]),
        )
        for call in calls:
            with pytest.raises(ValueError) as info:
                await call()
            outcomes.append(str(info.value))
        await f.close()
        for call in calls:
            with pytest.raises(ValueError) as info:
                await call()
            outcomes.append(str(info.value))
        return outcomes

    a, b, c, d = asyncio.run(main())
    assert a == b == "negative offset not allowed"
    assert c == d == "I/O operation on closed file."
    assert buffers == [filled(5), filled(5)]  # nothing read, nothing held
    resize_all(buffers)


def test_ranges_changed_while_read_are_read_as_passed(data_file):
    buffers = [bytearray(10), bytearray(5)]
    ranges = []
    ranges += [ClearingPair((0, buffers[0]), ranges), (100, buffers[1])]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        counts = await f.readinto_many(ranges)
        await f.close()
        return counts

    assert asyncio.run(main()) == [10, 5]
    assert buffers == [DATA[0:10], DATA[100:105]]
    assert ranges == []  # __len__ ran


@pytest.mark.parametrize("api", ["native", "package"])
def test_a_failing_range_fails_the_call_as_readinto_fails(tmp_path, api):
    """A directory: every read fails, as readinto's does."""
    buffers = [filled(10), filled(10)]

    async def main():
        native = _velorunda.AsyncFile(str(tmp_path), "r")
        with pytest.raises(OSError) as single:
            await native.readinto(bytearray(10))
        target = (
            native
            if api == "native"
            else velorunda.AsyncBinaryFile(native, str(tmp_path), "rb", True, False)
        )
        with pytest.raises(OSError) as many:
            await target.readinto_many([(0, buffers[0]), (5, buffers[1])])
        resize_all(buffers)
        await native.close()
        return single.value, many.value

    single, many = asyncio.run(main())
    assert type(many) is type(single) and many.args == single.args
    assert many.errno == errno.EISDIR


def test_the_package_refuses_when_not_readable_or_given_bad_buffers(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        async with velorunda.open(path, "wb") as f:
            with pytest.raises(OSError):
                await f.readinto_many([(0, bytearray(1))])
        async with velorunda.open(path, "rb") as f:
            good = filled(4)
            for bad, message in [
                (5, "must be a sequence of (offset, buffer) pairs"),
                ([(0, good), 5], "range 1 must be an (offset, buffer) pair"),
                ([(0, good), ("0", good)], "range 1 must hold an integer offset"),
                (
                    [(0, good), (0, b"ro")],
                    "range 1 must hold a read-write bytes-like object, not bytes",
                ),
            ]:
                with pytest.raises(
                    TypeError, match=message.replace("(", r"\(").replace(")", r"\)")
                ):
                    await f.readinto_many(bad)
                assert good == filled(4)
                resize_all([good])
        with pytest.raises(ValueError, match="closed"):
            await f.readinto_many([(0, bytearray(1))])

    asyncio.run(main())


def test_closing_waits_for_ranges_in_flight(data_file):
    buffers = [bytearray(256) for _ in range(64)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        pending = f.readinto_many([(i * 256, b) for i, b in enumerate(buffers)])
        await f.close()
        return await pending

    assert asyncio.run(main()) == [256] * 64
    assert b"".join(buffers) == DATA


def test_more_ranges_than_ring_entries(data_file):
    ranges = [((i * 97) % len(DATA), bytearray(300)) for i in range(200)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        counts = await f.readinto_many(ranges)
        await f.close()
        return counts

    velorunda.configure({"io_uring_queue_depth": 8})
    try:
        counts = asyncio.run(main())
    finally:
        velorunda.reset_config()
    assert counts == [min(300, len(DATA) - o) for o, _ in ranges]
    assert [bytes(b[:n]) for (_, b), n in zip(ranges, counts)] == [
        DATA[o : o + 300] for o, _ in ranges
    ]


# -- real faults (faultfs) ------------------------------------------------------------

SIZE = 1 << 20
BIG = bytes(range(256)) * (SIZE // 256)
BAD = 512 * 1024 + 100  # fails with EIO
STALL = 64 * 1024  # waits until released


async def ticks_until(condition, limit=100_000):
    for _ in range(limit):
        if condition():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition never met")


def is_free(buffer):
    try:
        buffer.append(0)
    except BufferError:
        return False
    buffer.pop()
    return True


def test_a_failing_range_fails_the_call_once_every_range_has_ended(faultfs):
    """The range over a bad byte fails; the call fails with read_at's error for it only
    once the stalled range has ended too, so every buffer is the caller's again when
    the failure arrives."""
    path = faultfs.create("bad", BIG, eio=[BAD], stall=[STALL])
    buffers = [bytearray(100), bytearray(4096), bytearray(4096)]

    async def main():
        async with velorunda.open(path, "rb") as f:
            with pytest.raises(OSError) as single:
                await f.read_at(BAD - 10, 100)
            call = f.native.readinto_many(
                [(BAD - 10, buffers[0]), (STALL, buffers[1]), (0, buffers[2])]
            )
            await asyncio.to_thread(faultfs.wait_stalled, 1)
            # The failing range has ended once its buffer is free.
            await ticks_until(lambda: is_free(buffers[0]))
            assert not call.done(), "the call failed while a range still held its buffer"
            assert not is_free(buffers[1])
            faultfs.release()
            with pytest.raises(OSError) as many:
                await call
            assert all(is_free(b) for b in buffers)
            good = await f.native.readinto_many([(0, buffers[2]), (8192, buffers[1])])
        return single.value, many.value, good

    try:
        single, many, good = asyncio.run(main())
    finally:
        faultfs.release()
    assert many.errno == errno.EIO
    assert (type(many), many.args) == (type(single), single.args)
    assert good == [4096, 4096]
    assert buffers[2] == BIG[:4096] and buffers[1] == BIG[8192 : 8192 + 4096]


def test_a_cancelled_call_never_writes_into_the_buffers(faultfs):
    """The package reads into memory of its own: the stalled range's bytes arrive after
    the cancellation and the caller's reuse of its buffers, and stay out of them."""
    path = faultfs.create("stall", BIG, stall=[STALL])
    buffers = [filled(4096), filled(4096)]

    async def main():
        async with velorunda.open(path, "rb") as f:
            task = asyncio.ensure_future(f.readinto_many([(0, buffers[0]), (STALL, buffers[1])]))
            await asyncio.to_thread(faultfs.wait_stalled, 1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            for b in buffers:  # the caller's again, at once
                b[:] = b"x" * 4096
                assert is_free(b)
            faultfs.release()
            assert await f.read_at(STALL, 4096) == BIG[STALL : STALL + 4096]
        # close waited for the cancelled ranges

    try:
        asyncio.run(main())
    finally:
        faultfs.release()
    assert buffers == [b"x" * 4096, b"x" * 4096]
