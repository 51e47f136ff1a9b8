"""The binary file object that ``velorunda.open`` returns for modes with "b".

It sits on one native ``_velorunda.AsyncFile``, which owns the file position: every
read or write through the position reserves its byte range when it is submitted, so
several operations can be in flight at once without overlapping.

Read-ahead.  ``readline``, line iteration and text mode need to look past what the
caller asked for.  They read ``CHUNK_SIZE`` bytes at a time into a read-ahead buffer
kept here, so that the native position runs ahead of the position the caller sees by
exactly the size of that buffer.  ``tell`` subtracts it; ``seek`` and ``write`` first
hand it back to the native file (one relative seek), so a write lands where the caller
stopped reading.

Cancellation.  A native operation cannot be withdrawn once submitted: it completes
whatever happens to the task that waits for it.  The rules are:

* Reads through the position (``read``, ``readinto``, ``readline``, ``readlines``,
  iteration and the read-ahead of text mode) never lose data. When the waiting task is
  cancelled, the bytes the operation had reserved are kept in the read-ahead buffer as
  soon as they arrive (several cancelled reads in the order they were issued), and the
  next read returns them. The position the caller sees is therefore the one before the
  cancelled read, and a failure of the cancelled read is raised by the next read
  instead of being lost (see ``_readahead``). ``readinto`` reads into memory of its
  own and copies into the caller's buffer only once the bytes are there, so a
  cancelled ``readinto`` never touches the buffer afterwards.
* A cancelled ``write`` still takes place: its range stays reserved and the position
  stays past it, as if the write had completed.  So does one cancelled while it waits
  for cancelled reads to end: it is issued once they have (before the calls made
  after it), and the cancellation raised then.  A write waiting for them is issued
  also when one of them failed (a failed read changes nothing in the file): the
  failure is raised by the next read, not by the write.  The rest of a write the
  system took only in part is written by the native file as part of the same write,
  whether or not anyone waits for it.
* ``read_at`` and ``write_at`` do not use the position; a cancelled ``read_at`` is
  simply dropped, a cancelled ``write_at`` still takes place.
* ``flush`` waits for the writes issued before it.  Cancelled while it waits, it
  still takes place once those writes have ended, and the cancellation is raised
  then.  ``truncate`` and ``fallocate`` are issued once cancelled reads and the calls
  through the position issued before them have taken their place: the native file
  holds each behind the earlier reads and writes over the bytes it changes and carries
  it on by itself, as it does a write, and a cancelled ``truncate`` or ``fallocate``
  takes place all the same.
* A write that nobody waits for any more (its task was cancelled) and that fails
  keeps its failure for the next ``flush`` or ``close``, which raise it once, as the
  built-in file raises there the failure of a write it had buffered: the bytes a
  program handed over never fail to land without a word.  So does the fsync of a
  cancelled ``flush``.

Failures.  A read or write that fails raises the ``OSError``; it never returns a
short count for an error.  A failed read leaves the position where it would be had it
succeeded (past the bytes it asked for, at most at the end of the file).

Order of writes.  Writes whose ranges overlap take effect in the order they were
issued, also when the task waiting for an earlier one was cancelled: the native file
holds a write over bytes that an earlier write still has in flight until that one
ended, and then carries it on by itself, also when the event loop has ended.  Reads
take their place in that order: the native file holds a read until the writes issued
before it over its bytes have ended, and a write until the reads issued before it
over its bytes have.  A write the system took only in part is resumed there, at the
rest of its own range, before anything issued after it over those bytes goes.  A
truncate and a fallocate take their place in that order as a write does.

Calls issued at once.  Every call takes its place (its bytes, the position) in the
order the calls were issued, as if each had been awaited before the next: most take
it at once, and one that cannot holds a turn that the calls after it wait for (see
``_readahead``).
A write (``write`` or ``write_at``) moves all its bytes or fails: one the system took
only in part (a full disk, a FUSE filesystem) is resumed by the native file at its own
range, and fails with ENOSPC if nothing more can be written.  ``write_at`` over bytes
held in the read-ahead hands the read-ahead back first, so the next read sees what it
wrote.
* ``close`` always closes the file, also when the task is cancelled or an error is
  raised while it runs (for instance when an ``async with`` block is left that way).
  It waits for cancelled reads and for writes in flight at most ``close_timeout_ms``;
  a write still in flight then takes place all the same.
"""

from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
import warnings
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Generator, Sequence
from typing import (
    TYPE_CHECKING,
    Any,
    TypeVar,
    cast,
)

import _velorunda

from ._readahead import ReadAhead, lost, wait_uncancelled

if TYPE_CHECKING:
    from types import TracebackType

    from _velorunda import AsyncFile

__all__ = ["AsyncBinaryFile", "CHUNK_SIZE"]

_F = TypeVar("_F", bound="asyncio.Future[Any]")


