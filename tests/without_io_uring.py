"""Run a command in a process where io_uring is unavailable.

Installs a seccomp filter that makes the ``io_uring_setup`` system call fail
with ENOSYS -- exactly what a container whose seccomp profile refuses io_uring
does -- and then replaces itself with the rest of its command line:

    python tests/without_io_uring.py -m pytest tests -q
        runs ``sys.executable -m pytest tests -q`` under the filter;
    python tests/without_io_uring.py -- PROGRAM ARGS...
        runs an arbitrary program (looked up on PATH) under the filter.

The filter is inherited by every child process and cannot be removed, so the
whole process tree below the launcher sees no io_uring.  The child also gets
``VELORUNDA_TEST_BACKEND=thread_pool`` so the test suite knows that the
thread-pool backend is the one it must be exercising.
"""

from __future__ import annotations

import ctypes
import errno
import os
import platform
import struct
import subprocess
import sys
from typing import NoReturn

# prctl(2) options and seccomp constants (linux/prctl.h, linux/seccomp.h).
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000

# Classic BPF opcodes (linux/filter.h).
BPF_LD_W_ABS = 0x20  # BPF_LD | BPF_W | BPF_ABS
BPF_JEQ_K = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
BPF_RET_K = 0x06  # BPF_RET | BPF_K

# Offsets into struct seccomp_data.
SECCOMP_DATA_NR = 0
SECCOMP_DATA_ARCH = 4

# io_uring_setup is 425 in the unified syscall table shared by x86_64, aarch64
# and every other architecture that uses the generic numbering.
NR_IO_URING_SETUP = 425

AUDIT_ARCH = {
    "x86_64": 0xC000003E,
    "aarch64": 0xC00000B7,
    "arm64": 0xC00000B7,
}

BACKEND_ENV = "VELORUNDA_TEST_BACKEND"
BACKEND_VALUE = "thread_pool"


class SockFilter(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_uint16),
        ("jt", ctypes.c_uint8),
        ("jf", ctypes.c_uint8),
        ("k", ctypes.c_uint32),
    ]


class SockFprog(ctypes.Structure):
    _fields_ = [
        ("len", ctypes.c_ushort),
        ("filter", ctypes.POINTER(SockFilter)),
    ]


def die(message: str, code: int = 1) -> NoReturn:
    print(f"without_io_uring: {message}", file=sys.stderr)
    sys.exit(code)


def audit_arch() -> int:
    machine = platform.machine()
    try:
        return AUDIT_ARCH[machine]
    except KeyError:
        die(f"unsupported architecture {machine!r}; known: {sorted(AUDIT_ARCH)}")


def build_program(arch: int) -> list[tuple[int, int, int, int]]:
    """The filter: refuse io_uring_setup with ENOSYS, allow everything else."""
    return [
        (BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_ARCH),
        # A foreign architecture's numbering means nothing here: allow.
        (BPF_JEQ_K, 0, 3, arch),
        (BPF_LD_W_ABS, 0, 0, SECCOMP_DATA_NR),
        (BPF_JEQ_K, 0, 1, NR_IO_URING_SETUP),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | errno.ENOSYS),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ]


def install_filter() -> None:
    if struct.calcsize("P") != 8:
        die("only 64-bit interpreters are supported")
    libc = ctypes.CDLL(None, use_errno=True)
    prctl = libc.prctl
    prctl.restype = ctypes.c_int
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

    if prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        die(f"prctl(PR_SET_NO_NEW_PRIVS) failed: {os.strerror(err)} (errno {err})")

    program = build_program(audit_arch())
    filters = (SockFilter * len(program))(*(SockFilter(*insn) for insn in program))
    fprog = SockFprog(len(program), ctypes.cast(filters, ctypes.POINTER(SockFilter)))
    if prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(fprog), 0, 0) != 0:
        err = ctypes.get_errno()
        die(f"prctl(PR_SET_SECCOMP) failed: {os.strerror(err)} (errno {err})")


def io_uring_setup_errno() -> int:
    """Call io_uring_setup directly; return 0 if it succeeded, else errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    params = ctypes.create_string_buffer(120)  # sizeof(struct io_uring_params)
    fd = libc.syscall(ctypes.c_long(NR_IO_URING_SETUP), ctypes.c_ulong(8), params)
    if fd >= 0:
        os.close(fd)
        return 0
    return ctypes.get_errno()


def main(argv: list[str]) -> None:
    if len(argv) < 2:
        die(
            "usage: without_io_uring.py PYTHON-ARGS...  |  without_io_uring.py -- PROGRAM ARGS...",
            code=2,
        )

    install_filter()
    # Check that the filter really bites before handing over.
    err = io_uring_setup_errno()
    if err != errno.ENOSYS:
        what = "succeeded" if err == 0 else f"failed with errno {err}"
        die(f"seccomp filter installed but io_uring_setup {what}; expected ENOSYS")

    env = dict(os.environ)
    env[BACKEND_ENV] = BACKEND_VALUE
    sys.stdout.flush()
    sys.stderr.flush()
    if argv[1] == "--":
        if len(argv) < 3:
            die("no program given after '--'", code=2)
        os.execvpe(argv[2], argv[2:], env)
    else:
        # With the options this interpreter was started with (-X dev, -W error, -O...).
        flags = subprocess._args_from_interpreter_flags()  # type: ignore[attr-defined]
        os.execve(sys.executable, [sys.executable, *flags, *argv[1:]], env)


if __name__ == "__main__":
    main(sys.argv)
