"""open_async: the AsyncFile constructor's modes, checks and errors, with the
open carried out off the loop's thread."""

from __future__ import annotations

import asyncio
import errno
import os
import stat
import subprocess
import sys
import threading

import pytest

import _velorunda
import velorunda
import velorunda.os
from descriptors import descriptors_of


def constructor_outcome(path, mode):
    try:
        f = _velorunda.AsyncFile(path, mode)
    except Exception as exc:
        return type(exc), exc.args, getattr(exc, "filename", None)
    f._close_impl()
    return "opened"


def factory_outcome(path, mode):
    async def main():
        f = await _velorunda.open_async(path, mode)
        await f.close()

    try:
        asyncio.run(main())
    except Exception as exc:
        return type(exc), exc.args, getattr(exc, "filename", None)
    return "opened"


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "f").write_bytes(b"data")
    (tmp_path / "d").mkdir()
    (tmp_path / "ro").write_bytes(b"")
    os.chmod(tmp_path / "ro", 0o444)
    return tmp_path


# (path relative to the tree, mode)
CASES = [
    ("f", "rb"),
    ("f", "r+b"),
    ("f", "ab"),
    ("f", "xb"),
    ("f", "ax"),
    ("new", "xb"),
    ("new", "wb"),
    ("missing", "rb"),
    ("missing", "r+"),
    ("d/missing/x", "wb"),
    ("f/x", "rb"),
    ("d", "rb"),
    ("d", "wb"),
    ("ro", "r+"),
    ("f", ""),
    ("f", "b"),
    ("f", "+"),
    ("f", "xw"),
    ("f", "wx+"),
    ("f", "r\0"),
    ("f\0x", "rb"),
    ("x" * 5000, "rb"),
]


@pytest.mark.parametrize("name, mode", CASES)
def test_same_outcome_as_the_constructor(tree, name, mode):
    # Each side gets a tree of its own when the call may create or change files.
    expected = constructor_outcome(str(tree / name), mode)
    for leftover in ("new",):
        if (tree / leftover).exists():
            os.unlink(tree / leftover)
    (tree / "f").write_bytes(b"data")
    actual = factory_outcome(str(tree / name), mode)
    assert actual == expected


def test_the_opened_file_behaves_like_a_constructed_one(tmp_path):
    path = tmp_path / "log"
    path.write_bytes(b"0123")

    async def main():
        f = await _velorunda.open_async(str(path), "ab")
        assert await f.tell() == 4  # append mode starts at the end
        await f.write(b"45")
        await f.close()
        g = await _velorunda.open_async(str(path))  # "rb" by default
        data = await g.read()
        await g.close()
        return data

    assert asyncio.run(main()) == b"012345"


def test_bad_modes_raise_at_the_call(tmp_path):
    async def main():
        with pytest.raises(ValueError, match="Invalid mode: cannot combine x and w"):
            _velorunda.open_async(str(tmp_path / "n"), "xw")
        with pytest.raises(TypeError):
            _velorunda.open_async(tmp_path / "n", "rb")

    asyncio.run(main())
    assert not (tmp_path / "n").exists()


def test_velorunda_open_errors_match_the_builtin(tree, monkeypatch):
    monkeypatch.chdir(tree)
    for name, mode in [
        ("missing", "rb"),
        ("d", "rb"),
        ("d", "wb"),
        ("f", "xb"),
        ("f/x", "rb"),
        ("d/missing/x", "w"),
    ]:
        with pytest.raises(OSError) as builtin:
            open(name, mode)

        async def main(name=name, mode=mode):
            await velorunda.open(name, mode)

        with pytest.raises(OSError) as ours:
            asyncio.run(main())
        got, want = ours.value, builtin.value
        assert (type(got), got.errno, got.strerror, got.filename, str(got)) == (
            type(want),
            want.errno,
            want.strerror,
            want.filename,
            str(want),
        )