#: Size of the reads made for read-ahead (``readline``, iteration, text mode).
CHUNK_SIZE = 64 * 1024

# Largest single native read or write.  Linux moves at most a little under 2 GiB per
# system call; larger requests are split so that no transfer comes back short.
_MAX_TRANSFER = 1 << 30

_CLOSED_MSG = "I/O operation on closed file."

# fallocate(2) flags (linux/falloc.h): every flag but KEEP_SIZE changes bytes.
_FALLOC_FL_KEEP_SIZE = 0x01

_fs_fd_call_native = cast("Callable[..., asyncio.Future[None]]", _velorunda._fs_fd_call)
_C_INT_MIN, _C_INT_MAX = -(2**31), 2**31 - 1
_C_LONG_MIN, _C_LONG_MAX = -(2**63), 2**63 - 1
# The C types fallocate and posix_fadvise take (fd, offset, length, mode or advice).
_FD_CALL_TYPES = (
    ("int", _C_INT_MIN, _C_INT_MAX),
    ("long", _C_LONG_MIN, _C_LONG_MAX),
    ("long", _C_LONG_MIN, _C_LONG_MAX),
    ("int", _C_INT_MIN, _C_INT_MAX),
)


def _fd_call_args(fd: Any, offset: Any, length: Any, mode: Any) -> tuple[int, int, int, int]:
    """The arguments of fallocate or posix_fadvise taken as the os module takes
    them: integers (or objects with ``__index__``), in order, and an
    OverflowError with its message for one out of range."""
    fd, offset, length, mode = values = tuple(operator.index(v) for v in (fd, offset, length, mode))
    for value, (name, low, high) in zip(values, _FD_CALL_TYPES):
        if not low <= value <= high:
            raise OverflowError(f"Python int too large to convert to C {name}")
    return fd, offset, length, mode


def check_truncate_size(size: Any) -> int:
    """The size argument of truncate, refused as the built-in files refuse it,
    before anything moves."""
    n = operator.index(size)
    if n < 0:
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
    if n > _C_LONG_MAX:
        raise OverflowError("Python int too large to convert to C long")
    return n


def fd_call(kind: int, fd: Any, offset: Any, length: Any, mode: Any) -> asyncio.Future[None]:
    """Start fallocate or posix_fadvise (``kind``) on descriptor ``fd``."""
    fd, offset, length, mode = _fd_call_args(fd, offset, length, mode)
    return _fs_fd_call_native(kind, fd, mode, offset, length)


Buffer = bytes | bytearray | memoryview
T = TypeVar("T")


_SSIZE_MIN, _SSIZE_MAX = _C_LONG_MIN, _C_LONG_MAX  # a C ssize_t is a long here


def _size_arg(size: int | None) -> int:
    """A size or hint argument as the built-in files take it: None or an integer
    that fits a C ssize_t."""
    if size is None:
        return -1
    try:
        n = operator.index(size)
    except TypeError:
        raise TypeError(
            f"argument should be integer or None, not '{type(size).__name__}'"
        ) from None
    if not _SSIZE_MIN <= n <= _SSIZE_MAX:
        raise OverflowError("cannot fit 'int' into an index-sized integer")
    return n


def _bytes_view(data: Any) -> memoryview:
    if isinstance(data, str):
        raise TypeError("a bytes-like object is required, not 'str'")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
    if view.format == "B" and view.ndim == 1:
        return view  # a strided one is refused by the native write, as below
    if not view.c_contiguous:
        # What the built-in file raises (a cast would raise a TypeError).
        view.release()
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    return view.cast("B")


def _writable_views(ranges: Sequence[tuple[int, Any]]) -> list[tuple[int, memoryview, memoryview]]:
    """The (offset, buffer) pairs of readinto_many as (offset, view, byte view of it).

    Raises TypeError for anything that is not such a pair, after releasing the views
    made so far; the caller releases the others (``_release_views``)."""
    try:
        pairs = tuple(ranges)
    except TypeError:
        raise TypeError(
            "readinto_many() argument must be a sequence of (offset, buffer) pairs"
        ) from None
    views: list[tuple[int, memoryview, memoryview]] = []
    try:
        for i, pair in enumerate(pairs):
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise TypeError(f"readinto_many() range {i} must be an (offset, buffer) pair")
            offset, buffer = pair
            if not isinstance(offset, int):
                raise TypeError(f"readinto_many() range {i} must hold an integer offset")
            try:
                view = memoryview(buffer)
            except TypeError:
                view = None
            if view is None or view.readonly:
                if view is not None:
                    view.release()
                raise TypeError(
                    f"readinto_many() range {i} must hold a read-write bytes-like object, "
                    f"not {type(buffer).__name__}"
                )
            try:
                views.append((offset, view, view.cast("B")))
            except BaseException:
                view.release()
                raise
    except BaseException:
        _release_views(views)
        raise
    return views


