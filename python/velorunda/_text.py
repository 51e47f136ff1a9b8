"""The text file object that ``velorunda.open`` returns for modes without "b".

It decodes and encodes like the built-in text files: an incremental decoder of the
chosen encoding, wrapped for universal newlines (``newline=None`` or ``""``) in
``io.IncrementalNewlineDecoder``; on writing, "\\n" becomes ``newline`` (or
``os.linesep`` when it is None) and the encoded bytes are gathered into writes of
about ``CHUNK_SIZE`` bytes.

Reading decodes whole chunks of ``CHUNK_SIZE`` bytes.  Each decoded chunk is kept
with the byte position where it starts and the decoder state at that point, so that
``tell`` can find the byte position of the first character not yet returned; like the
built-in ``tell`` its result is an opaque number that only ``seek`` understands, equal
to the byte position whenever the decoder holds no state there.

The cancellation rules are those of the binary file underneath (see ``_binary``):
read-ahead is never lost, a cancelled write still lands, ``close`` always closes.
Characters are only taken from the decoded chunks once the operation that wants them
has all it needs, so a cancelled ``read`` or ``readline`` gives back nothing.  A
cancelled ``seek`` (or ``truncate``) that must read a few bytes to set the decoder up
still takes effect, and so does a ``truncate`` cancelled while the text it writes out
first is in flight.

Where the built-in text files behave as they do because of how their layers are
stacked, these do what the text means instead:

* ``tell`` works after line iteration and ``readlines`` (the built-in's raises
  "telling position disabled by next() call" until the next seek).
* A ``write`` or ``truncate`` after reading takes place where the characters returned
  so far end, with the encoder as a seek there leaves it; the built-in's takes place
  where its buffer had read ahead to (and its write may put a byte-order mark there).
* A read after a write starts past what was written; the built-in's, while the write
  is not flushed, returns the bytes the write is about to replace.
* In append mode the position after a write is the end of the file, where it went;
  a built-in file reads on from where it was plus the length written, until it
  next asks the system.
* ``seek`` takes integer cookies only (the built-in's also takes floats).
* ``tell`` at the start of the file is 0 whatever was read before; the built-in's may
  then give a number that its ``seek`` takes for a point past the start (and a write
  there gets no byte-order mark).  The built-in's ``tell`` also forgets the line
  endings met so far (``newlines``) when it looks through the first chunk.
* After a write whose text does not encode, the byte-order mark still owed at the
  start of the file is written with the next text (a built-in file forgets it).
* A read that reaches the end of the file leaves it at the end, also past bytes
  that make no character there (dropped with errors="ignore", or a byte-order mark
  begun), as the built-in's ``readline`` and ``read()`` do; its ``read(size)`` leaves
  it before the bytes its decoder held when it read the last chunk.
* After a decoding error, reading resumes past the chunk that failed; the built-in's
  resumes past as many bytes as it had asked for, which depends on the read's size.
"""

from __future__ import annotations

import asyncio
import codecs
import contextlib
import errno
import io
import operator
import os
import re
import warnings
import weakref
from collections.abc import AsyncIterator
from typing import TYPE_CHECKING

from ._binary import (
    _C_LONG_MAX,
    _SSIZE_MAX,
    _SSIZE_MIN,
    CHUNK_SIZE,
    AsyncBinaryFile,
    _next_line,
    _read_lines,
    _size_arg,
    check_truncate_size,
)

if TYPE_CHECKING:
    from types import TracebackType

__all__ = ["AsyncTextFile"]

_ANY_EOL = re.compile(r"\r\n?|\n")
# Codecs whose decoders start by looking for a byte-order mark.
_BOM_CODECS = frozenset({"utf-16", "utf-32", "utf-8-sig"})

# A decoded chunk: (byte position of its first byte, decoder flags there,
#                   the bytes it was decoded from, the text).
_Segment = tuple[int, int, bytes, str]

# A position cookie is laid out as the built-in text files lay out theirs, least
# significant first: the byte position (64 bits), the decoder flags, the bytes to
# feed and the characters to skip (32-bit C ints each), the need-eof flag (8 bits).
# So the two take the same numbers, and refuse the same ones (those of more bits).
# Decoder flags that a C int does not hold (the shift state of the ISO-2022 codecs)
# are kept whole instead: bit 167 marks such a cookie, the flags' high bits follow.
_COOKIE_BITS = 168
_WIDE_FLAGS = 1 << 167
_M32 = (1 << 32) - 1