# Opens the other end of a FIFO once told to on stdin, or after a long wait
# (so that a test whose loop is held still ends); says which on stdout.
OTHER_END = """
import os, select, sys
ready, _, _ = select.select([sys.stdin], [], [], 60)
print("told" if ready else "timed out", flush=True)
fd = os.open(sys.argv[1], int(sys.argv[2]))  # waits for the open under test
os.close(fd)
"""


@pytest.mark.parametrize("mode, other_end", [("rb", os.O_WRONLY), ("wb", os.O_RDONLY)])
def test_a_stalled_open_leaves_a_ticker_running(tmp_path, mode, other_end):
    """Opening a FIFO waits for the other end. The loop keeps running meanwhile:
    a ticker coroutine counts its turns, and only then is the other end opened
    (by another process) to let the open finish. If the open held the loop, the
    ticker would get no turn until the other process gave up waiting and opened
    the other end by itself: the test then fails on what it reports."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    turns_wanted = 200
    helper = subprocess.Popen(
        [sys.executable, "-c", OTHER_END, str(fifo), str(other_end)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )

    async def main():
        opener = asyncio.ensure_future(_open(fifo, mode))
        turns = 0
        while turns < turns_wanted:
            await asyncio.sleep(0)
            turns += 1
        pending_after_turns = not opener.done()
        try:
            helper.stdin.write("go\n")
            helper.stdin.flush()
        except BrokenPipeError:
            pass
        # Kept open until the other process has opened its end.
        return turns, pending_after_turns, await opener

    f = None
    try:
        turns, pending_after_turns, f = asyncio.run(main())
    finally:
        said, _ = helper.communicate(timeout=120)
        if f is not None:
            f.native._close_impl()
    assert said.strip() == "told"
    assert turns == turns_wanted
    # Stalled for real: the open was still waiting when the ticker was done.
    assert pending_after_turns


async def _open(path, mode):
    return await velorunda.open(path, mode)


def a_thread_waits_for_a_fifo_partner():
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/wchan") as f:
                if f.read() == "wait_for_partner":
                    return True
        except OSError:
            pass  # the thread has ended
    return False


def test_a_cancelled_open_closes_the_file_it_opens_later(tmp_path):
    """A FIFO opened for writing waits for a reader. The waiting task is
    cancelled; then a reader comes, the open finishes, and its file, which no
    one will ever get, is closed: the reader sees the end of the stream (while
    a writer is open it would see EAGAIN instead)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def main():
        task = asyncio.ensure_future(_open(fifo, "wb"))
        # The open must be waiting in the kernel before the reader comes (a
        # reader that came and went first would leave it waiting for good).
        for _ in range(100_000):
            await asyncio.sleep(0)
            if a_thread_waits_for_a_fifo_partner():
                break
        else:
            task.cancel()
            pytest.skip("this kernel does not show where threads wait (/proc/*/wchan)")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        turns = 0
        try:
            while turns < 200_000:
                await asyncio.sleep(0)
                turns += 1
                try:
                    if os.read(reader, 1) == b"":
                        return turns, True
                except BlockingIOError:
                    pass  # the writer is still open
            return turns, False
        finally:
            os.close(reader)

    turns, closed = asyncio.run(main())
    assert closed, f"the cancelled open's file was still open after {turns} turns"


def a_thread_waits_for_a_fifo_writer():
    """A worker in the open of a FIFO's read end (waiting for a writer to
    come: the path's open on the pool, the reopen that follows the ring's
    open), or in the poll that stands in for that reopen without /proc."""
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/wchan") as f:
                if f.read().startswith(("wait_for_partner", "poll_schedule_timeout")):
                    return True
        except OSError:
            pass  # the thread has ended
    return False


