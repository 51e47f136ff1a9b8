"""read_many: several (offset, size) ranges in one call, each read as read_at
reads it, one list of bytes out; the first failing range fails the call."""

from __future__ import annotations

import asyncio
import errno
import os
import random

import pytest

import _velorunda
import velorunda

DATA = bytes(range(256)) * 64  # 16 KiB


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


RANGES = [
    [],
    [(0, 10)],
    [(0, 4096), (4096, 4096), (8192, 4096), (12288, 4096)],
    [(100, 0), (0, 1)],  # an empty range
    [(16000, 1000)],  # short: only 384 bytes left
    [(len(DATA), 10), (len(DATA) + 5000, 1)],  # at and past the end
    [(5, -1)],  # a negative size reads to the end, as read_at does
    [(7, 3), (7, 3), (0, len(DATA) + 1)],  # overlaps and repeats
]


@pytest.mark.parametrize("ranges", RANGES, ids=repr)
def test_each_range_reads_what_read_at_reads(data_file, ranges):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        many = await f.read_many(ranges)
        single = [await f.read_at(o, s) for o, s in ranges]
        position = await f.tell()
        await f.close()
        return many, single, position

    many, single, position = asyncio.run(main())
    assert many == single
    assert many == [DATA[o:] if s < 0 else DATA[o : o + s] for o, s in ranges]
    assert position == 0  # the position is neither used nor moved


