"""Closing: closed-file errors, close without a loop, adoption, destruction, timeouts."""

import asyncio
import gc
import os
import threading

import pytest

import _velorunda as vr
from blocking_memory import BlockingMemory

CLOSED = "I/O operation on closed file."


def refers_to(fd, path):
    try:
        return os.readlink(f"/proc/self/fd/{fd}") == str(path)
    except OSError:
        return False


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(autouse=True)
def fresh_config():
    vr.reset_config()
    yield
    vr.reset_config()


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.read(),
        lambda f: f.read_at(0),
        lambda f: f.read_at(-1),  # the closed test comes first
        lambda f: f.write(b"x"),
        lambda f: f.write_at(0, b"x"),
        lambda f: f.readinto(bytearray(4)),
    ],
    ids=["read", "read_at", "read_at-negative", "write", "write_at", "readinto"],
)
def test_data_operations_after_close(ten, call):
    async def main():
        f = vr.AsyncFile(ten, "r+b")
        await f.close()
        with pytest.raises(ValueError) as info:
            await call(f)
        assert str(info.value) == CLOSED

    run(main())


def test_positioning_after_close(ten):
    async def main():
        f = vr.AsyncFile(ten, "r+b")
        await f.seek(4)
        await f.close()
        assert await f.tell() == 4
        assert await f.seek(2) == 2
        with pytest.raises(OSError) as flush_error:
            await f.flush()
        assert type(flush_error.value) is OSError and flush_error.value.args == (
            "flush on closed file",
        )
        with pytest.raises(OSError) as truncate_error:
            await f.truncate(1)
        assert (truncate_error.value.errno, truncate_error.value.strerror) == (9, "truncate failed")

    run(main())


def test_close_returns_completed_futures_and_is_repeatable(ten):
    async def main():
        f = vr.AsyncFile(ten)
        await f.read(1)
        first = f.close()
        assert first.done() and first.result() is None
        second = f.close()
        assert second is not first and second.result() is None
        assert f.fileno() == -1

    run(main())


def test_close_of_unused_file_inside_loop_returns_future(ten):
    async def main():
        f = vr.AsyncFile(ten)
        fut = f.close()
        assert await fut is None
        assert f.fileno() == -1

    run(main())


def test_close_impl_and_fileno(ten, tmp_path):
    f = vr.AsyncFile(ten)
    assert f._close_impl() is None
    assert f.fileno() == -1

    fd = os.open(ten, os.O_RDONLY)
    try:
        g = vr.AsyncFile(fd, "rb", False)
        g._close_impl()
        assert g.fileno() == fd
        assert os.read(fd, 3) == b"012"  # not owned: left open
    finally:
        os.close(fd)


def test_destruction_closes_owned_descriptor(ten):
    fd = os.open(ten, os.O_RDONLY)
    f = vr.AsyncFile(fd, "rb", True)
    del f
    gc.collect()
    with pytest.raises(OSError):
        os.fstat(fd)


def test_destruction_of_used_file_closes_it(ten):
    async def main():
        f = vr.AsyncFile(ten)
        assert await f.read(2) == b"01"
        fd = f.fileno()
        del f
        gc.collect()
        return fd

    fd = run(main())
    with pytest.raises(OSError):
        os.fstat(fd)


def test_close_waits_for_operation_in_flight(ten):
    async def main():
        memory = BlockingMemory()
        f = vr.AsyncFile(ten)
        fut = f.readinto(memory.view)
        await asyncio.to_thread(memory.wait_for_fault)
        threading.Timer(0.05, memory.release).start()  # frees the read while close waits
        assert await f.close() is None
        assert bytes(memory.view[:10]) == b"0123456789"  # close returned after the read ended
        assert await fut == 10
        memory.close()

    run(main())


