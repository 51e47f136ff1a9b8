"""Signals arriving while the file waits: handlers run as they do around the
built-in file's calls, and what they raise reaches the program."""

from __future__ import annotations

import textwrap

import pytest

# A child whose main thread opens a FIFO with AsyncFile in MODE (the open waits
# for the other end: a writer for "rb", a reader for "wb") while a helper
# thread interrupts it with SIGUSR1 once the main thread is seen waiting in
# the kernel (in openat, for the ring that carries the open out, or in the
# poll that waits for a writer after the ring's open). /proc tells where the
# thread waits, so nothing depends on timing.
FIFO_OPEN = textwrap.dedent(
    """
    import errno, os, platform, signal, sys, tempfile, threading
    import _velorunda

    # openat, io_uring_enter, and poll or ppoll (a ring's open of a FIFO's read
    # end waits there for a writer).
    WAITS = {"x86_64": ("257", "426", "7", "271"), "aarch64": ("56", "426", "73")}[
        platform.machine()
    ]
    RAISE = HANDLER == "raise"
    where = tempfile.mkdtemp()
    path = os.path.join(where, "pipe")
    os.mkfifo(path)
    main_tid = threading.get_native_id()
    handled = threading.Event()

    class Stop(Exception):
        pass

    def handler(signum, frame):
        handled.set()
        if RAISE:
            raise Stop("from the handler")

    signal.signal(signal.SIGUSR1, handler)

    def waiting_in_the_kernel():
        while True:
            with open(f"/proc/self/task/{main_tid}/syscall") as f:
                if f.read().split()[0] in WAITS:
                    return

    def interrupter():
        waiting_in_the_kernel()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        if RAISE:
            return
        handled.wait()
        waiting_in_the_kernel()  # the open goes on waiting: now comes the other end
        if MODE == "rb":
            fd = os.open(path, os.O_WRONLY)
            os.write(fd, b"after the signal")
        else:
            fd = os.open(path, os.O_RDONLY)
        os.close(fd)

    thread = threading.Thread(target=interrupter, daemon=True)
    thread.start()
    try:
        f = _velorunda.AsyncFile(path, MODE)
    except Stop as exc:
        print("raised", exc)
        # The open it ended left no end of the FIFO open: a reader opened
        # now sees no writer (the end of the stream), a writer no reader.
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            print("no writer", os.read(reader, 1) == b"")
        except BlockingIOError:
            print("no writer", False)
        os.close(reader)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            print("no reader", False)
        except OSError as exc:
            print("no reader", exc.errno == errno.ENXIO)
    else:
        print("opened", handled.is_set())
        f._close_impl()
    thread.join()
    """
)


@pytest.mark.parametrize("mode", ["rb", "wb"])
@pytest.mark.parametrize(
    "handler, expected",
    [
        ("count", ["opened True"]),
        ("raise", ["raised from the handler", "no writer True", "no reader True"]),
    ],
)
def test_a_signal_during_a_waiting_open_runs_its_handler(run_python, mode, handler, expected):
    # The built-in open: the handler runs, the open goes on (no InterruptedError),
    # and an exception the handler raises ends the open. An open for writing is
    # carried out by the ring on the io_uring backend: the same holds there.
    code = f"MODE = {mode!r}\nHANDLER = {handler!r}\n" + FIFO_OPEN
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == expected


# A child whose main thread opens FIFO "one" for writing with AsyncFile; a
# signal handler that runs while it waits opens FIFO "two" the same way. Then
# a reader comes to "one" (while the handler's open still waits), and then to
# "two". Each open must end with its own FIFO, whichever ends first in the
# kernel.
OPEN_IN_A_HANDLER = textwrap.dedent(
    """
    import os, platform, signal, tempfile, threading
    import _velorunda

    WAITS = {"x86_64": ("257", "426"), "aarch64": ("56", "426")}[platform.machine()]
    where = tempfile.mkdtemp()
    one, two = os.path.join(where, "one"), os.path.join(where, "two")
    os.mkfifo(one)
    os.mkfifo(two)
    main_tid = threading.get_native_id()
    in_handler = threading.Event()
    opened = {}

    def handler(signum, frame):
        in_handler.set()
        opened["two"] = _velorunda.AsyncFile(two, "wb")

    signal.signal(signal.SIGUSR1, handler)

    def waiting_in_the_kernel():
        while True:
            with open(f"/proc/self/task/{main_tid}/syscall") as f:
                if f.read().split()[0] in WAITS:
                    return

    readers = []

    def helper():
        waiting_in_the_kernel()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        in_handler.wait()
        waiting_in_the_kernel()  # the handler's open waits
        readers.append(os.open(one, os.O_RDONLY | os.O_NONBLOCK))
        readers.append(os.open(two, os.O_RDONLY | os.O_NONBLOCK))

    thread = threading.Thread(target=helper, daemon=True)
    thread.start()
    opened["one"] = _velorunda.AsyncFile(one, "wb")
    thread.join()
    for name, f in sorted(opened.items()):
        print(name, os.readlink(f"/proc/self/fd/{f.fileno()}") == os.path.join(where, name))
        f._close_impl()
    for fd in readers:
        os.close(fd)
    """
)


def test_a_file_opened_by_a_signal_handler_during_a_waiting_open_is_its_own(run_python):
    done = run_python(OPEN_IN_A_HANDLER, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["one", "True", "two", "True"]


# Writes, creating opens and stats under a fast interval timer: each may need a
# new worker of the kernel's (io_uring), whose start the signals interrupt.
TIMER_STORM = textwrap.dedent(
    """
    import asyncio, os, signal, tempfile
    import velorunda, velorunda.os as vos

    signal.signal(signal.SIGALRM, lambda signum, frame: None)

    async def main(where):
        async with velorunda.open(os.path.join(where, "data"), "wb") as f:
            signal.setitimer(signal.ITIMER_REAL, 0.00002, 0.00002)
            try:
                for _ in range(5):
                    await asyncio.gather(
                        *(f.write_at(i << 16, bytes([i]) * (1 << 16)) for i in range(64)))
                    await asyncio.gather(
                        *(vos.stat(os.path.join(where, "data")) for _ in range(16)),
                        *(velorunda.write_bytes(os.path.join(where, str(i)), b"x")
                          for i in range(16)))
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0, 0)
        with open(os.path.join(where, "data"), "rb") as f:
            print(f.read() == b"".join(bytes([i]) * (1 << 16) for i in range(64)))

    with tempfile.TemporaryDirectory() as where:
        asyncio.run(main(where))
    """
)


def test_operations_under_a_fast_interval_timer_complete(run_python):
    done = run_python(TIMER_STORM)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