def _pack(pos: int, flags: int = 0, fed: int = 0, need_eof: int = 0, skip: int = 0) -> int:
    cookie = pos | (flags & _M32) << 64 | fed << 96 | skip << 128 | need_eof << 160
    if flags >> 31:
        cookie |= _WIDE_FLAGS | flags >> 32 << _COOKIE_BITS
    return cookie


def _int32(value: int) -> int:
    return value - (1 << 32) if value >> 31 else value


def _unpack(cookie: int) -> tuple[int, int, int, int, int]:
    """(position, flags, bytes to feed, need eof, characters to skip) of a cookie."""
    pos = cookie & ((1 << 64) - 1)
    fed, skip = _int32(cookie >> 96 & _M32), _int32(cookie >> 128 & _M32)
    if cookie & _WIDE_FLAGS:
        flags = cookie >> _COOKIE_BITS << 32 | cookie >> 64 & _M32
        return pos, flags, fed, cookie >> 160 & 0x7F, skip
    if cookie >> _COOKIE_BITS:
        raise OverflowError("int too big to convert")
    return pos, _int32(cookie >> 64 & _M32), fed, cookie >> 160, skip


def _line_limit(size: int) -> int:
    """The size argument of readline, taken as the built-in text readline takes it:
    an integer that fits a C ssize_t, not None."""
    limit = operator.index(size)
    if not _SSIZE_MIN <= limit <= _SSIZE_MAX:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return limit


def _cr_size(encoding: str) -> int:
    try:
        encoder = codecs.getincrementalencoder(encoding)()
        encoder.encode("\r")  # a byte-order mark, if any, comes with the first
        return len(encoder.encode("\r"))
    except (UnicodeError, LookupError):
        return 0


# The text files that have held text not yet written (a file that has written it
# out since stays in the set until it goes). At the interpreter's end the
# package writes that text out from its atexit callback (write_out_held): a file
# still reachable then never has its finalizer run (a module's globals kept alive by
# the frame of a daemon thread that is still running, for one), and its text would
# be lost without a word.
_holding: weakref.WeakSet[AsyncTextFile] = weakref.WeakSet()


def write_out_held() -> None:
    """Write out, blocking, the text that every text file still open holds.

    For the interpreter's end. A text that cannot be written is reported: the error
    of each such file is raised once all the others are out."""
    while True:
        try:
            files = list(_holding)
            break
        except RuntimeError:
            continue  # a loop still running in another thread took in a text meanwhile
    failed: list[Exception] = []
    for f in files:
        try:
            f._write_held_now()
        except Exception as exc:
            failed.append(exc)
    if len(failed) == 1:
        raise failed[0]
    if failed:
        raise ExceptionGroup("the text held by some files could not be written", failed)