def test_an_open_that_ends_after_its_loop_closed_closes_its_file(tmp_path):
    """The loop is closed while the open of a FIFO's read end waits for a
    writer; then a writer comes and goes, and the open ends with no loop to
    take its file: the descriptor is closed, not left to the process."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def start():
        asyncio.ensure_future(_open(fifo, "rb"))
        for _ in range(100_000):
            await asyncio.sleep(0)
            if a_thread_waits_for_a_fifo_writer():
                return True
        return False

    loop = asyncio.new_event_loop()
    waiting = loop.run_until_complete(start())
    loop.close()
    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    os.close(writer)
    if not waiting:
        pytest.skip("this kernel does not show where threads wait (/proc/*/wchan)")
    # What the closed loop is owed is dropped once the open has ended, when
    # the next loop looks for its dispatcher.
    for _ in range(1_000):
        asyncio.run(velorunda.os.stat(tmp_path))
        if descriptors_of(fifo) == 0:
            break
    assert descriptors_of(fifo) == 0


# How long a silent writer holds its end at most: it then writes a byte (which
# ends any wait for data) so that an open waiting for that still returns, and
# the test fails on the order of events instead of hanging.
SILENT_WRITER_HOLD = 30


async def _open_native(path, mode):
    return await _velorunda.open_async(os.fspath(path), mode)


@pytest.mark.parametrize("opener", [_open, _open_native], ids=["velorunda.open", "open_async"])
@pytest.mark.parametrize("writer_first", [True, False], ids=["writer-there", "writer-comes"])
def test_a_fifo_read_end_opens_while_a_silent_writer_holds_it(tmp_path, opener, writer_first):
    """open(2) of a FIFO's read end returns as soon as a writer has it open,
    whether or not it has written. The writer (a thread) opens the FIFO, either
    before the open under test (paired meanwhile with a reader that then
    leaves) or while it waits, and holds it without writing until the open has
    returned; only then does it write and leave, and the file reads that. An
    open that waited for data would get it only from the writer's safety
    write after a long hold: the events then come in the other order."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    events = []
    writer_open = threading.Event()
    released = threading.Event()

    def writer():
        fd = os.open(fifo, os.O_WRONLY)  # waits for a reader
        try:
            writer_open.set()
            if not released.wait(SILENT_WRITER_HOLD):
                events.append("writer gave up holding")
                os.write(fd, b"x")
                released.wait()
            os.write(fd, b"after")
        finally:
            os.close(fd)

    thread = threading.Thread(target=writer, daemon=True)
    if writer_first:
        helper = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        thread.start()
        writer_open.wait()
        os.close(helper)  # the silent writer is the only one with the FIFO open

    async def main():
        opening = asyncio.ensure_future(opener(fifo, "rb"))
        if not writer_first:
            thread.start()
        f = await opening
        events.append("opened")
        released.set()
        try:
            chunks = []
            while chunk := await f.read(100):
                chunks.append(chunk)
            return b"".join(chunks)
        finally:
            await f.close()

    try:
        data = asyncio.run(main())
    finally:
        released.set()
        if thread.is_alive() and not writer_open.is_set():
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # lets its open return
        thread.join()
    assert events == ["opened"]
    assert data == b"after"


# How long one open may take before the test calls it stuck (and lets it go).
STUCK_OPEN = 20

FIFO_OPENERS = {
    "velorunda.open": lambda path: velorunda.open(path, "rb"),
    "open_async": lambda path: _velorunda.open_async(os.fspath(path), "rb"),
    "constructor": lambda path: asyncio.to_thread(_velorunda.AsyncFile, os.fspath(path), "rb"),
}


@pytest.mark.parametrize("opener", FIFO_OPENERS.values(), ids=FIFO_OPENERS.keys())
def test_a_fifo_writer_that_comes_and_goes_at_once_is_not_missed(tmp_path, opener):
    """A writer opens the FIFO as soon as the open under test has made its read
    end, writes and leaves at once. The open returns, as open(2) would, and the
    file holds what was written. Raced over many rounds, a writer that left
    while the open looked for it must not leave the open waiting for another
    (or, reopening the FIFO, lose what was written)."""

    def writer(path):
        fd = os.open(path, os.O_WRONLY)  # waits for the open under test
        try:
            os.write(fd, path.name.encode())
        finally:
            os.close(fd)

    async def main():
        for round in range(150):
            fifo = tmp_path / f"fifo{round}"
            os.mkfifo(fifo)
            opening = asyncio.ensure_future(opener(fifo))
            thread = threading.Thread(target=writer, args=(fifo,))
            thread.start()
            try:
                f = await asyncio.wait_for(asyncio.shield(opening), STUCK_OPEN)
            except TimeoutError:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets it go
                opened = await opening
                getattr(opened, "native", opened)._close_impl()
                return round, "stuck"
            finally:
                thread.join()
            native = getattr(f, "native", f)
            try:
                got = os.read(native.fileno(), 100)
            finally:
                native._close_impl()
            if got != fifo.name.encode():
                return round, got
        return "all rounds", None

    assert asyncio.run(main()) == ("all rounds", None)


