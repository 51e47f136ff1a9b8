"""The test runs really are what they claim to be.

In the fallback run (``VELORUNDA_TEST_BACKEND=thread_pool``, under
tests/without_io_uring.py) io_uring_setup must fail with ENOSYS, in this
process and in children; in the normal run (``io_uring``) it must succeed.
"""

from __future__ import annotations

import errno
import os
import subprocess
import sys
from pathlib import Path

import pytest

LAUNCHER = Path(__file__).resolve().parent / "without_io_uring.py"

# probe() calls io_uring_setup(8, &params) directly: "OK" if it returned a
# descriptor (closed again at once), else the errno as a string.
PROBE = """
import ctypes, os

def probe():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(ctypes.c_long(425), ctypes.c_ulong(8), params)
    if fd >= 0:
        os.close(fd)
        return "OK"
    return str(ctypes.get_errno())
"""
PRINT_PROBE = PROBE + "print(probe())\n"

EXPECTED = {"io_uring": "OK", "thread_pool": str(errno.ENOSYS)}


def _probe_here() -> str:
    namespace: dict[str, object] = {}
    exec(PROBE, namespace)
    return namespace["probe"]()


def _probe_child(run_python) -> str:
    proc = run_python(PRINT_PROBE)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.parametrize("where", ["this process", "child process"])
def test_io_uring_availability_matches_run(where, run_python):
    backend = os.environ.get("VELORUNDA_TEST_BACKEND")
    if backend is None:
        pytest.skip("VELORUNDA_TEST_BACKEND not set: not one of the `make test` runs")
    assert backend in EXPECTED, f"unknown VELORUNDA_TEST_BACKEND={backend!r}"
    result = _probe_here() if where == "this process" else _probe_child(run_python)
    assert result == EXPECTED[backend]


@pytest.mark.parametrize(
    "command",
    [
        pytest.param([sys.executable, str(LAUNCHER), "-c"], id="python-args"),
        pytest.param([sys.executable, str(LAUNCHER), "--", sys.executable, "-c"], id="program"),
    ],
)
def test_launcher_refuses_io_uring_and_sets_backend(command):
    code = PRINT_PROBE + "print(os.environ['VELORUNDA_TEST_BACKEND'])\n"
    proc = subprocess.run(
        [*command, code], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(errno.ENOSYS), "thread_pool"]


def test_launcher_keeps_the_interpreter_options():
    code = "import sys; print(sys.flags.dev_mode, sys.flags.optimize, sys.warnoptions)"
    options = ["-X", "dev", "-W", "error", "-O"]
    runs = [
        subprocess.run(
            [sys.executable, *options, *launcher, "-c", code],
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )
        for launcher in ([], [str(LAUNCHER)])
    ]
    assert [r.returncode for r in runs] == [0, 0], runs[1].stderr
    assert runs[0].stdout.startswith("True 1 [") and "'error'" in runs[0].stdout
    assert runs[1].stdout == runs[0].stdout


def test_launcher_without_command_fails():
    proc = subprocess.run(
        [sys.executable, str(LAUNCHER)],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 2
    assert "usage" in proc.stderr
