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

* Reads through the position (``read``, ``readinto``, ``readline``, iteration and the
  read-ahead of text mode) never lose data.  When the waiting task is cancelled, the
  bytes the operation had reserved are kept in the read-ahead buffer as soon as they
  arrive, and the next read returns them.  The position the caller sees is therefore
  the one before the cancelled read, and a failure of the cancelled read is raised by
  the next read instead of being lost.
* A cancelled ``write`` still takes place: its range stays reserved and the position
  stays past it, as if the write had completed.
* ``read_at`` and ``write_at`` do not use the position; a cancelled ``read_at`` is
  simply dropped, a cancelled ``write_at`` still takes place.
* ``close`` always closes the file, also when the task is cancelled or an error is
  raised while it runs (for instance when an ``async with`` block is left that way).
"""

from __future__ import annotations

import asyncio
import io
import operator
import os
import stat
import warnings
from functools import partial
from typing import (
    TYPE_CHECKING,
    Any,
    Awaitable,
    AsyncIterator,
    Callable,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

if TYPE_CHECKING:
    from types import TracebackType

    from _velorunda import AsyncFile

__all__ = ["AsyncBinaryFile", "CHUNK_SIZE"]


#: Size of the reads made for read-ahead (``readline``, iteration, text mode).
CHUNK_SIZE = 64 * 1024

# Largest single native read or write.  Linux moves at most a little under 2 GiB per
# system call; larger requests are split so that no transfer comes back short.
_MAX_TRANSFER = 1 << 30

_CLOSED_MSG = "I/O operation on closed file."

Buffer = Union[bytes, bytearray, memoryview]
T = TypeVar("T")


def _relay(outer: "asyncio.Future[Any]", inner: "asyncio.Future[Any]") -> None:
    """Copy the outcome of a native future to the future a task waits on."""
    if outer.done():
        return
    if inner.cancelled():
        outer.cancel()
        return
    exc = inner.exception()
    if exc is not None:
        outer.set_exception(exc)
    else:
        outer.set_result(inner.result())


def _prefix_bytes(view: memoryview, count: int) -> bytes:
    return bytes(view[:count])


def _size_arg(size: Optional[int]) -> int:
    if size is None:
        return -1
    try:
        return operator.index(size)
    except TypeError:
        raise TypeError(
            f"argument should be integer or None, not '{type(size).__name__}'"
        ) from None


def _bytes_view(data: Any) -> memoryview:
    if isinstance(data, str):
        raise TypeError("a bytes-like object is required, not 'str'")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(
            f"a bytes-like object is required, not '{type(data).__name__}'"
        ) from None
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view



_Line = TypeVar("_Line", str, bytes)


async def _read_lines(readline: Callable[[], Awaitable[_Line]], hint: Optional[int]) -> List[_Line]:
    """Lines until the end, or until their total length reaches hint (shared by both file kinds)."""
    limit = _size_arg(hint)
    lines: List[_Line] = []
    total = 0
    while True:
        line = await readline()
        if not line:
            return lines
        lines.append(line)
        total += len(line)
        if 0 < limit <= total:
            return lines


async def _next_line(readline: Callable[[], Awaitable[_Line]]) -> _Line:
    line = await readline()
    if not line:
        raise StopAsyncIteration
    return line


class AsyncBinaryFile:
    """A file opened in binary mode; every I/O method is a coroutine."""

    def __init__(
        self,
        native: "AsyncFile",
        name: Union[str, bytes, int],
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
        # Read-ahead: bytes self._rbuf[self._rpos:] lie before the native position.
        self._rbuf = b""
        self._rpos = 0
        # A read whose waiting task was cancelled while it was still in flight:
        # (native future, function turning its result into the bytes it read).
        self._orphan: Optional[Tuple["asyncio.Future[Any]", Optional[Callable[[Any], bytes]]]] = None
        self._orphan_error: Optional[BaseException] = None

    # -- attributes -------------------------------------------------------------

    @property
    def name(self) -> Union[str, bytes, int]:
        """The path as given to ``open`` (after ``os.fspath``), or the descriptor."""
        return self._name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def native(self) -> "AsyncFile":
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
        return True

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

    @property
    def _buffered(self) -> int:
        return len(self._rbuf) - self._rpos

    def _take(self, n: int) -> bytes:
        """Consume and return up to n bytes of read-ahead."""
        pos = self._rpos
        data = self._rbuf[pos : pos + n] if pos or n < len(self._rbuf) else self._rbuf
        self._rpos = pos + len(data)
        if self._rpos >= len(self._rbuf):
            self._rbuf, self._rpos = b"", 0
        return data

    def _append_readahead(self, data: bytes) -> None:
        if data:
            self._rbuf = self._rbuf[self._rpos :] + data
            self._rpos = 0

    def _prepend_readahead(self, data: bytes) -> None:
        if data:
            self._rbuf = data + self._rbuf[self._rpos :]
            self._rpos = 0

    def _drop_readahead(self) -> None:
        """Hand the read-ahead back: move the native position to the caller's."""
        n = self._buffered
        if n:
            self._rbuf, self._rpos = b"", 0
            self._f.seek(-n, 1).result()

    async def _await_read(
        self,
        fut: "asyncio.Future[T]",
        to_bytes: Optional[Callable[[T], bytes]] = None,
    ) -> T:
        """Wait for a native read through the position without losing its data.

        The task waits on a separate future, so a cancellation does not reach the
        native one; the data of a cancelled read is adopted into the read-ahead.
        """
        if fut.done():
            return fut.result()
        outer: "asyncio.Future[T]" = fut.get_loop().create_future()
        fut.add_done_callback(partial(_relay, outer))
        try:
            return await outer
        except asyncio.CancelledError:
            self._orphan = (fut, to_bytes)
            fut.add_done_callback(self._adopt)
            raise

    def _adopt(self, fut: "asyncio.Future[Any]") -> None:
        orphan = self._orphan
        if orphan is None or orphan[0] is not fut:
            return  # already adopted
        self._orphan = None
        if fut.cancelled():
            return
        exc = fut.exception()
        if exc is not None:
            if self._orphan_error is None:
                self._orphan_error = exc
            return
        to_bytes = orphan[1]
        result = fut.result()
        self._append_readahead(to_bytes(result) if to_bytes is not None else result)

    async def _settle(self) -> None:
        """Wait for a cancelled read still in flight; raise the error it left."""
        while self._orphan is not None:
            fut = self._orphan[0]
            if not fut.done():
                await asyncio.wait((fut,))  # never cancels fut
            self._adopt(fut)
        if self._orphan_error is not None:
            exc, self._orphan_error = self._orphan_error, None
            raise exc

    async def _read_native(self, size: int) -> bytes:
        """Read through the native position; size < 0 reads to the end."""
        if size < 0 or size <= _MAX_TRANSFER:
            # To the end in one native read: only the kernel knows where a
            # stream (a pipe, a /proc file) ends.
            return await self._await_read(self._f.read(size))
        parts: List[bytes] = []
        remaining = size
        try:
            while remaining != 0:
                want = _MAX_TRANSFER if remaining < 0 else min(remaining, _MAX_TRANSFER)
                chunk = await self._await_read(self._f.read(want))
                parts.append(chunk)
                if remaining > 0:
                    remaining -= len(chunk)
                if len(chunk) < want:
                    break
        except BaseException:
            # Keep what was read so far; a cancelled chunk is adopted after it.
            self._append_readahead(b"".join(parts))
            raise
        return b"".join(parts)

    async def _read_chunk(self) -> bytes:
        """Return the read-ahead, or the next chunk of the file (empty at the end)."""
        if self._buffered:
            return self._take(self._buffered)
        return await self._read_native(CHUNK_SIZE)

    # -- reading ------------------------------------------------------------------

    async def read(self, size: Optional[int] = -1) -> bytes:
        """Read up to size bytes (all up to the end when size is negative or None)."""
        self._check_readable()
        size = _size_arg(size)
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        have = self._buffered
        if have:
            if 0 <= size <= have:
                return self._take(size)
            rest = await self._read_native(size - have if size >= 0 else -1)
            return self._take(have) + rest
        if 0 <= size <= _MAX_TRANSFER:
            return await self._await_read(self._f.read(size))
        return await self._read_native(size)

    async def read_at(self, offset: int, size: int = -1) -> bytes:
        """Read up to size bytes at offset without using or moving the position."""
        if self._closed or not self._readable:
            self._check_readable()
        if 0 <= size <= _MAX_TRANSFER:
            return await self._f.read_at(offset, size)
        parts: List[bytes] = []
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

    async def read_many(self, ranges: Sequence[Tuple[int, int]]) -> List[bytes]:
        """Read several ``(offset, size)`` ranges at once, without using or moving the
        position: one list of bytes, as ``read_at`` would give for each range."""
        if self._closed or not self._readable:
            self._check_readable()
        return await self._f.read_many(ranges)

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
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        have = min(self._buffered, len(view))
        if have:
            # Copy now, consume only once the rest has arrived: a cancellation
            # below leaves the read-ahead as it was.
            view[:have] = self._rbuf[self._rpos : self._rpos + have]
            if have == len(view):
                self._take(have)
                return have
        total = len(view)
        done = have
        while done < total:
            target = view[done : done + _MAX_TRANSFER]
            n = await self._await_read(
                self._f.readinto(target), partial(_prefix_bytes, target)
            )
            if done == have:
                self._take(have)
            done += n
            if n < len(target):
                break
        return done

    async def readline(self, size: Optional[int] = -1) -> bytes:
        """Read one line, up to and including b"\\n" (at most size bytes if size >= 0)."""
        self._check_readable()
        limit = _size_arg(size)
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        buf, pos = self._rbuf, self._rpos
        end = buf.find(b"\n", pos) + 1
        if end and (limit < 0 or end - pos <= limit):
            return self._take(end - pos)  # the common case: the line is buffered
        parts: List[bytes] = []
        got = 0
        try:
            while True:
                buf, pos = self._rbuf, self._rpos
                stop = len(buf) if limit < 0 else min(len(buf), pos + limit - got)
                end = buf.find(b"\n", pos, stop) + 1
                if end:
                    parts.append(self._take(end - pos))
                    break
                if stop < len(buf):  # size limit reached
                    parts.append(self._take(stop - pos))
                    break
                if pos < len(buf):
                    got += len(buf) - pos
                    parts.append(self._take(len(buf) - pos))
                if limit >= 0 and got >= limit:
                    break
                chunk = await self._read_native(CHUNK_SIZE)
                if not chunk:
                    break
                self._rbuf, self._rpos = chunk, 0
        except BaseException:
            self._prepend_readahead(b"".join(parts))
            raise
        return b"".join(parts)

    async def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Read lines until the end, or until their total size reaches hint."""
        return await _read_lines(self.readline, hint)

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
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        if self._buffered:
            self._drop_readahead()
        total = view.nbytes
        if total > _MAX_TRANSFER:
            done = 0
            while done < total:
                done += await self.write(view[done : done + _MAX_TRANSFER])
            return total
        n: int = await self._f.write(data)
        if n < total:
            # A short transfer (disk full, signal): the native position is already
            # past the whole range, so the rest goes to its place explicitly.
            await self._write_rest(view, n)
        return total

    async def _write_rest(self, view: memoryview, done: int) -> None:
        end = await self._f.tell()
        start = end - view.nbytes
        while done < view.nbytes:
            n = await self._f.write_at(start + done, view[done:])
            if n == 0:
                raise OSError(28, os.strerror(28))
            done += n

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Write data at offset without using or moving the position."""
        if self._closed or not self._writable:
            self._check_writable()
        view = _bytes_view(data)
        done = 0
        total = view.nbytes
        while True:
            n = await self._f.write_at(offset + done, view[done:] if done else data)
            done += n
            if done >= total or n == 0:
                return done

    # -- positioning and the rest ---------------------------------------------------

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position; return the new absolute position."""
        self._check_open()
        offset = operator.index(offset)
        whence = operator.index(whence)
        if whence not in (0, 1, 2):
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        if whence == os.SEEK_CUR:
            offset -= self._buffered
        self._rbuf, self._rpos = b"", 0
        before = self._f.tell().result() if offset < 0 else 0
        try:
            pos: int = self._f.seek(offset, whence).result()
        except ValueError:  # a negative result, refused by the native file
            pos = -1
        if not 0 <= pos < 1 << 63:  # or kept as a huge unsigned number
            self._f.seek(before, os.SEEK_SET).result()
            raise OSError(22, os.strerror(22))
        return pos

    async def tell(self) -> int:
        """Return the position as the caller sees it."""
        self._check_open()
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        return self._tell_now()

    def _tell_now(self) -> int:
        pos: int = self._f.tell().result()
        return pos - self._buffered

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resize the file to size bytes (the position if None); return the size.

        The position is not changed, as with the built-in file objects.
        """
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation("truncate")
        if size is not None:
            size = operator.index(size)
            if size < 0:
                raise OSError(22, os.strerror(22))
        if self._orphan is not None or self._orphan_error is not None:
            await self._settle()
        self._drop_readahead()
        pos = self._tell_now()
        if size is None:
            size = pos
        await self._f.truncate(size)
        if size < pos:
            self._f.seek(pos, os.SEEK_SET).result()
        return size

    async def flush(self) -> None:
        """Make everything written so far durable (fsync)."""
        self._check_open()
        await self._f.flush()

    async def close(self) -> None:
        """Close the file.  Closing a closed file does nothing."""
        if self._closed:
            return
        self._closed = True
        try:
            if self._orphan is not None and not self._orphan[0].done():
                # Let the cancelled read finish here rather than in the native close,
                # which waits with the event loop blocked.
                await asyncio.wait((self._orphan[0],))
        finally:
            self._orphan = None
            self._rbuf, self._rpos = b"", 0
            self._close_native()

    def _close_native(self) -> None:
        fut = self._f.close()
        if fut is not None and fut.done():
            fut.result()

    async def __aenter__(self) -> "AsyncBinaryFile":
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type],
        exc: Optional[BaseException],
        tb: "Optional[TracebackType]",
    ) -> None:
        await self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, source=self)


def check_not_directory(native: "AsyncFile", name: object) -> None:
    """Refuse a directory opened for reading, as the built-in open does."""
    fd = native.fileno()
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        native._close_impl()
        raise IsADirectoryError(21, os.strerror(21), name)