def test_opening_many_files_at_once(tmp_path):
    for i in range(200):
        (tmp_path / f"f{i}").write_bytes(bytes([i]) * 10)

    async def one(i):
        async with velorunda.open(tmp_path / f"f{i}", "rb") as f:
            return await f.read()

    async def main():
        return await asyncio.gather(*(one(i) for i in range(200)))

    assert asyncio.run(main()) == [bytes([i]) * 10 for i in range(200)]


def test_not_a_directory_check_still_applies(tmp_path):
    async def main():
        with pytest.raises(IsADirectoryError) as info:
            await velorunda.open(tmp_path, "rb")
        return info.value

    exc = asyncio.run(main())
    assert (exc.errno, exc.filename) == (errno.EISDIR, tmp_path.__fspath__())
    assert stat.S_ISDIR(os.stat(tmp_path).st_mode)


@pytest.mark.parametrize("how", ["constructor", "open_async"])
def test_a_fifo_opened_for_writing_pairs_with_a_reader_that_leaves_at_once(
    tmp_path, how, run_python
):
    """open(2) for writing returns once a reader has come, even if it has gone
    again; so do both opens (run apart: a wrong one would wait for good)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = f"""
import asyncio, os, subprocess, sys, _velorunda as vr
path = {str(fifo)!r}
reader = subprocess.Popen(
    [sys.executable, "-c", "import os, sys; os.close(os.open(sys.argv[1], os.O_RDONLY))", path])
if {how!r} == "constructor":
    vr.AsyncFile(path, "wb")._close_impl()
else:
    async def main():
        f = await vr.open_async(path, "wb")
        await f.close()
    asyncio.run(main())
reader.wait()
print("opened")
"""
    proc = run_python(code, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "opened"


# Which of the descriptors given as arguments a program started with
# close_fds=False has open.
FDS_OPEN_IN_CHILD = (
    "import os, sys; print([os.path.exists(f'/proc/self/fd/{fd}') for fd in sys.argv[1:]])"
)


@pytest.mark.parametrize("how", ["velorunda.open", "open_async", "constructor"])
def test_files_opened_by_path_stay_out_of_programs_the_process_starts(tmp_path, how):
    """As the built-in open's descriptors: not inherited across exec. A program
    started meanwhile would otherwise hold the file open for as long as it runs
    (a FIFO's reader never sees its writer leave; a deleted file keeps its space)."""
    (tmp_path / "f").write_bytes(b"data")
    modes = ["rb", "r", "r+b", "wb", "ab", "a+", "xb"]

    async def open_all():
        files = []
        for i, mode in enumerate(modes):
            path = str(tmp_path / ("f" if "x" not in mode else f"new{i}"))
            if how == "velorunda.open":
                files.append(await velorunda.open(path, mode))
            elif how == "open_async":
                files.append(await _velorunda.open_async(path, mode.replace("b", "") + "b"))
            else:
                files.append(_velorunda.AsyncFile(path, mode.replace("b", "") + "b"))
        return files

    async def main():
        files = await open_all()
        try:
            fds = [f.fileno() for f in files]
            with open(tmp_path / "f", "rb") as builtin:
                child = await asyncio.create_subprocess_exec(
                    sys.executable,
                    "-c",
                    FDS_OPEN_IN_CHILD,
                    *map(str, [*fds, builtin.fileno()]),
                    stdout=subprocess.PIPE,
                    close_fds=False,
                )
                out, _ = await child.communicate()
            return out.decode().strip()
        finally:
            for f in files:
                await f.close()

    assert asyncio.run(main()) == str([False] * (len(modes) + 1))