def _release_views(views: list[tuple[int, memoryview, memoryview]]) -> None:
    for _, view, byte_view in views:
        byte_view.release()
        view.release()


def _outcome_seen(fut: asyncio.Future[Any]) -> None:
    """Take the outcome of a future nobody waits for (asyncio reports a failure
    never looked at when it goes)."""
    if not fut.cancelled():
        fut.exception()


_Line = TypeVar("_Line", str, bytes)


async def _read_lines(
    readline: Callable[[], Awaitable[_Line]],
    hint: int | None,
    give_back: Callable[[list[_Line]], None],
) -> list[_Line]:
    """Lines until the end, or until their total length exceeds hint (shared by both
    file kinds): the built-in files stop at the first line that takes the total past
    the hint, not at one that reaches it.

    Cancelled, it hands the lines read so far to give_back, which puts them back in
    front of the read-ahead: the next read returns them."""
    limit = _size_arg(hint)
    lines: list[_Line] = []
    total = 0
    try:
        while True:
            line = await readline()
            if not line:
                return lines
            lines.append(line)
            total += len(line)
            if 0 < limit < total:
                return lines
    except asyncio.CancelledError:
        give_back(lines)
        raise


async def _next_line(readline: Callable[[], Awaitable[_Line]]) -> _Line:
    line = await readline()
    if not line:
        raise StopAsyncIteration
    return line


# The binary files of this process that have issued a change (a write, a truncate,
# a fallocate) and are not yet collected: a forked child forgets, in each, the
# changes its parent had in flight.  A file is listed at its first change, not when
# it is made: opening, reading and closing a file pays nothing for this.  (The
# read-ahead lists itself the same way for the reads it holds; see _readahead.)
_changing_files: weakref.WeakSet[AsyncBinaryFile] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    """Run in a forked child: what the parent had in flight on its files runs, and
    ends, in the parent only (its futures never end here)."""
    for f in list(_changing_files):
        f._writes.clear()
        f._unseen = None  # a failure of the parent's write, the parent's to raise


os.register_at_fork(after_in_child=_after_fork_in_child)


