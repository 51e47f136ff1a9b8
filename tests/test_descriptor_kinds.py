"""Every kind of descriptor gives what the system calls give, on both backends.

Each case makes two fresh descriptors of one kind: one is adopted by an AsyncFile,
the other is used with the ``os`` function the operation stands for (``read`` and
``write`` through the position; ``pread`` and ``pwrite`` for ``read_at`` and
``write_at``).  The outcome must be the same: the same bytes or count, or an
``OSError`` of the same class and errno.  A hang is a failure too: every operation
is bounded by a generous guard far beyond any real completion.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import os
import select
import socket
import subprocess
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import _velorunda as vr
import velorunda

HANG_GUARD_S = 30
PAYLOAD = b"12345678"


class Kind:
    """Makes descriptors of one kind; ``close`` releases everything made."""

    def __init__(self, tmp: Path) -> None:
        self.tmp = tmp
        self.extra: list[int] = []
        self.sockets: list[socket.socket] = []
        self.count = 0

    def close(self) -> None:
        for s in self.sockets:
            s.close()
        for fd in self.extra:
            with contextlib.suppress(OSError):
                os.close(fd)

    def keep(self, fd: int) -> int:
        self.extra.append(fd)
        return fd


def regular(k: Kind) -> int:
    k.count += 1
    path = k.tmp / f"regular{k.count}"
    path.write_bytes(b"hello, world")
    return k.keep(os.open(path, os.O_RDWR))


def proc_file(k: Kind) -> int:
    return k.keep(os.open("/proc/version", os.O_RDONLY))


def fifo(k: Kind) -> int:
    k.count += 1
    path = k.tmp / f"fifo{k.count}"
    os.mkfifo(path)
    fd = k.keep(os.open(path, os.O_RDWR))  # both ends: opening does not wait
    os.write(fd, b"from the fifo")
    return fd


def pipe_read_end(k: Kind) -> int:
    r, w = os.pipe()
    k.keep(w)
    os.write(w, b"from the pipe")
    return k.keep(r)


def pipe_write_end(k: Kind) -> int:
    r, w = os.pipe()
    k.keep(r)
    return k.keep(w)


def socket_end(k: Kind) -> int:
    a, b = socket.socketpair()
    k.sockets += [a, b]
    b.sendall(b"from the socket")
    return a.fileno()


def dev_null(k: Kind) -> int:
    return k.keep(os.open("/dev/null", os.O_RDWR))


def dev_zero(k: Kind) -> int:
    return k.keep(os.open("/dev/zero", os.O_RDWR))


def event_fd(k: Kind) -> int:
    fd = k.keep(os.eventfd(0))
    os.eventfd_write(fd, 5)
    return fd


def epoll_fd(k: Kind) -> int:
    ep = select.epoll()
    fd = k.keep(os.dup(ep.fileno()))
    ep.close()
    return fd


def directory(k: Kind) -> int:
    return k.keep(os.open(k.tmp, os.O_RDONLY | os.O_DIRECTORY))


KINDS: list[tuple[str, Callable[[Kind], int], str]] = [
    ("regular", regular, "r+b"),
    ("proc", proc_file, "rb"),  # read-only: see READ_ONLY
    ("fifo", fifo, "r+b"),
    ("pipe-read", pipe_read_end, "rb"),
    ("pipe-write", pipe_write_end, "wb"),
    ("socket", socket_end, "r+b"),
    ("dev-null", dev_null, "r+b"),
    ("dev-zero", dev_zero, "r+b"),
    ("eventfd", event_fd, "r+b"),
    ("epoll", epoll_fd, "r+b"),
    ("directory", directory, "rb"),
]

# Kinds opened for reading only, whose writes are refused with an error that
# depends on the system call (pwrite and write check different things first).
READ_ONLY = {"proc"}

# Operation name -> (what the AsyncFile does, what the system does).
OPERATIONS = {
    "read": (lambda f: f.read(8), lambda fd: os.read(fd, 8)),
    "read_at": (lambda f: f.read_at(0, 8), lambda fd: os.pread(fd, 8, 0)),
    "read_many": (lambda f: f.read_many([(0, 8)]), lambda fd: [os.pread(fd, 8, 0)]),
    "write": (lambda f: f.write(PAYLOAD), lambda fd: os.write(fd, PAYLOAD)),
    "write_at": (lambda f: f.write_at(0, PAYLOAD), lambda fd: os.pwrite(fd, PAYLOAD, 0)),
}


def outcome(call: Callable[[], object]) -> object:
    try:
        return ("value", call())
    except OSError as exc:
        return ("error", exc.errno)


async def native_outcome(fd: int, mode: str, op) -> object:
    f = vr.AsyncFile(fd, mode, False)
    try:
        return ("value", await asyncio.wait_for(op(f), HANG_GUARD_S))
    except (OSError, ValueError) as exc:
        # The native file's own errno rule: EINVAL is a ValueError, the rest OSError.
        number = exc.args[0]
        assert isinstance(exc, ValueError if number == errno.EINVAL else OSError), repr(exc)
        return ("error", number)
    finally:
        await f.close()


@pytest.fixture
def kind(tmp_path: Path) -> Iterator[Kind]:
    k = Kind(tmp_path)
    yield k
    k.close()


@pytest.mark.parametrize("op_name", list(OPERATIONS))
@pytest.mark.parametrize("name, make, mode", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_of_descriptor_behaves_like_the_system_calls(kind, name, make, mode, op_name):
    if name in READ_ONLY and op_name.startswith("write"):
        pytest.skip("writes to a read-only descriptor: see READ_ONLY")
    ours, theirs = OPERATIONS[op_name]
    expected = outcome(lambda: theirs(make(kind)))
    got = asyncio.run(native_outcome(make(kind), mode, ours))
    assert got == expected, f"{name} {op_name}"


def test_proc_files_read_what_the_kernel_has():
    async def main():
        result = {}
        for path in ("/proc/version", "/proc/self/status", "/proc/cpuinfo"):
            async with velorunda.open(path, "rb") as f:
                result[path] = await f.read()
        return result

    for path, data in asyncio.run(main()).items():
        with open(path, "rb") as f:
            reference = f.read()
        assert data, path
        # /proc/self/status describes the reading process: compare its field names.
        if path.endswith("status"):
            assert [line.split(b":")[0] for line in data.splitlines()] == [
                line.split(b":")[0] for line in reference.splitlines()
            ]
        else:
            assert data == reference, path


def test_proc_self_mem_fails_like_the_builtin():
    with pytest.raises(OSError) as builtin:
        with open("/proc/self/mem", "rb") as f:
            f.read()

    async def main():
        async with velorunda.open("/proc/self/mem", "rb") as f:
            await f.read()

    with pytest.raises(OSError) as ours:
        asyncio.run(main())
    assert ours.value.errno == builtin.value.errno


def test_a_file_grown_by_another_process_is_read_to_its_new_end(tmp_path):
    path = tmp_path / "growing.log"
    path.write_bytes(b"first\n")

    async def main():
        async with velorunda.open(path, "rb") as f:
            assert await f.read() == b"first\n"
            subprocess.run(
                [sys.executable, "-c", f"open({str(path)!r}, 'ab').write(b'second\\n')"],
                check=True,
            )
            assert await f.read() == b"second\n"
            assert await f.read_at(0, 100) == b"first\nsecond\n"
            assert await f.tell() == 13

    asyncio.run(main())


def test_a_fifo_is_read_to_the_end_of_its_stream(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    chunks = [b"x" * 100_000, b"y" * 70_000, b"tail"]
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"with open({str(path)!r}, 'wb') as f:\n"
            "    for c in (b'x' * 100_000, b'y' * 70_000, b'tail'): f.write(c); f.flush()\n",
        ],
    )
    try:

        async def main():
            async with velorunda.open(path, "rb") as f:
                return await asyncio.wait_for(f.read(), HANG_GUARD_S)

        assert asyncio.run(main()) == b"".join(chunks)
    finally:
        assert writer.wait(HANG_GUARD_S) == 0


def test_grep_example_finds_lines_in_proc(tmp_path):
    example = Path(__file__).resolve().parent.parent / "examples" / "grep.py"
    proc = subprocess.run(
        [sys.executable, str(example), "processor", "/proc/cpuinfo"],
        capture_output=True,
        text=True,
        timeout=HANG_GUARD_S,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("processor") == os.cpu_count()