def test_close_after_timeout_keeps_descriptor_for_late_operation(ten, tmp_path):
    """A close that times out returns, and the operation still running keeps
    using its own descriptor: the number is not handed to another file until it ends."""

    async def main():
        vr.configure({"close_timeout_ms": 50})
        memory = BlockingMemory()
        f = vr.AsyncFile(ten)
        old_fd = f.fileno()
        fut = f.readinto(memory.view)
        await asyncio.to_thread(memory.wait_for_fault)
        f._close_impl()  # returns after the timeout with the read still blocked
        assert f.fileno() == -1
        assert not fut.done()
        newcomer = vr.AsyncFile(str(tmp_path / "new.bin"), "w+b")
        assert newcomer.fileno() != old_fd  # still held by the late read
        assert await newcomer.write(b"fresh") == 5
        del f
        gc.collect()  # the file object is gone; its late read is not
        memory.release()
        assert await fut == 10
        assert bytes(memory.view[:10]) == b"0123456789"
        assert not refers_to(old_fd, ten)  # closed once the late read ended
        await newcomer.seek(0)
        assert await newcomer.read() == b"fresh"
        await newcomer.close()
        memory.close()

    run(main())


def test_dropping_a_file_with_writes_in_flight_never_waits_and_loses_none(tmp_path):
    """A file garbage-collected on the loop's thread while a write is held in
    the kernel: the drop returns at once (were it to wait, only the watchdog's
    release would end it), the write and those queued behind it (a truncate, a
    write, a flush) all land, and the descriptor is closed once they end."""
    path = tmp_path / "dropped.bin"
    before = vr.get_config()["close_timeout_ms"]

    async def main():
        vr.configure({"close_timeout_ms": 30_000})  # the longest allowed
        memory = BlockingMemory()
        f = vr.AsyncFile(str(path), "w+b")
        fd = f.fileno()
        futures = [f.write_at(0, memory.view[:8]), f.truncate(6), f.write_at(2, b"zz"), f.flush()]
        await asyncio.to_thread(memory.wait_for_fault)
        dropped = threading.Event()
        rescued = []

        def watchdog():  # frees a drop that waits for the write, which then fails the test
            if not dropped.wait(10):
                rescued.append(True)
                memory.release(b"12345678")

        guard = threading.Thread(target=watchdog, daemon=True)
        guard.start()
        del f
        gc.collect()
        dropped.set()
        guard.join()
        assert not rescued, "dropping the file waited for the write in flight"
        assert not any(fut.done() for fut in futures)
        assert refers_to(fd, path)  # still the write's
        memory.release(b"12345678")
        results = await asyncio.gather(*futures)
        memory.close()
        return fd, results

    try:
        fd, results = run(main())
    finally:
        vr.configure({"close_timeout_ms": before})
    assert results == [8, None, 2, None]
    assert path.read_bytes() == b"12zz56"
    assert not refers_to(fd, path)


def test_late_write_on_a_lent_descriptor_never_reaches_a_file_that_reuses_its_number(
    tmp_path, run_python
):
    """closefd=False: after a close that timed out, the caller closes its
    descriptor and another file takes the number. A write still waiting to run
    must land in the file it was issued for, never in the newcomer."""
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    code = f"""
import asyncio, os, sys
sys.path.insert(0, {tests_dir!r})
import _velorunda as vr
from blocking_memory import BlockingMemory
vr.configure({{"close_timeout_ms": 50, "io_worker_count": 1}})
target, other = {str(tmp_path / "target.bin")!r}, {str(tmp_path / "other.bin")!r}

async def main():
    memory = BlockingMemory()
    fd = os.open(target, os.O_RDWR | os.O_CREAT, 0o644)
    f = vr.AsyncFile(fd, "r+b", False)
    assert f.fileno() == fd
    first = f.write_at(0, memory.view[:8])   # stalls on its data
    second = f.write_at(8, b"late")         # queued behind it (one worker)
    await asyncio.to_thread(memory.wait_for_fault)
    f._close_impl()                         # gives up after 50 ms
    os.close(fd)
    reused = os.open(other, os.O_RDWR | os.O_CREAT, 0o644)
    print("reused", reused == fd)
    memory.release(b"12345678")
    results = []
    for fut in (first, second):
        try:
            results.append(await asyncio.wait_for(fut, 60))
        except OSError as exc:
            results.append(exc.errno)
    os.close(reused)
    print("results", results)

asyncio.run(main())
print("target", open(target, "rb").read())
print("other", open(other, "rb").read())
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "reused True"
    assert lines[-1] == "other b''", lines
    assert lines[-2] == "target b'12345678late'", lines
