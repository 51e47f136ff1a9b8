"""Requests that outlive their file or their ring: a close that times out on a
read still in flight, and cleanup while reads are in flight.

A read that stays in flight is made with a pipe: a pipe is a stream, read on a
worker (on both backends) that waits in the kernel until something is written.
"""

import asyncio
import os

import pytest

import _velorunda as vr


@pytest.fixture(autouse=True)
def fresh_state():
    vr.reset_config()
    yield
    vr.cleanup()
    vr.reset_config()


PIPE_READ = """
async def pipe_read(n, owns_fd):
    r, w = os.pipe()
    f = vr.AsyncFile(r, "rb", owns_fd)
    return f, f.read(n), r, w
"""


def test_timed_out_close_leaves_the_descriptor_to_the_read(tmp_path):
    vr.configure({"close_timeout_ms": 50})
    namespace = {"vr": vr, "os": os}
    exec(PIPE_READ, namespace)
    other = tmp_path / "other.bin"

    async def main():
        f, future, r, w = await namespace["pipe_read"](8, True)
        f._close_impl()  # waits 50 ms for the read, then gives up
        assert f.fileno() == -1
        # The read still uses the descriptor: its number is not given away.
        g = vr.AsyncFile(str(other), "w+b")
        assert g.fileno() != r
        assert await g.write(b"other file") == 10
        os.write(w, b"late!!!!")
        late = await asyncio.wait_for(future, 60)
        # The read has ended: now the descriptor is closed.
        with pytest.raises(OSError) as info:
            os.fstat(r)
        assert info.value.errno == 9
        content = await g.read_at(0, 100)
        await g.close()
        os.close(w)
        return late, content

    late, content = asyncio.run(main())
    assert late == b"late!!!!"
    assert content == b"other file"
    assert other.read_bytes() == b"other file"


def test_cleanup_with_a_pipe_read_in_flight(run_python):
    """cleanup waits at most close_timeout_ms for a read that stalls; the read
    keeps its descriptor until it ends, and then the descriptor is closed."""
    code = (
        "import asyncio, errno, os, _velorunda as vr\n"
        + PIPE_READ
        + """
vr.configure({"close_timeout_ms": 50})

def a_thread_reads(fd):
    # /proc/self/task/*/syscall: "0 <fd in hex> ..." while a thread waits in read(fd).
    for tid in os.listdir("/proc/self/task"):
        try:
            fields = open(f"/proc/self/task/{tid}/syscall").read().split()
        except OSError:
            continue
        if len(fields) > 1 and fields[0] == "0" and int(fields[1], 16) == fd:
            return True
    return False

async def main():
    f, future, r, w = await pipe_read(8, True)
    for _ in range(20000):  # until a worker waits in the read (a hang guard only)
        if a_thread_reads(r):
            break
        await asyncio.sleep(0.001)
    vr.cleanup()  # gives up on the stalled read after 50 ms
    f._close_impl()  # likewise; the descriptor stays with the read
    try:
        os.fstat(r)
        print("descriptor still open")
    except OSError as exc:
        print("descriptor closed", exc.errno)
    os.write(w, b"12345678")  # the read takes it and ends
    for _ in range(2000):
        try:
            os.fstat(r)
        except OSError:
            break
        await asyncio.sleep(0.005)
    try:
        os.fstat(r)
        print("descriptor still open")
    except OSError as exc:
        print("descriptor closed", exc.errno)
    os.close(w)
asyncio.run(main())
print("exit")
"""
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["descriptor still open", "descriptor closed 9", "exit"]
    assert "Traceback" not in proc.stderr, proc.stderr


def test_cleanup_with_many_reads_in_flight(tmp_path, uring, run_python):
    path = tmp_path / "many.bin"
    path.write_bytes(os.urandom(1 << 20))
    # On the ring every read ends during cleanup, so a close never waits. The
    # worker pool keeps the tasks it had not started queued after cleanup, so
    # there the closes wait out a short timeout and keep their descriptors.
    code = f"""
import asyncio, os, _velorunda as vr
uring = {uring!r}
vr.configure({{"close_timeout_ms": 30000 if uring else 50}})
async def main():
    files = [vr.AsyncFile({str(path)!r}, "rb") for _ in range(4)]
    futures = [files[i % 4].read_at((i * 4096) % (1 << 20), 4096) for i in range(2000)]
    vr.cleanup()
    fds = [f.fileno() for f in files]
    for f in files:
        f._close_impl()
    # Every read has ended: each close closed its descriptor at once.
    for fd in fds if uring else []:
        try:
            os.fstat(fd)
            raise SystemExit(f"descriptor {{fd}} still open")
        except OSError as exc:
            assert exc.errno == 9
    for _ in range(5):
        await asyncio.sleep(0)
    # Every future is either pending (its dispatcher is gone) or settled.
    settled = [f for f in futures if f.done()]
    assert all(f.exception() is None or isinstance(f.exception(), OSError) for f in settled)
    # A new ring serves the loop afterwards.
    again = vr.AsyncFile({str(path)!r}, "rb")
    data = await again.read_at(4096, 16)
    await again.close()
    with open({str(path)!r}, "rb") as check:
        check.seek(4096)
        assert data == check.read(16)
    print("ok")
asyncio.run(main())
vr.cleanup()  # nothing may be mid-delivery when the interpreter finalizes
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ok"]


def test_exit_with_rings_running_and_no_cleanup(tmp_path, run_python):
    """The exit-time teardown of the ring registry runs after the interpreter
    is finalized and must neither hang nor crash."""
    path = tmp_path / "exit.bin"
    path.write_bytes(b"exit data")
    code = f"""
import asyncio, _velorunda as vr
async def main():
    f = vr.AsyncFile({str(path)!r}, "rb")
    print((await f.read_at(0, 4)).decode())
    return f
keep = asyncio.run(main())  # file, loop and ring all left to the exit
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["exit"]


@pytest.mark.parametrize("kind", ["reader", "no_reader"])
def test_read_completed_by_another_thread_wakes_an_idle_loop(kind):
    """A pipe read completes when a thread writes the pipe while the loop
    sleeps with nothing else to do: the completion must wake it."""
    import threading

    from loops import run_on

    namespace = {"vr": vr, "os": os}
    exec(PIPE_READ, namespace)

    async def main():
        f, future, r, w = await namespace["pipe_read"](5, True)
        waiting = threading.Event()
        writer = threading.Thread(target=lambda: (waiting.wait(), os.write(w, b"hello")))
        writer.start()
        asyncio.get_running_loop().call_soon(waiting.set)
        try:
            return await asyncio.wait_for(future, 60)  # a hang guard only
        finally:
            writer.join()
            await f.close()
            os.close(w)

    assert run_on(kind, main) == b"hello"