class AsyncBinaryFile:
    """A file opened in binary mode; every I/O method is a coroutine."""

    __slots__ = (
        "_f", "_name", "_mode", "_readable", "_writable", "_closed", "_append",
        "_ra", "_writes", "_reported", "_listed", "_seekable", "_unseen", "__weakref__",
    )  # fmt: skip

    def __init__(
        self,
        native: AsyncFile,
        name: str | bytes | int,
        mode: str,
        readable: bool,
        writable: bool,
    ) -> None:
        self._f = native
        self._name = name
        self._mode = mode
        self._readable = readable
        self._writable = writable
        self._closed = False
        # Dropped open: the text file over it, if any, has said so in its own name.
        self._reported = False
        self._append = "a" in mode
        # Bytes read past the caller's position, and cancelled reads still in flight.
        self._ra = ReadAhead()
        native._set_orphan_sink(self._ra.landed)
        # Every write moves all its bytes or fails, its rest written by the native
        # file before what comes after it over those bytes.
        if writable:
            native._set_whole_writes(True)
        # The changes (writes, truncates, fallocates) that have not taken effect yet:
        # their futures, done when they have (see _track).
        self._writes: list[asyncio.Future[Any]] = []
        self._listed = False  # in _changing_files
        # The first failure of a write whose task was cancelled: raised by the next
        # flush or close (see _keep_failure).
        self._unseen: BaseException | None = None
        self._seekable: bool | None = None  # asked of the kernel when first wanted

    # -- attributes -------------------------------------------------------------

    @property
    def name(self) -> str | bytes | int:
        """The path as given to ``open`` (after ``os.fspath``), or the descriptor."""
        return self._name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def native(self) -> AsyncFile:
        """The underlying ``_velorunda.AsyncFile``."""
        return self._f

    def readable(self) -> bool:
        self._check_open()
        return self._readable

    def writable(self) -> bool:
        self._check_open()
        return self._writable

    def seekable(self) -> bool:
        self._check_open()
        if self._seekable is None:
            # As the built-in file asks: a pipe, a FIFO or a socket refuses lseek.
            try:
                os.lseek(self._f.fileno(), 0, os.SEEK_CUR)
                self._seekable = True
            except OSError:
                self._seekable = False
        return self._seekable

    def fileno(self) -> int:
        self._check_open()
        return self._f.fileno()

    def __repr__(self) -> str:
        state = " closed" if self._closed else ""
        return f"<velorunda.{type(self).__name__} name={self._name!r} mode={self._mode!r}{state}>"

    # -- checks -----------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED_MSG)

    def _check_readable(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED_MSG)
        if not self._readable:
            raise io.UnsupportedOperation("read")

    def _check_writable(self) -> None:
        if self._closed:
            raise ValueError(_CLOSED_MSG)
        if not self._writable:
            raise io.UnsupportedOperation("write")

    # -- read-ahead and cancelled reads -------------------------------------------
    # What the text layer uses of this file goes through these few methods.

    @property
    def _buffered(self) -> int:
        return self._ra.buffered

    @property
    def _unsettled(self) -> bool:
        return self._ra.unsettled

    async def _settle(self) -> None:
        """Let cancelled reads finish into the read-ahead; raise a failure they left."""
        if self._ra.unsettled:
            await self._ra.settle()

    def _drop_readahead(self) -> None:
        """Hand the read-ahead back: move the native position to the caller's."""
        n = self._ra.clear()
        if n:
            self._f.seek(-n, 1).result()

    async def _read_native(self, size: int) -> bytes:
        """Read through the native position; size < 0 reads to the end."""
        if size < 0 or size <= _MAX_TRANSFER:
            # To the end in one native read: only the kernel knows where a
            # stream (a pipe, a /proc file) ends.
            return await self._ra.wait(self._f.read(size))
        parts: list[bytes] = []
        remaining = size
        try:
            while remaining != 0:
                want = _MAX_TRANSFER if remaining < 0 else min(remaining, _MAX_TRANSFER)
                chunk = await self._ra.wait(self._f.read(want))
                parts.append(chunk)
                if remaining > 0:
                    remaining -= len(chunk)
                if len(chunk) < want:
                    break
        except asyncio.CancelledError:
            # Keep what was read so far; the cancelled chunk is adopted after it.
            self._ra.append(b"".join(parts))
            raise
        return b"".join(parts)

    async def _read_chunk(self) -> bytes:
        """Return the read-ahead, or the next chunk of the file (empty at the end)."""
        if self._ra.buffered:
            return self._ra.take(self._ra.buffered)
        return await self._read_native(CHUNK_SIZE)

    # -- reading ------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> bytes:
        """Read up to size bytes (all up to the end when size is negative or None)."""
        if self._closed or not self._readable:
            self._check_readable()
        if type(size) is not int or not _SSIZE_MIN <= size <= _SSIZE_MAX:
            size = _size_arg(size)
        ra = self._ra
        # Not ra.unsettled, nothing buffered: read where the properties would cost more.
        if (
            not (ra.buf or ra.turns or ra._orphans or ra._error is not None)
            and size <= _MAX_TRANSFER
        ):
            # One native read: up to size bytes, or to the end when size < 0.  (What
            # ReadAhead.wait does, written out: this is the path of most reads.)
            fut = self._f.read(size)
            issued = ra._issued  # ra.issue(), written out
            ra._issued = issued + 1
            try:
                return await fut
            except asyncio.CancelledError:
                ra.orphan(issued, fut)
                raise
        # Behind other calls, or a read that must wait or changes the read-ahead
        # when it ends: it takes its place in its turn, and the calls after it
        # wait until it has.
        turn = ra.close_gate()
        try:
            await ra.settle(behind=turn)
            have = ra.buffered
            if 0 <= size <= have:
                return ra.take(size)
            if not have and size <= _MAX_TRANSFER:
                fut = self._f.read(size)
                issued = ra.issue()
                ra.open_gate(turn)
                try:
                    return await fut
                except asyncio.CancelledError:
                    ra.orphan(issued, fut)
                    raise
            try:
                rest = await self._read_native(size - have if size >= 0 else -1)
            except asyncio.CancelledError:
                raise  # the read-ahead stays, the cancelled read's bytes join it
            except BaseException:
                ra.take(have)  # failed: the position is past the whole range
                raise
            return ra.take(have) + rest
        finally:
            ra.open_gate(turn)

    async def read_at(self, offset: int, size: int = -1) -> bytes:
        """Read up to size bytes at offset without using or moving the position."""
        if self._closed or not self._readable:
            self._check_readable()
        ra = self._ra
        # Behind calls through the position still waiting for their turn (a write
        # among them goes where they leave the position): it waits for them.
        turn = ra.close_gate() if ra.turns else None
        try:
            if turn is not None:
                await ra.wait_turn(turn)
            if 0 <= size <= _MAX_TRANSFER:
                fut = self._f.read_at(offset, size)
                if turn is not None:
                    ra.open_gate(turn)
                return await fut
            parts: list[bytes] = []
            while size != 0:
                want = _MAX_TRANSFER if size < 0 else min(size, _MAX_TRANSFER)
                chunk = await self._f.read_at(offset, want)
                parts.append(chunk)
                offset += len(chunk)
                if size > 0:
                    size -= len(chunk)
                if len(chunk) < want:
                    break
            return b"".join(parts)
        finally:
            if turn is not None:
                ra.open_gate(turn)

    async def read_many(self, ranges: Sequence[tuple[int, int]]) -> list[bytes]:
        """Read several ``(offset, size)`` ranges at once, without using or moving the
        position: one list of bytes, as ``read_at`` would give for each range."""
        if self._closed or not self._readable:
            self._check_readable()
        return await self._read_many(ranges)

    async def _read_many(self, ranges: Any) -> list[bytes]:
        """The native read_many, after the calls through the position issued before
        it have taken their place."""
        ra = self._ra
        turn = ra.close_gate() if ra.turns else None  # as for read_at
        try:
            if turn is not None:
                await ra.wait_turn(turn)
            fut = self._f.read_many(ranges)
        finally:
            if turn is not None:
                ra.open_gate(turn)
        return await fut

    async def readinto_many(self, ranges: Sequence[tuple[int, Any]]) -> list[int]:
        """Read into several writable bytes-like objects at once, each at the offset
        paired with it, without using or moving the position; return the number of
        bytes read into each (fewer at the end of the file, 0 past it).

        The ranges are read into memory of their own and copied into the buffers once
        every range is there: a cancelled call never touches the buffers afterwards."""
        if self._closed or not self._readable:
            self._check_readable()
        views = _writable_views(ranges)
        try:
            blocks = await self._read_many([(offset, view.nbytes) for offset, view, _ in views])
            for (_, _, byte_view), block in zip(views, blocks):
                byte_view[: len(block)] = block
            return [len(block) for block in blocks]
        finally:
            _release_views(views)

    async def readinto(self, buffer: Any) -> int:
        """Read into a writable bytes-like object; return the number of bytes read."""
        self._check_readable()
        try:
            view = memoryview(buffer)
        except TypeError:
            raise TypeError(
                "readinto() argument must be read-write bytes-like object, "
                f"not {type(buffer).__name__}"
            ) from None
        if view.readonly:
            raise TypeError(
                "readinto() argument must be read-write bytes-like object, "
                f"not {type(buffer).__name__}"
            )
        view = view.cast("B")
        ra = self._ra
        total = len(view)
        turn = None
        if ra.unsettled or ra.buffered or total > _MAX_TRANSFER:
            # Its place taken in its turn, as for read.
            turn = ra.close_gate()
        try:
            if turn is not None:
                await ra.settle(behind=turn)
            have = min(ra.buffered, total)
            if have == total:
                view[:] = ra.take(have)
                return have
            # The rest is read into memory of its own and copied once it is there:
            # the buffer goes back to the caller as soon as a cancellation reaches it.
            if have == 0 and turn is not None and total <= _MAX_TRANSFER:
                fut = self._f.read(total)
                ra.open_gate(turn)  # its place is taken
                rest = await ra.wait(fut)
            else:
                try:
                    rest = await self._read_native(total - have)
                except asyncio.CancelledError:
                    raise
                except BaseException:
                    ra.take(have)
                    raise
        finally:
            if turn is not None:
                ra.open_gate(turn)
        if have:
            view[:have] = ra.take(have)
        view[have : have + len(rest)] = rest
        return have + len(rest)

    async def readline(self, size: int | None = -1) -> bytes:
        """Read one line, up to and including b"\\n" (at most size bytes if size >= 0)."""
        self._check_readable()
        limit = _size_arg(size)
        ra = self._ra
        if not ra.unsettled:
            buf, pos = ra.buf, ra.pos
            end = buf.find(b"\n", pos) + 1
            if end and (limit < 0 or end - pos <= limit):
                return ra.take(end - pos)  # the common case: the line is buffered
        # Where the line ends is known only once its bytes are here: the calls
        # issued after it wait until it has them (its turn).
        turn = ra.close_gate()
        try:
            await ra.settle(behind=turn)
            return await self._readline(limit)
        finally:
            ra.open_gate(turn)

    async def _readline(self, limit: int = -1) -> bytes:
        """readline, in the caller's turn."""
        ra = self._ra
        parts: list[bytes] = []
        got = 0
        try:
            while True:
                buf, pos = ra.buf, ra.pos
                stop = len(buf) if limit < 0 else min(len(buf), pos + limit - got)
                end = buf.find(b"\n", pos, stop) + 1
                if end:
                    parts.append(ra.take(end - pos))
                    break
                if stop < len(buf):  # size limit reached
                    parts.append(ra.take(stop - pos))
                    break
                if pos < len(buf):
                    got += len(buf) - pos
                    parts.append(ra.take(len(buf) - pos))
                if limit >= 0 and got >= limit:
                    break
                chunk = await self._read_native(CHUNK_SIZE)
                if not chunk:
                    break
                ra.replace(chunk)
        except asyncio.CancelledError:
            ra.prepend(b"".join(parts))
            raise
        return b"".join(parts)

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        """Read lines until the end, or until their total size exceeds hint."""
        self._check_readable()
        ra = self._ra
        turn = ra.close_gate()  # the lines follow one another: one turn for all
        try:
            await ra.settle(behind=turn)
            return await _read_lines(self._readline, hint, self._give_back_lines)
        finally:
            ra.open_gate(turn)

    def _give_back_lines(self, lines: list[bytes]) -> None:
        self._ra.prepend(b"".join(lines))

    def __aiter__(self) -> AsyncIterator[bytes]:
        self._check_readable()
        return self

    async def __anext__(self) -> bytes:
        return await _next_line(self.readline)

    # -- writing ------------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Write all of data at the position (at the end in append mode)."""
        self._check_writable()
        view = _bytes_view(data)
        ra = self._ra
        # Behind cancelled reads still in flight, the write waits for them; what
        # comes after it waits until it is issued (its gate).
        gate = ra.close_gate() if ra.unsettled else None
        try:
            cancelled = await self._settle_before_write(gate) if gate is not None else False
            if ra.buffered:
                self._drop_readahead()
            total = view.nbytes
            # Every part is issued now, one after the other in its own range, so that
            # all of them take place also when the event loop ends first.
            issued = [
                self._issue_write(view[at : at + _MAX_TRANSFER])
                for at in range(0, max(total, 1), _MAX_TRANSFER)
            ]
        finally:
            if gate is not None:
                ra.open_gate(gate)
        # The native file writes each part whole (or fails it), also when nobody
        # waits for it any more: a cancelled write goes on by itself.
        for i, fut in enumerate(issued):
            try:
                if cancelled:
                    raise asyncio.CancelledError
                await wait_uncancelled(fut)
            except asyncio.CancelledError:
                for later in issued[i:]:
                    later.add_done_callback(self._keep_failure)
                raise
        return total

    def _keep_failure(self, fut: asyncio.Future[Any]) -> None:
        """Done callback of a write nobody waits for any more: keep its failure (the
        first of them) for the next flush or close to raise."""
        if fut.cancelled():
            return
        exc = fut.exception()
        if exc is not None and self._unseen is None:
            self._unseen = exc

    def _raise_unseen(self) -> None:
        """Raise the kept failure of a cancelled write, once."""
        exc = self._unseen
        if exc is not None:
            self._unseen = None
            raise exc

    async def _wait_write(self, fut: asyncio.Future[int]) -> int:
        """Wait for a write issued; cancelled, the write goes on and its failure is
        kept for the next flush or close."""
        try:
            n: int = await wait_uncancelled(fut)
        except asyncio.CancelledError:
            fut.add_done_callback(self._keep_failure)
            raise
        return n

    def _issue_write(self, view: memoryview) -> asyncio.Future[int]:
        """Issue a write of view through the position (at the end of the file when it
        runs, in append mode); return its future."""
        return self._track(self._f.write(view))

    async def _settle_before_write(self, gate: asyncio.Future[None]) -> bool:
        """Let cancelled reads finish before a write, also when the task is cancelled
        meanwhile: the write was asked for, and is issued after them all the same
        (and after the writes whose gates were closed before gate, from
        ReadAhead.close_gate), also when one of them failed: a failed read changes
        nothing in the file, and its failure is for the next read.  Tells whether
        the task was cancelled; the caller issues the write, opens gate, and raises
        the cancellation then."""
        cancelled = False
        while True:
            try:
                await self._ra.settle(raise_error=False, behind=gate)
                return cancelled
            except asyncio.CancelledError:
                cancelled = True

    def _track(self, fut: _F) -> _F:
        """Keep fut, a change just issued (a write, a truncate, a fallocate) or an
        fsync, among the changes in flight until it is done, and return it: flush
        and close wait for them.

        The native file keeps each in its order (the reads, writes and changes over
        its bytes issued after it wait for it there) and carries it on without the
        event loop, so it takes place also when the loop ends first.  No task's
        cancellation reaches fut.
        """
        if not self._listed:
            self._listed = True
            _changing_files.add(self)
        self._writes.append(fut)
        fut.add_done_callback(self._writes.remove)
        return fut

    async def _after_writes_then(self) -> bool:
        """Wait for every change still in flight before one that must follow them all
        and that the native file does not order (flush), also when the task is
        cancelled meanwhile: the change was asked for once the call got here, and
        takes place after them as a write does.  Tells whether the task was
        cancelled; the caller raises the cancellation once the change is made."""
        self._forget_lost_writes()
        pending = set(self._writes)
        cancelled = False
        while pending:
            try:
                _, pending = await asyncio.wait(pending)
            except asyncio.CancelledError:
                cancelled = True
                pending = {f for f in pending if not f.done() and not lost(f)}
        return cancelled

    def _forget_lost_writes(self) -> None:
        """Forget the writes whose event loop was closed while they waited: nothing
        of theirs ends here any more, so nothing waits for them."""
        self._writes[:] = [fut for fut in self._writes if not lost(fut)]

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Write data at offset without using or moving the position."""
        if self._closed or not self._writable:
            self._check_writable()
        view = _bytes_view(data)
        ra = self._ra
        gate = ra.close_gate() if ra.unsettled else None  # as for write
        try:
            cancelled = False
            if gate is not None:
                cancelled = await self._settle_before_write(gate)
            if ra.buffered:
                ahead = self._f.tell().result()
                if offset < ahead and ahead - ra.buffered < offset + view.nbytes:
                    self._drop_readahead()  # the next read sees what this one writes
            fut = self._track(self._f.write_at(offset, view))
        finally:
            if gate is not None:
                ra.open_gate(gate)
        if cancelled:  # it goes on, as a write cancelled in flight
            fut.add_done_callback(self._keep_failure)
            raise asyncio.CancelledError
        return await self._wait_write(fut)

    # -- positioning and the rest ---------------------------------------------------

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position; return the new absolute position."""
        self._check_open()
        given = offset
        whence = operator.index(whence)
        if whence not in (0, 1, 2):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if not self.seekable():  # a pipe, a FIFO, a socket: the built-in refuses first
            raise io.UnsupportedOperation("File or stream is not seekable.")
        offset = operator.index(offset)
        if not _C_LONG_MIN <= offset <= _C_LONG_MAX:  # refused before anything moves
            raise ValueError(f"cannot fit '{type(given).__name__}' into an offset-sized integer")
        await self._settle()
        if whence == os.SEEK_CUR:
            offset -= self._ra.buffered
        # Where the caller stands, to go back to if the seek is refused.
        before = self._f.tell().result() - self._ra.clear()
        pos: int = -1  # below the first byte, once the read-ahead counts: refused
        if offset >= _C_LONG_MIN:
            try:
                pos = self._f.seek(offset, whence).result()
            except ValueError:  # a negative result, refused by the native file
                pos = -1
        if not 0 <= pos < 1 << 63:  # or kept as a huge unsigned number
            self._f.seek(before, os.SEEK_SET).result()
            raise OSError(22, os.strerror(22))
        return pos

    async def tell(self) -> int:
        """Return the position as the caller sees it."""
        if not self.seekable():  # a stream has no position: lseek's own error
            raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))
        await self._settle()
        return self._tell_now()

    def _tell_now(self) -> int:
        pos: int = self._f.tell().result()
        return pos - self._ra.buffered

    async def truncate(self, size: int | None = None) -> int:
        """Resize the file to size bytes (the position if None); return the size.

        The position is not changed, as with the built-in file objects.
        """
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation("truncate")
        if size is not None:
            size = check_truncate_size(size)
        await self._settle()
        size, fut = self._issue_truncate(size)
        await wait_uncancelled(fut)
        return size

    async def _write_then_truncate(self, data: bytes, size: int | None) -> int:
        """Write data through the position, then truncate to size (the position after
        the write if None), both issued now: the truncate waits for the write in the
        native file, not here, so both take place also when the event loop ends
        first.  For a text file's held text; no cancelled read may be in flight.
        Returns the size."""
        view = memoryview(data)
        if self._ra.buffered:
            self._drop_readahead()
        fut = self._issue_write(view)
        size, truncated = self._issue_truncate(size)
        truncated.add_done_callback(_outcome_seen)  # when the write's failure is raised
        await self._wait_write(fut)
        await wait_uncancelled(truncated)
        return size

    def _issue_truncate(self, size: int | None) -> tuple[int, asyncio.Future[None]]:
        """Issue a truncate to size (the position if None) now; return the size and
        its future.

        The native file orders it behind the reads and writes issued before it over
        the bytes it changes (from the lower of size and the end on), holds those
        issued after it there, and carries it on by itself, also when the event loop
        ends first; close waits for it, and a cancellation of the task that waits
        for it does not reach it."""
        self._drop_readahead()
        pos = self._tell_now()
        if size is None:
            size = pos
        fut: asyncio.Future[None] = self._f.truncate(size)
        if size < pos:
            self._f.seek(pos, os.SEEK_SET).result()  # the position stays where it was
        self._track(fut)
        return size, fut

    async def fallocate(self, offset: int, length: int, mode: int = 0) -> None:
        """``fallocate(2)`` on this file: allocate disk space for ``length`` bytes at
        ``offset`` (mode 0, which also extends the file), or, with ``FALLOC_FL_*``
        flags, keep the size, punch a hole, zero, collapse or insert a range.

        A mode that changes bytes takes effect after the reads and writes issued before
        it, and the next read sees what it made.  Raises ``OSError`` with the errno."""
        self._check_open()
        _, offset, length, mode = _fd_call_args(0, offset, length, mode)
        if mode & ~_FALLOC_FL_KEEP_SIZE:
            await self._settle()
            self._drop_readahead()
        elif self._ra.unsettled:
            # Its turn behind the calls through the position issued before it (a
            # readline reading on); a cancelled read's failure is for the next read.
            await self._ra.settle(raise_error=False)
        # The native file holds it behind the reads and writes issued before it over
        # the bytes it changes (from the lower of offset and the end on), holds those
        # issued after it there, and carries it on by itself, also when the event loop
        # ends first or the task that waits for it is cancelled.  The end it leaves is
        # taken at once (seek(0, SEEK_END) and reads to the end follow it); close waits
        # for it, as for a write.
        fut: asyncio.Future[None] = self._f._fallocate(mode, offset, length)
        self._track(fut)
        await wait_uncancelled(fut)

    async def advise(self, offset: int, length: int, advice: int) -> None:
        """``posix_fadvise`` on this file: tell the kernel how ``length`` bytes at
        ``offset`` (0: to the end) will be used, with an ``os.POSIX_FADV_*`` value."""
        self._check_open()
        await fd_call(_velorunda._FS_FADVISE, self._f.fileno(), offset, length, advice)

    async def flush(self) -> None:
        """Make everything written so far durable (fsync), writes still in flight
        included: it waits for them first."""
        self._check_open()
        cancelled = await self._after_writes_then()
        # The fsync goes on when the task is cancelled, and its failure is kept for
        # the next flush or close: the kernel reports a lost writeback to one
        # fsync only, so a failure dropped here would never be seen again.
        fut = self._track(self._f.flush())  # close waits for it
        try:
            await wait_uncancelled(fut)
        except asyncio.CancelledError:
            fut.add_done_callback(self._keep_failure)
            raise
        except OSError as exc:
            if not cancelled:
                raise
            if self._unseen is None:
                self._unseen = exc
        if cancelled:
            raise asyncio.CancelledError
        self._raise_unseen()

    def _close_if_idle(self) -> bool:
        """Close at once unless reads or writes still have to be waited for; tell
        whether the file is closed."""
        if self._closed:
            return self._unseen is None
        ra = self._ra
        if ra._orphans or ra._error is not None or ra.turns or self._writes:  # unsettled
            return False
        if self._unseen is not None:  # close raises it
            return False
        self._closed = True
        if type(self._name) is int:  # a descriptor given to open: not on the path of names
            self._leave_offset()
        if ra.buf or ra._landing:
            ra.reset()
        self._close_native()
        return True

    async def close(self) -> None:
        """Close the file.  Closing a closed file does nothing."""
        if self._close_if_idle():
            return
        if self._closed:  # a close cancelled before it raised a write's failure
            self._raise_unseen()
            return
        self._closed = True
        gave_up = False
        try:
            # Let cancelled reads and writes in flight end here rather than in the
            # native close, which waits with the event loop blocked.  As long as the
            # native close would wait, at most: what is still stuck then is left to
            # end on its own (a write still takes place), and the native close does
            # not wait for it a second time.
            self._forget_lost_writes()
            waiting = self._ra.in_flight() + self._writes
            if waiting:
                _, pending = await asyncio.wait(waiting, timeout=_close_timeout_s())
                gave_up = bool(pending)
        finally:
            self._leave_offset()
            self._ra.reset()
            self._close_native(wait=not gave_up)
        self._raise_unseen()

    def _leave_offset(self) -> None:
        """Leave a descriptor given to ``open`` at the caller's position, as the
        built-in file leaves it: the native file never moves the descriptor's offset,
        and whoever uses the descriptor next goes on from there."""
        if not isinstance(self._name, int):
            return
        try:
            os.lseek(self._f.fileno(), self._tell_now(), os.SEEK_SET)
        except (OSError, ValueError):  # a pipe; or no running loop to ask the position on
            pass

    def _close_native(self, wait: bool = True) -> None:
        # The read-ahead is gone: a cancelled read that ends from now on (one that
        # close gave up on) has nowhere to go, and is not kept.
        self._f._set_orphan_sink(None)
        # What the native close() does, without a future: a failed close(2) (a
        # network or FUSE filesystem reporting a write it could not carry out)
        # raises its OSError, the file closed all the same.
        self._f._close_impl(wait)

    async def __aenter__(self) -> AsyncBinaryFile:
        return self

    def __aexit__(
        self,
        exc_type: type | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> Awaitable[None]:
        # Not a coroutine: a file closed at once (the usual case) needs no await.
        if self._close_if_idle():
            return CLOSED
        return self.close()

    def __del__(self) -> None:
        try:
            unclosed = not self._closed and not self._reported
        except AttributeError:  # __init__ did not get that far
            return
        if unclosed:
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)


class _Closed:
    """An awaitable done at once, with None: what leaving a file closed at once awaits."""

    __slots__ = ()

    def __await__(self) -> Generator[Any, None, None]:
        return iter(())  # type: ignore[return-value]


CLOSED = _Closed()


def _close_timeout_s() -> float:
    timeout_ms: int = _velorunda.get_config()["close_timeout_ms"]
    return timeout_ms / 1000


def check_not_directory(native: AsyncFile, name: object) -> None:
    """Refuse a directory opened for reading, as the built-in open does."""
    if native._is_directory:
        native._close_impl()
        raise IsADirectoryError(21, os.strerror(21), name)
