"""Signals arriving while the file waits: handlers run as they do around the
built-in file's calls, and what they raise reaches the program."""

from __future__ import annotations

import textwrap

import pytest

# A child whose main thread opens a FIFO with AsyncFile (the open waits for a
# writer) while a helper thread interrupts it with SIGUSR1 once the main
# thread is seen waiting in openat. /proc tells where the thread waits, so
# nothing depends on timing.
FIFO_OPEN = textwrap.dedent(
    """
    import os, platform, signal, sys, tempfile, threading
    import _velorunda

    OPENAT = {"x86_64": 257, "aarch64": 56}[platform.machine()]
    RAISE = sys.argv[1] == "raise"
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

    def waiting_in_openat():
        while True:
            with open(f"/proc/self/task/{main_tid}/syscall") as f:
                if f.read().split()[0] == str(OPENAT):
                    return

    def interrupter():
        waiting_in_openat()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        if RAISE:
            return
        handled.wait()
        waiting_in_openat()  # the open goes on waiting: now comes the writer
        fd = os.open(path, os.O_WRONLY)
        os.write(fd, b"after the signal")
        os.close(fd)

    thread = threading.Thread(target=interrupter, daemon=True)
    thread.start()
    try:
        f = _velorunda.AsyncFile(path, "rb")
    except Stop as exc:
        print("raised", exc)
    else:
        print("opened", handled.is_set())
        f._close_impl()
    thread.join()
    """
)


@pytest.mark.parametrize(
    "handler, expected",
    [("count", "opened True"), ("raise", "raised from the handler")],
)
def test_a_signal_during_a_waiting_open_runs_its_handler(run_python, handler, expected):
    # The built-in open: the handler runs, the open goes on (no InterruptedError),
    # and an exception the handler raises ends the open.
    done = run_python(FIFO_OPEN.replace("sys.argv[1]", repr(handler)), timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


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
