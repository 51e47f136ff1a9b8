"""Read failures injected for real (faultfs): an error is never a short result."""

import asyncio
import errno

import pytest

import velorunda

SIZE = 1 << 20
BAD = 512 * 1024 + 100  # a bad byte in the middle of the file
DATA = bytes(range(256)) * (SIZE // 256)


def run(coro):
    return asyncio.run(coro)


async def read_at_to_end(f):
    """read_at from the start to the end, as a reader of a whole file does it."""
    offset = 0
    while chunk := await f.read_at(offset, SIZE):
        offset += len(chunk)
    return b""


# Each reads the whole file with one method, until it returns nothing.
READS = {
    "read-all": lambda f: f.read(),
    "read-n": lambda f: f.read(SIZE),
    "readinto": lambda f: f.readinto(bytearray(SIZE)),
    "read_at": read_at_to_end,
}


def test_builtin_open_fails_too(faultfs):
    """What the others are held to: the built-in file raises EIO."""
    path = faultfs.create("bad", DATA, eio=[BAD])
    with open(path, "rb", buffering=0) as f:
        with pytest.raises(OSError) as failed:
            f.read()
    assert failed.value.errno == errno.EIO


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_error_after_good_bytes_fails_the_read(faultfs, read):
    path = faultfs.create("bad", DATA, eio=[BAD])

    async def main():
        async with velorunda.open(path, "rb") as f:
            with pytest.raises(OSError) as failed:
                while await read(f):
                    pass
            return failed.value

    assert run(main()).errno == errno.EIO


def test_failed_read_leaves_the_position_past_its_range(faultfs):
    """A read that fails moves the position as if it had succeeded; later bytes read fine."""
    path = faultfs.create("bad", DATA, eio=[BAD])

    async def main():
        async with velorunda.open(path, "rb") as f:
            assert await f.read(1000) == DATA[:1000]
            with pytest.raises(OSError) as failed:
                await f.read(SIZE // 2)
            assert failed.value.errno == errno.EIO
            assert await f.tell() == 1000 + SIZE // 2
            # The rest lies past the bad block (whole pages of it in page-cache mode).
            await f.seek(SIZE - 8192)
            assert await f.read() == DATA[-8192:]
            # Before it, the bytes are still there.
            await f.seek(0)
            assert await f.read(BAD - 8192) == DATA[: BAD - 8192]

    run(main())


@pytest.mark.parametrize("how", ["read", "readline", "iterate"])
def test_text_and_line_reads_fail_too(faultfs, how):
    text = f"line {0:06d}\n" * (SIZE // 12)
    path = faultfs.create("bad.txt", text.encode(), eio=[BAD])

    async def main():
        async with velorunda.open(path, "r" if how == "read" else "rb") as f:
            if how == "read":
                await f.read()
            elif how == "readline":
                while await f.readline():
                    pass
            else:
                async for _ in f:
                    pass

    with pytest.raises(OSError) as failed:
        run(main())
    assert failed.value.errno == errno.EIO
