"""Run a command in a process where the kernel refuses io_uring.

    python -m velorunda._noiouring [--] COMMAND [ARGS...]
    python -m velorunda._noiouring -m velorunda.bench ...   # Python is implied

This is what a locked-down container does (Docker's default seccomp profile): a
seccomp filter makes ``io_uring_setup`` fail with ENOSYS, so velorunda falls back to
its thread-pool backend.  The filter is installed in this process and then the
command is executed in its place; filters survive ``execve`` and are inherited by
every child, and they cannot be removed.  The benchmark uses this to measure the
thread-pool backend side by side with io_uring.
"""

from __future__ import annotations

import ctypes
import errno
import os
import platform
import struct
import sys
from collections.abc import Sequence
from typing import NoReturn

__all__ = ["refuse_io_uring", "io_uring_refused", "main"]

IO_URING_SETUP = 425  # the same number on every architecture Linux added it to

_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_AUDIT_ARCH = {
    "x86_64": 0xC000003E,
    "aarch64": 0xC00000B7,
    "ppc64le": 0xC0000015,
    "s390x": 0x80000016,
    "riscv64": 0xC00000F3,
}
# Classic BPF opcodes.
_LD_W_ABS = 0x20  # BPF_LD | BPF_W | BPF_ABS
_JEQ_K = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
_RET_K = 0x06  # BPF_RET | BPF_K
# Offsets in struct seccomp_data.
_NR_OFFSET = 0
_ARCH_OFFSET = 4


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def _filter_program(arch: int) -> bytes:
    insns = [
        (_LD_W_ABS, 0, 0, _ARCH_OFFSET),
        (_JEQ_K, 0, 3, arch),  # another architecture's calls: allow
        (_LD_W_ABS, 0, 0, _NR_OFFSET),
        (_JEQ_K, 0, 1, IO_URING_SETUP),
        (_RET_K, 0, 0, _SECCOMP_RET_ERRNO | errno.ENOSYS),
        (_RET_K, 0, 0, _SECCOMP_RET_ALLOW),
    ]
    return b"".join(struct.pack("=HBBI", *insn) for insn in insns)


def refuse_io_uring() -> None:
    """Make io_uring_setup fail with ENOSYS in this thread and everything it starts.

    Call it before any other thread exists (the filter covers the calling thread and
    the threads and processes created after it).
    """
    machine = platform.machine()
    arch = _AUDIT_ARCH.get(machine)
    if arch is None:
        raise OSError(errno.ENOTSUP, f"no seccomp architecture known for {machine}")
    libc = ctypes.CDLL(None, use_errno=True)
    code = _filter_program(arch)
    buf = ctypes.create_string_buffer(code, len(code))
    prog = _SockFprog(len(code) // 8, ctypes.cast(buf, ctypes.c_void_p))
    ulong = ctypes.c_ulong
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, ulong(1), ulong(0), ulong(0), ulong(0)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"prctl(PR_SET_NO_NEW_PRIVS): {os.strerror(err)}")
    if (
        libc.prctl(
            _PR_SET_SECCOMP, ulong(_SECCOMP_MODE_FILTER), ctypes.byref(prog), ulong(0), ulong(0)
        )
        != 0
    ):
        err = ctypes.get_errno()
        raise OSError(err, f"prctl(PR_SET_SECCOMP): {os.strerror(err)}")


def io_uring_refused() -> bool:
    """Whether io_uring_setup fails in this process (it is tried with 8 entries)."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params
    fd = libc.syscall(ctypes.c_long(IO_URING_SETUP), ctypes.c_uint(8), params)
    if fd >= 0:
        os.close(fd)
        return False
    return True


def _command(argv: Sequence[str]) -> list[str]:
    args = list(argv)
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        raise SystemExit("usage: python -m velorunda._noiouring [--] COMMAND [ARGS...]")
    if args[0].startswith("-") or args[0].endswith(".py"):
        args.insert(0, sys.executable)  # interpreter options or a script: run Python
    return args


def main(argv: Sequence[str]) -> NoReturn:
    command = _command(argv)
    refuse_io_uring()
    if not io_uring_refused():
        raise SystemExit("velorunda._noiouring: the seccomp filter did not refuse io_uring")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main(sys.argv[1:])
