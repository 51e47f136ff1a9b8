"""Cancelling tasks while their operations are in flight.

A task that has just submitted a native operation is cancelled before the event loop
runs again; its native future cannot have completed by then (completions are
delivered by the loop), so the operation is in flight when the cancellation lands.
"""

import asyncio
import os

import pytest

import velorunda
from in_flight import cancel_in_flight
from long_data import assert_same

LINE = b"y" * 100_000 + b"\n"  # longer than a read-ahead chunk
DATA = LINE + b"second line\n" + bytes(range(32, 127)) * 1100  # no line endings


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(DATA)
    return path


@pytest.mark.parametrize(
    "mode, first, rest, expected_first",
    [
        ("rb", lambda f: f.read(1000), lambda f: f.read(), DATA[:1000]),
        ("rb", lambda f: f.readline(), lambda f: f.read(), LINE),
        ("rb", lambda f: f.readinto(bytearray(300)), lambda f: f.read(), DATA[:300]),
        ("r", lambda f: f.readline(), lambda f: f.read(), LINE.decode()),
        ("r", lambda f: f.read(70_000), lambda f: f.read(), DATA[:70_000].decode()),
    ],
    ids=["read", "readline", "readinto", "text-readline", "text-read"],
)
def test_cancelled_read_loses_nothing(data_file, mode, first, rest, expected_first):
    """The bytes a cancelled read reserved are returned by the next read."""

    async def main():
        async with velorunda.open(data_file, mode) as f:
            await cancel_in_flight(first(f))
            assert await f.tell() == 0  # the position the caller sees did not move
            again = await first(f)
            if isinstance(again, int):
                again = DATA[:again]
            return again, await rest(f)

    again, remainder = run(main())
    assert_same(again, expected_first)
    assert_same(again + remainder, DATA if mode == "rb" else DATA.decode())


def test_cancelled_read_after_readline_keeps_the_order(data_file):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            assert await f.readline() == LINE
            # The second line is in the read-ahead; the rest of the 50 kB comes from the file.
            await cancel_in_flight(f.read(50_000))
            return await f.read()

    assert_same(run(main()), DATA[len(LINE) :])


def test_cancelled_write_still_lands_and_keeps_its_range(tmp_path):
    path = tmp_path / "w.bin"

    async def main():
        async with velorunda.open(path, "wb") as f:
            await cancel_in_flight(f.write(b"a" * 4096))
            assert await f.tell() == 4096  # the range stays reserved
            await f.write(b"b" * 10)

    run(main())
    assert path.read_bytes() == b"a" * 4096 + b"b" * 10


PUNCH_HOLE = 0x02 | 0x01  # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda f: f.truncate(100), b"a" * 100),
        (lambda f: f.fallocate(0, 4096, PUNCH_HOLE), bytes(4096) + b"a" * 4096),
    ],
    ids=["truncate", "punch_hole"],
)
def test_change_cancelled_behind_a_write_still_takes_place(tmp_path, change, expected):
    """A change that waits for a write issued before it (and not awaited) takes
    place after that write also when its task is cancelled while it waits."""
    path = tmp_path / "c.bin"

    async def main():
        async with velorunda.open(path, "wb") as f:
            write = asyncio.ensure_future(f.write(b"a" * 8192))
            await cancel_in_flight(change(f))
            await write

    run(main())
    assert path.read_bytes() == expected


def test_text_truncate_cancelled_behind_its_text_still_takes_place(tmp_path):
    """The text a truncate writes out first goes out, and the truncate after it."""
    path = tmp_path / "t.txt"

    async def main():
        async with velorunda.open(path, "w", encoding="utf-8") as f:
            await f.write("h\u00e9llo")  # held by the text file
            await cancel_in_flight(f.truncate(3))

    run(main())
    assert path.read_bytes() == "h\u00e9".encode()


def test_file_still_works_after_cancelling_many_reads(data_file):
    async def main():
        async with velorunda.open(data_file, "rb") as f:
            for size in (1, 10, 5000, 70_000):
                await cancel_in_flight(f.read(size))
            got = await f.read(len(DATA))
            assert await f.read() == b""
            return got

    assert_same(run(main()), DATA)


@pytest.mark.parametrize("how", ["cancel", "error"])
def test_leaving_async_with_closes_the_file(data_file, how):
    seen = {}

    async def body():
        async with velorunda.open(data_file, "rb") as f:
            seen["file"] = f
            await f.read(10)
            if how == "error":
                raise KeyError("boom")
            seen["reading"] = True
            await f.read(100_000)  # cancelled while the task waits for it

    async def main():
        if how == "cancel":
            task = asyncio.ensure_future(body())
            while "reading" not in seen:
                await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(KeyError):
                await body()

    run(main())
    f = seen["file"]
    assert f.closed
    assert f.native.fileno() == -1  # the native file closed its descriptor
    with pytest.raises(ValueError, match="closed file"):
        f.fileno()


def test_cancelled_close_still_closes(tmp_path):
    path = tmp_path / "c.txt"

    async def main():
        f = await velorunda.open(path, "w")
        await f.write("pending text")  # held in the write buffer
        await cancel_in_flight(f.close())
        return f

    f = run(main())
    assert f.closed
    assert path.read_text() == "pending text"  # the flush that was in flight landed


def test_timeout_on_a_read_leaves_the_file_usable(tmp_path):
    read_end, write_end = os.pipe()

    async def main():
        nonlocal write_end
        async with velorunda.open(read_end, "rb", closefd=False) as f:
            # Nothing is written yet: the read is still waiting when wait_for gives up.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(f.read(10), timeout=0.05)
            os.write(write_end, b"late")
            os.close(write_end)
            write_end = -1
            # The timed-out read's bytes come first, then the end of the pipe.
            return await f.read(10)

    try:
        assert run(main()) == b"late"
    finally:
        os.close(read_end)
        if write_end != -1:
            os.close(write_end)


def test_cancelled_text_seek_still_takes_effect(tmp_path):
    # The cookie after "a\n" restarts before "b" with the "\r" held back and skips
    # the "\n" it gives: seek reads "b" again, and that read is in flight.
    path = tmp_path / "cr.txt"
    path.write_bytes(b"a\rbcd")

    async def main():
        async with velorunda.open(path) as f:
            assert await f.readline() == "a\n"
            cookie = await f.tell()
            assert await f.read() == "bcd"
            await cancel_in_flight(f.seek(cookie))
            return await f.tell() == cookie, await f.read()

    assert run(main()) == (True, "bcd")