def test_sixty_four_random_blocks_on_the_binary_file(data_file):
    rng = random.Random(7)
    ranges = [(rng.randrange(0, len(DATA) // 512) * 512, 4096) for _ in range(64)]

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            await f.read(3)
            blocks = await f.read_many(ranges)
            return blocks, await f.tell()

    blocks, position = asyncio.run(main())
    assert blocks == [DATA[o : o + s] for o, s in ranges]
    assert position == 3


def test_ranges_from_many_coroutines_at_once(data_file):
    async def worker(f, seed):
        rng = random.Random(seed)
        ranges = [(rng.randrange(len(DATA)), rng.randrange(1, 5000)) for _ in range(32)]
        return ranges, await f.read_many(ranges)

    async def main():
        async with velorunda.open(data_file, "rb") as f:
            return await asyncio.gather(*(worker(f, seed) for seed in range(8)))

    for ranges, blocks in asyncio.run(main()):
        assert blocks == [DATA[o : o + s] for o, s in ranges]


def test_a_file_that_shrank_gives_short_ranges(data_file):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))  # the size is taken here
        os.truncate(data_file, 5000)
        blocks = await f.read_many([(0, 4096), (4096, 4096), (9000, 100)])
        await f.close()
        return blocks

    assert asyncio.run(main()) == [DATA[:4096], DATA[4096:5000], b""]


def test_a_failing_range_fails_the_call_as_read_at_fails(tmp_path):
    async def main():
        f = _velorunda.AsyncFile(str(tmp_path), "r")  # a directory: every read fails
        with pytest.raises(OSError) as single:
            await f.read_at(0, 10)
        with pytest.raises(OSError) as many:
            await f.read_many([(0, 10), (5, 5)])
        await f.close()
        return single.value, many.value

    single, many = asyncio.run(main())
    assert type(many) is type(single) and many.args == single.args


@pytest.mark.parametrize(
    "ranges, error",
    [
        (5, TypeError),
        ([5], TypeError),
        ([(1, 2, 3)], TypeError),
        ([(1,)], TypeError),
        ([("1", 2)], TypeError),
        ([(1.0, 2)], TypeError),
        ([(2**63, 1)], OverflowError),
    ],
    ids=repr,
)
def test_bad_ranges_raise_at_the_call(data_file, ranges, error):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        with pytest.raises(error):
            f.read_many(ranges)
        await f.close()

    asyncio.run(main())


class ClearingPair(list):
    """A pair whose length check empties the list holding it."""

    def __init__(self, pair, owner):
        super().__init__(pair)
        self.owner = owner

    def __len__(self):
        self.owner.clear()
        return super().__len__()


def test_ranges_changed_while_read_are_read_as_passed(data_file):
    """Python code run while the pairs are read (a list subclass's __len__)
    cannot change which ranges the call reads."""
    ranges = []
    ranges += [ClearingPair((0, 10), ranges), (100, 5), (4096, 3)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        blocks = await f.read_many(ranges)
        await f.close()
        return blocks

    assert asyncio.run(main()) == [DATA[0:10], DATA[100:105], DATA[4096:4099]]
    assert ranges == []  # __len__ ran


def test_negative_offsets_and_closed_files_fail_like_read_at(data_file):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        outcomes = []
        for call in (lambda: f.read_at(-1, 5), lambda: f.read_many([(0, 5), (-1, 5)])):
            with pytest.raises(ValueError) as info:
                await call()
            outcomes.append(str(info.value))
        await f.close()
        for call in (lambda: f.read_at(0, 5), lambda: f.read_many([(0, 5)])):
            with pytest.raises(ValueError) as info:
                await call()
            outcomes.append(str(info.value))
        return outcomes

    a, b, c, d = asyncio.run(main())
    assert a == b and c == d


def test_the_binary_file_refuses_when_not_readable(tmp_path):
    async def main():
        async with velorunda.open(tmp_path / "w.bin", "wb") as f:
            with pytest.raises(OSError):
                await f.read_many([(0, 1)])

    asyncio.run(main())


def test_closing_waits_for_ranges_in_flight(data_file):
    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        pending = f.read_many([(i * 256, 256) for i in range(64)])
        await f.close()
        return await pending

    assert asyncio.run(main()) == [DATA[i * 256 : (i + 1) * 256] for i in range(64)]


def test_more_ranges_than_ring_entries(data_file):
    """Ranges beyond the ring's free entries wait their turn and still arrive."""
    ranges = [((i * 97) % len(DATA), 300) for i in range(200)]

    async def main():
        f = _velorunda.AsyncFile(str(data_file))
        blocks = await f.read_many(ranges)
        await f.close()
        return blocks

    velorunda.configure({"io_uring_queue_depth": 8})
    try:
        blocks = asyncio.run(main())
    finally:
        velorunda.reset_config()
    assert blocks == [DATA[o : o + s] for o, s in ranges]


def test_one_failing_range_fails_the_whole_call(faultfs):
    """A range over a bad byte (faultfs answers EIO there) fails the call with
    read_at's error for that range; the other ranges give no partial list."""
    size = 1 << 20
    bad = 512 * 1024 + 100
    data = bytes(range(256)) * (size // 256)
    path = faultfs.create("bad", data, eio=[bad])
    ranges = [(0, 4096), (bad - 10, 100), (8192, 4096)]

    async def main():
        async with velorunda.open(path, "rb") as f:
            with pytest.raises(OSError) as single:
                await f.read_at(bad - 10, 100)
            with pytest.raises(OSError) as many:
                await f.read_many(ranges)
            # The good ranges alone still read.
            good = await f.read_many([ranges[0], ranges[2]])
        return single.value, many.value, good

    single, many, good = asyncio.run(main())
    assert many.errno == errno.EIO
    assert (type(many), many.args) == (type(single), single.args)
    assert good == [data[:4096], data[8192 : 8192 + 4096]]


def test_a_file_grown_since_it_was_opened_is_read_as_read_at_reads_it(data_file):
    """A range past the size known so far asks the kernel again, as read_at does."""

    def append(data):
        with open(data_file, "ab") as other:
            other.write(data)

    async def main():
        f = _velorunda.AsyncFile(str(data_file))  # the size is taken here
        append(b"appended")
        blocks = await f.read_many([(len(DATA) - 2, 100), (len(DATA) + 3, 5)])
        append(b"more")
        buffers = [bytearray(100), bytearray(3)]
        counts = await f.readinto_many([(len(DATA) + 6, buffers[0]), (len(DATA) + 9, buffers[1])])
        single = await f.read_at(len(DATA), 100)
        await f.close()
        return blocks, counts, buffers, single

    blocks, counts, buffers, single = asyncio.run(main())
    assert single == b"appendedmore"
    assert blocks == [DATA[-2:] + b"appended", b"ended"]
    assert counts == [6, 3]
    assert buffers[0][:6] == b"edmore" and buffers[1] == b"ore"
