"""Memory whose first touch blocks until the test releases it (userfaultfd).

A read into such memory really blocks inside the kernel (pread's copy, or the
io_uring worker's) until ``release()`` fills the pages, so tests can hold an
operation in flight deterministically on both backends.
"""

from __future__ import annotations

import ctypes
import mmap
import os
import platform
import select
import struct

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]

_NR_USERFAULTFD = {"x86_64": 323, "aarch64": 282}[platform.machine()]
_UFFD_API = 0xAA
_UFFDIO_API = 0xC018AA3F
_UFFDIO_REGISTER = 0xC020AA00
_UFFDIO_COPY = 0xC028AA03
_UFFDIO_ZEROPAGE = 0xC020AA04
_REGISTER_MODE_MISSING = 1
_MSG_SIZE = 32
_EVENT_PAGEFAULT = 0x12


def _ioctl(fd: int, request: int, buf: ctypes.Array) -> None:
    if _libc.ioctl(fd, request, ctypes.addressof(buf)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class BlockingMemory:
    def __init__(self, pages: int = 1) -> None:
        self.size = pages * mmap.PAGESIZE
        self.map = mmap.mmap(-1, self.size)
        fd = _libc.syscall(_NR_USERFAULTFD, os.O_CLOEXEC | os.O_NONBLOCK)
        if fd < 0:
            err = ctypes.get_errno()
            raise OSError(err, "userfaultfd: " + os.strerror(err))
        self.fd = fd
        api = ctypes.create_string_buffer(struct.pack("QQQ", _UFFD_API, 0, 0), 24)
        _ioctl(fd, _UFFDIO_API, api)
        self.address = ctypes.addressof(ctypes.c_char.from_buffer(self.map))
        reg = ctypes.create_string_buffer(
            struct.pack("QQQQ", self.address, self.size, _REGISTER_MODE_MISSING, 0), 32
        )
        _ioctl(fd, _UFFDIO_REGISTER, reg)
        self.view = memoryview(self.map)

    def wait_for_fault(self, timeout: float = 30.0) -> int:
        """Blocks until something touches the memory; returns the faulting address."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            raise TimeoutError("nothing touched the blocking memory")
        msg = os.read(self.fd, _MSG_SIZE)
        event = msg[0]
        assert event == _EVENT_PAGEFAULT, event
        return struct.unpack_from("Q", msg, 16)[0]

    def release(self, fill: bytes = b"") -> None:
        """Fills every page (zeros after `fill`), waking whoever waits on them."""
        page = mmap.PAGESIZE
        copied = min(self.size, -(-len(fill) // page) * page)
        if copied:
            source = ctypes.create_string_buffer(fill.ljust(copied, b"\0"), copied)
            copy = ctypes.create_string_buffer(
                struct.pack("QQQQq", self.address, ctypes.addressof(source), copied, 0, 0), 40
            )
            _ioctl(self.fd, _UFFDIO_COPY, copy)
        if copied < self.size:  # the kernel's zero page, without a buffer as large
            zero = ctypes.create_string_buffer(
                struct.pack("QQQq", self.address + copied, self.size - copied, 0, 0), 32
            )
            _ioctl(self.fd, _UFFDIO_ZEROPAGE, zero)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
