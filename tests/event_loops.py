"""The event loop the suite runs on: asyncio's, or uvloop's when
``VELORUNDA_TEST_LOOP=uvloop``.

libuv sets up io_uring instances of its own when it makes a loop, so under
uvloop the ring descriptors of a process are not all velorunda's.
``is_loop_ring`` tells the loops' rings apart (by inode) so that tests count only
the project's.
"""

from __future__ import annotations

import asyncio
import os
import warnings

LOOP_ENV = "VELORUNDA_TEST_LOOP"
LOOP = os.environ.get(LOOP_ENV, "asyncio")

# Inodes of the io_uring instances that appeared while an event loop was made.
_loop_ring_inodes: set[int] = set()


def ring_inodes() -> dict[int, str]:
    """{inode: descriptor} of every io_uring instance this process holds open."""
    found = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[io_uring]":
                found[os.stat(f"/proc/self/fd/{fd}").st_ino] = fd
        except FileNotFoundError:  # closed meanwhile
            pass
    return found


def is_loop_ring(inode: int) -> bool:
    return inode in _loop_ring_inodes


def install() -> None:
    """Make every new event loop of this process the chosen kind's."""
    if LOOP == "asyncio":
        return
    if LOOP != "uvloop":
        raise ValueError(f"{LOOP_ENV}={LOOP!r}: expected 'asyncio' or 'uvloop'")
    import uvloop

    class Policy(uvloop.EventLoopPolicy):  # type: ignore[misc, name-defined]
        def new_event_loop(self) -> asyncio.AbstractEventLoop:
            before = set(ring_inodes())
            loop = super().new_event_loop()
            _loop_ring_inodes.update(set(ring_inodes()) - before)
            return loop  # type: ignore[no-any-return]

    with warnings.catch_warnings():  # the policy API is deprecated from 3.14 on
        warnings.simplefilter("ignore", DeprecationWarning)
        asyncio.set_event_loop_policy(Policy())
    loop = asyncio.new_event_loop()
    try:
        if not isinstance(loop, uvloop.Loop):
            raise ValueError(f"{LOOP_ENV}=uvloop but new loops are {type(loop)}")
    finally:
        loop.close()