class AsyncTextFile:
    """A file opened in text mode; every I/O method is a coroutine."""

    def __init__(
        self,
        raw: AsyncBinaryFile,
        mode: str,
        encoding: str,
        errors: str,
        newline: str | None,
    ) -> None:
        self._raw = raw
        self._mode = mode
        self._encoding = encoding
        self._errors = errors
        self._newline = newline
        self._readtranslate = newline is None
        self._readnl = newline  # "" (any ending, untranslated), "\n", "\r" or "\r\n"
        self._writenl = newline or os.linesep
        self._writetranslate = newline != "" and self._writenl != "\n"
        self._decoder: codecs.IncrementalDecoder | None = None
        if raw._readable:
            decoder = codecs.getincrementaldecoder(encoding)(errors)
            if not newline:
                decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)  # type: ignore[assignment]
            self._decoder = decoder
        # Decoder flags at the start of a stream: position 0 with them is cookie 0.
        self._start_flags = self._decoder.getstate()[1] if self._decoder else 0
        self._bom_codec = codecs.lookup(encoding).name in _BOM_CODECS
        # The size of an encoded "\r", when the decoder may hold one back.
        self._cr_size = _cr_size(encoding) if raw._readable and not newline else 0
        self._encoder: codecs.IncrementalEncoder | None = None
        # The byte position the encoder's state is for: past the last text written,
        # or where the last seek went.
        self._enc_pos: int | None = None
        self._segs: list[_Segment] = []
        self._used = 0  # characters of self._segs[0] already returned
        # While readlines runs: every chunk decoded since it started (see there).
        self._seen: list[_Segment] | None = None
        # Last point found by _locate: (chunk bytes, characters, byte offset, flags).
        self._mark: tuple[bytes, int, int, int] | None = None
        self._wbuf: list[bytes] = []
        self._wlen = 0

    # -- attributes -------------------------------------------------------------

    @property
    def name(self) -> str | bytes | int:
        return self._raw.name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def encoding(self) -> str:
        return self._encoding

    @property
    def errors(self) -> str:
        return self._errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line endings met so far (universal-newline reading only)."""
        return getattr(self._decoder, "newlines", None)

    @property
    def buffer(self) -> AsyncBinaryFile:
        """The binary file underneath."""
        return self._raw

    @property
    def closed(self) -> bool:
        return self._raw.closed

    def readable(self) -> bool:
        return self._raw.readable()

    def writable(self) -> bool:
        return self._raw.writable()

    def seekable(self) -> bool:
        return self._raw.seekable()

    def fileno(self) -> int:
        return self._raw.fileno()

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return (
            f"<velorunda.AsyncTextFile name={self.name!r} mode={self._mode!r} "
            f"encoding={self._encoding!r}{state}>"
        )

    # -- checks -----------------------------------------------------------------

    def _check_open(self) -> None:
        self._raw._check_open()

    def _check_readable(self) -> None:
        self._raw._check_open()
        if not self._raw._readable:
            raise io.UnsupportedOperation("not readable")

    def _check_writable(self) -> None:
        self._raw._check_open()
        if not self._raw._writable:
            raise io.UnsupportedOperation("not writable")

    async def _settle(self) -> None:
        """Write out pending text and let a cancelled raw read finish."""
        if self._wbuf:
            await self._flush_writes()
        if self._raw._unsettled:
            await self._raw._settle()
            if self._wbuf:  # from a write that waited for the same read, first
                await self._flush_writes()

    # -- decoded chunks -----------------------------------------------------------

    async def _fill(self) -> bool:
        """Decode the next chunk; return False at the end of the file."""
        decoder = self._decoder
        assert decoder is not None
        pending, flags = decoder.getstate()
        start = self._raw._tell_now() - len(pending)
        chunk = await self._raw._read_chunk()
        text = decoder.decode(chunk) if chunk else self._decode_last(chunk)
        if text:
            seg = (start, flags, pending + chunk, text)
            self._segs.append(seg)
            if self._seen is not None:
                self._seen.append(seg)
        return bool(chunk)

    def _decode_last(self, data: bytes) -> str:
        """Decode the bytes that end the file.

        What the decoder still holds then never makes a character (a byte-order mark
        begun: the utf-8-sig decoder keeps it, with any errors argument), and goes:
        a read that reached the end leaves the file at the end, past those bytes, as
        the built-in's readline and read() do (and as a decoder that drops them does).
        """
        decoder = self._decoder
        assert decoder is not None
        text = decoder.decode(data, final=True)
        pending, flags = decoder.getstate()
        if pending:
            decoder.setstate((b"", flags))
        return text

    def _available(self) -> int:
        return sum(len(seg[3]) for seg in self._segs) - self._used

    def _take(self, n: int) -> str:
        """Consume and return n characters (fewer if fewer are decoded)."""
        parts = []
        segs = self._segs
        while n > 0 and segs:
            text = segs[0][3]
            used = self._used
            left = len(text) - used
            if n < left:
                parts.append(text[used : used + n])
                self._used = used + n
                break
            parts.append(text[used:] if used else text)
            n -= left
            del segs[0]
            self._used = 0
        return parts[0] if len(parts) == 1 else "".join(parts)

    def _find_eol(self, text: str, start: int) -> int:
        """Index just past the first line ending in text[start:], or -1."""
        if self._readtranslate:
            end = text.find("\n", start)
            return end + 1 if end >= 0 else -1
        if self._readnl == "":
            m = _ANY_EOL.search(text, start)
            return m.end() if m else -1
        nl = self._readnl
        assert nl is not None
        end = text.find(nl, start)
        return end + len(nl) if end >= 0 else -1

    # -- reading ------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> str:
        """Read up to size characters, or everything up to the end."""
        n = _size_arg(size)  # the argument first, then the file, as the built-in does
        self._check_readable()
        await self._settle()
        if n < 0:
            text = self._decode_last(await self._raw.read())
            return self._take(self._available()) + text
        while self._available() < n:
            if not await self._fill():
                break
        return self._take(n)

    async def readline(self, size: int = -1) -> str:
        """Read one line, with its line ending (at most size characters if size >= 0)."""
        limit = _line_limit(size)
        self._check_readable()
        if self._wbuf or self._raw._unsettled:
            await self._settle()
        segs = self._segs
        if segs:  # the common case: the line lies in the first decoded chunk
            text, used = segs[0][3], self._used
            end = self._find_eol(text, used)
            if end > 0 and (limit < 0 or end - used <= limit):
                if end == len(text):
                    del segs[0]
                    self._used = 0
                    return text[used:] if used else text
                self._used = end
                return text[used:end]
        i, scan, count = 0, self._used, 0  # scan segment i from scan; count chars before
        cr_before = False  # "\r\n" mode: the previous chunk ended with "\r"
        while True:
            if i == len(self._segs):
                if not await self._fill() and i == len(self._segs):
                    return self._take(count)  # end of file: the last line
                continue
            text = self._segs[i][3]
            if cr_before and text.startswith("\n"):
                end = 1
            else:
                end = self._find_eol(text, scan)
            if limit >= 0 and count + (end if end >= 0 else len(text)) - scan >= limit:
                return self._take(limit)
            if end >= 0:
                return self._take(count + end - scan)
            cr_before = self._readnl == "\r\n" and text.endswith("\r")
            count += len(text) - scan
            i, scan = i + 1, 0

    async def readlines(self, hint: int | None = -1) -> list[str]:
        """Read lines until the end, or until their total length exceeds hint."""
        # Every decoded chunk the lines come from, those decoded meanwhile included
        # (_fill adds them): a cancelled call puts back the chunks its lines used up
        # (chunks are only ever taken from the front), so that the next read returns
        # those lines again.
        seen, used = list(self._segs), self._used
        self._seen = seen

        def give_back(lines: list[str]) -> None:
            segs = self._segs
            gone = next((i for i, seg in enumerate(seen) if segs and seg is segs[0]), len(seen))
            segs[:0] = seen[:gone]
            self._used = used

        try:
            return await _read_lines(self.readline, hint, give_back)
        finally:
            if self._seen is seen:
                self._seen = None

    def __aiter__(self) -> AsyncIterator[str]:
        self._check_readable()
        return self

    async def __anext__(self) -> str:
        return await _next_line(self.readline)

    # -- positions ----------------------------------------------------------------

    def _cookie(self) -> int:
        """The position of the next character to return, as tell() reports it."""
        cookie = self._raw_cookie()
        pos = cookie & ((1 << 64) - 1)
        if cookie == _pack(pos, self._start_flags) and (pos == 0 or self._bom_codec):
            # A decoder in its first state: at the start, 0; past it (opened for
            # appending, or after seek(0, 2)) with a codec whose first state waits for
            # a byte-order mark, the plain byte position, where the mark is behind,
            # as the built-in's tell() gives it.  (Other codecs keep their first
            # state: an ISO-2022 decoder set to flags 0 crashes the interpreter.)
            return pos
        return cookie

    def _raw_cookie(self) -> int:
        decoder = self._decoder
        if not self._segs:
            pos = self._raw._tell_now()
            if decoder is None:
                return pos
            pending, flags = decoder.getstate()
            return _pack(pos - len(pending), flags)
        start, flags, raw, text = self._segs[0]
        if self._used == 0:
            return _pack(start, flags)
        assert decoder is not None
        saved = decoder.getstate()
        try:
            k, flags, fed, need_eof, skip = self._locate(flags, raw, text, self._used)
        finally:
            decoder.setstate(saved)
        return _pack(start + k, flags, fed, need_eof, skip)

    def _locate(
        self, flags: int, raw: bytes, text: str, chars: int
    ) -> tuple[int, int, int, int, int]:
        """Find how to reproduce the state after `chars` characters of a chunk.

        Returns (k, flags at k, bytes to feed after k, need_eof, characters to skip):
        the decoder restarted at byte k with those flags and fed that many bytes gives
        `skip` characters that seek drops.  The search starts from the point found by
        the previous call on the same chunk, so that a tell() after every line costs
        in proportion to the line, not to the chunk.
        """
        decoder = self._decoder
        assert decoder is not None
        base_k, base_flags, base_chars = 0, flags, 0
        mark = self._mark
        if mark is not None and mark[0] is raw and mark[1] <= chars:
            _, base_chars, base_k, base_flags = mark
        want = chars - base_chars

        def decoded(k: int) -> int:
            decoder.setstate((b"", base_flags))
            return len(decoder.decode(raw[base_k:k]))

        # The first k whose bytes from base_k decode to `want` characters or more (the
        # count never decreases with k): gallop, then bisect.  That is where the
        # characters returned end (a "\r" held back to see what follows it, or bytes
        # of a character not complete yet, are not returned), and where a write or
        # truncate goes.  (The built-in's tell looks for it too, from a first guess
        # that may land past such a "\r".)
        end = len(raw)
        first: int | None = base_k
        if want:
            lo, width = base_k, want  # decoded(lo) < want
            hi = min(end, base_k + width)
            while hi < end and decoded(hi) < want:
                lo, width = hi, width * 2
                hi = min(end, base_k + width)
            if decoded(hi) < want:
                first = None  # the rest comes with the end of the file
            else:
                if hi - 1 > lo and decoded(hi - 1) < want:
                    lo = hi - 1  # one byte a character: hi is the first
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if decoded(mid) < want:
                        lo = mid
                    else:
                        hi = mid
                first = hi
        if first is not None:
            got = decoded(first)
            pending, k_flags = decoder.getstate()
            if got == want and not pending:
                self._mark = (raw, chars, first, k_flags)
                return first, k_flags, 0, 0, 0
            k = first - 1  # more characters than wanted: from a point before, skip some
        else:
            k = end
        while True:  # step back to a point where the decoder holds no partial input
            got = decoded(k)
            pending, k_flags = decoder.getstate()
            if not pending:
                break
            k -= len(pending)
        self._mark = (raw, base_chars + got, k, k_flags)
        skip = want - got
        fed, got, need_eof = 0, 0, 0
        while got < skip and k + fed < len(raw):
            got += len(decoder.decode(raw[k + fed : k + fed + 1]))
            fed += 1
        if got < skip:
            got += len(decoder.decode(b"", final=True))
            need_eof = 1
        if got < skip:
            raise OSError("can't reconstruct logical file position")
        return k, k_flags, fed, need_eof, skip

    async def tell(self) -> int:
        """Return an opaque position for seek (the byte position in plain cases)."""
        self._check_open()
        if not self._raw.seekable():
            raise io.UnsupportedOperation("underlying stream is not seekable")
        await self._settle()
        return self._cookie()

    async def _reposition(self, pos: int, flags: int | None = None) -> None:
        """Forget decoded read-ahead and put the binary position at byte pos.

        The decoder starts afresh, or, given flags, in that state: then it keeps the
        line endings met so far (``newlines``), as the built-in's does.
        """
        self._segs.clear()
        self._used = 0
        if self._decoder is not None:
            if flags is None:
                self._decoder.reset()
            else:
                self._decoder.setstate((b"", flags))
        await self._raw.seek(pos)

    async def _restore(self, cookie: int) -> int:
        """Put the decoder and the binary position where cookie says; return the
        byte position it names."""
        pos, flags, fed, need_eof, skip = _unpack(cookie)
        # The start of the file is a fresh decoder; any other point a state in it.
        await self._reposition(pos, None if pos == 0 and flags == 0 else flags)
        decoder = self._decoder
        if decoder is not None and skip:
            # Read to the end also when the task is cancelled meanwhile: the decoded
            # characters to skip must go with the bytes, or the next read returns
            # them again.  The cancellation is raised once they are in place.
            read = asyncio.ensure_future(self._raw.read(fed))
            cancelled = False
            while not read.done():
                try:
                    await asyncio.shield(read)
                except asyncio.CancelledError:
                    if read.cancelled():
                        raise
                    cancelled = True
            data = read.result()
            text = decoder.decode(data, final=bool(need_eof))
            if len(text) < skip:
                raise OSError("can't restore logical file position")
            self._segs.append((pos, flags, data, text))
            self._used = skip
            if cancelled:
                raise asyncio.CancelledError
        return pos

    def _end_cookie(self) -> int:
        """The cookie of the point where the characters returned end.

        A universal-newline decoder holds a "\\r" back until it sees what follows it,
        and a cookie taken then restarts past that "\\r" with the decoder holding it.
        The characters returned end before the "\\r" (or just past it, when it is the
        one character of those the cookie skips that was returned): the same point
        for reading, and the one where a write or truncate goes.
        """
        cookie = self._cookie()
        if self._cr_size:
            pos, flags, _, _, skip = _unpack(cookie)
            if flags & 1 and skip == 0 and pos >= self._cr_size:
                return _pack(pos - self._cr_size, flags & ~1)
            if flags & 1 and skip == 1:
                return _pack(pos, flags & ~1)
        return cookie

    def _byte_position(self) -> int:
        """The byte position just past what was returned to the caller."""
        pos, _, fed, _, _ = _unpack(self._end_cookie())
        return pos + fed

    async def seek(self, cookie: int, whence: int = os.SEEK_SET) -> int:
        """Go to a position given by tell(), or to the start or the end."""
        whence = operator.index(whence)  # before the file is checked, as the built-in does
        self._check_open()
        if not self._raw.seekable():
            raise io.UnsupportedOperation("underlying stream is not seekable")
        cookie = operator.index(cookie)
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            cookie = await self.tell()
        elif whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            await self._settle()
            self._segs.clear()
            self._used = 0
            if self._decoder is not None:
                self._decoder.reset()
            end = await self._raw.seek(0, os.SEEK_END)
            self._reset_encoder(end)
            return end
        elif whence != os.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie}")
        if _unpack(cookie)[0] > _C_LONG_MAX:  # refused before anything moves
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        await self._settle()
        pos = await self._restore(cookie)
        self._reset_encoder(pos)
        return cookie

    # -- writing ------------------------------------------------------------------

    def _reset_encoder(self, pos: int) -> None:
        self._enc_pos = pos
        encoder = self._encoder
        if encoder is not None:
            if pos == 0:
                encoder.reset()
            else:
                encoder.setstate(0)

    async def write(self, s: str) -> int:
        """Write a string; return its length in characters."""
        # The argument first, then the file, in the built-in's order.
        if not isinstance(s, str):
            what = "None" if s is None else type(s).__name__
            raise TypeError(f"write() argument must be str, not {what}")
        self._check_writable()
        raw = self._raw
        cancelled = False
        if raw._unsettled:
            # Cancelled while it waits for cancelled reads, the text is written all
            # the same once they have ended (as a write cancelled in flight is), and
            # the cancellation raised then.  What comes after it waits until the
            # text is taken (its gate: see the binary file's write).
            gate = raw._ra.close_gate()
            try:
                cancelled = await raw._settle_before_write(gate)
            finally:
                raw._ra.open_gate(gate)
        try:
            length = len(s)
            if self._writetranslate and "\n" in s:
                s = s.replace("\n", self._writenl)
            encoder = self._encoder
            if self._wbuf and encoder is not None and self._enc_pos is not None:
                # Nothing but writes since the last one (any other call writes the text
                # out first): this text follows it.
                data = encoder.encode(s)
                self._enc_pos += len(data)
                if self._hold(data):
                    await self._flush_writes()
                return length
            at = self._byte_position()
            reading = bool(self._segs or raw._buffered) or at != raw._tell_now()
            if encoder is None:
                encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
                if at != 0:
                    encoder.setstate(0)  # no byte-order mark mid-file
                self._encoder = encoder
            elif at != self._enc_pos:
                # Reading moved the position since the last write or seek: the encoder is
                # put in the state a seek there gives (no byte-order mark mid-file).
                self._reset_encoder(at)
            # Encoded first: text that does not encode leaves reading where it was.
            data = encoder.encode(s)
            self._enc_pos = at + len(data)
            if reading:
                await self._reposition(at)
            elif self._decoder is not None:
                self._decoder.reset()  # as _reposition does: a write forgets what was read
            if self._hold(data):
                await self._flush_writes()
            return length
        finally:
            if cancelled:
                raise asyncio.CancelledError

    def _hold(self, data: bytes) -> bool:
        """Keep encoded text to be written; tell whether a chunk's worth is held."""
        if not self._wbuf:
            _holding.add(self)
        self._wbuf.append(data)
        self._wlen += len(data)
        return self._wlen >= CHUNK_SIZE

    def _take_held(self) -> bytes:
        """The encoded text held, no longer held."""
        data = b"".join(self._wbuf)
        self._wbuf.clear()
        self._wlen = 0
        return data

    def _write_held_now(self) -> None:
        """Write the text held out now, blocking, without the event loop (for the
        finalizer and the interpreter's end). A failure is raised as an OSError
        naming the file."""
        raw = self._raw
        if raw.closed or not self._wbuf:
            return
        try:
            raw._f._write_now(self._take_held())
        except OSError as exc:
            raise OSError(
                exc.errno, f"the text held could not be written: {exc.strerror}", raw.name
            ) from exc

    async def _flush_writes(self) -> None:
        await self._raw.write(self._take_held())

    async def flush(self) -> None:
        """Write out pending text and make the file durable (fsync)."""
        self._check_open()
        if self._wbuf:
            await self._flush_writes()
        await self._raw.flush()

    async def truncate(self, size: int | None = None) -> int:
        """Resize the file to size bytes (the current position if None)."""
        self._check_open()
        if not self._raw._writable:
            raise io.UnsupportedOperation("truncate")
        if size is not None:  # refused before anything moves
            size = check_truncate_size(size)
        raw = self._raw
        if self._wbuf and self._decoder is None and not raw._unsettled:
            # The text held and the truncate after it are issued together: the
            # truncate follows the text in the native file, also when the event
            # loop ends before either has taken place.
            return await raw._write_then_truncate(self._take_held(), size)
        cancelled = False
        held = bool(self._wbuf)
        while True:
            try:
                await self._settle()
                break
            except asyncio.CancelledError:
                if not held:
                    raise  # nothing changed yet: the truncate is simply dropped
                # The text held goes out all the same (a cancelled write takes
                # place): the truncate was asked for, and follows it, as the binary
                # file's does, once cancelled reads have ended too.
                cancelled = True
        try:
            if self._decoder is not None:
                # Back to where the characters returned end, with the decoder as it
                # is there: what was read so far is what the file holds up to there.
                await self._restore(self._end_cookie())
            return await self._raw.truncate(size)
        finally:
            if cancelled:
                raise asyncio.CancelledError

    async def close(self) -> None:
        """Write out pending text and close.  Closing a closed file does nothing."""
        if self._raw.closed:
            return
        try:
            if self._wbuf:
                await self._flush_writes()
            elif self._decoder is not None and self._leaves_offset():
                # The binary file leaves a descriptor given to open at its own
                # position, past the bytes decoded ahead: back to just past the
                # characters returned, for whoever reads the descriptor next.
                with contextlib.suppress(OSError):
                    await self._reposition(self._byte_position())
        finally:
            await self._raw.close()

    def _leaves_offset(self) -> bool:
        raw = self._raw
        return isinstance(raw.name, int) and not raw._unsettled and raw.seekable()

    def __del__(self) -> None:
        # Dropped without close: the text it was given and has not written yet
        # goes out now, as the built-in text file's finalizer flushes; then it is
        # reported in the name and mode the program opened it with (its binary
        # file, going with it, says nothing more). The text first: at the
        # interpreter's end the report may no longer be possible.
        raw = getattr(self, "_raw", None)
        if raw is None or raw.closed:
            return
        raw._reported = True
        failure = None
        if getattr(self, "_wbuf", None):
            try:
                self._write_held_now()
            except OSError as exc:
                failure = exc
        warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)
        if failure is not None:
            # Reported as the interpreter reports what a finalizer raises.
            raise failure

    async def __aenter__(self) -> AsyncTextFile:
        return self

    async def __aexit__(
        self,
        exc_type: type | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()
