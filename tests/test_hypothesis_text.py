"""Random calls of every text file method, checked against the built-in text file.

Each example draws a file content (every kind of line ending, characters of one to
four bytes, sometimes a run long enough to cross the read chunk, sometimes a byte no
codec of the example decodes), an encoding, ``errors``, ``newline``, a mode and a
sequence of calls with ordinary and odd arguments.  The same sequence runs on a
velorunda text file and on a built-in text file over a copy of the same bytes:
results, exceptions (class, errno for OSError, message where velorunda gives the
built-in's) and the final file bytes must agree.  ``tell`` cookies are opaque: what
is compared is what seeking to them and reading gives.

Where the built-in's behaviour comes from the way its layers are stacked, not from
what the text means, velorunda keeps its own (see ``_text``), and the built-in file
is first brought to the same point:

* ``next(f)`` and ``readlines`` on a built-in text file disable ``tell`` until a
  seek: velorunda's ``tell`` works after them.  The built-in side runs iteration as
  ``readline`` and ``readlines`` as the loop it makes of ``next`` (which breaks once
  the total length exceeds the hint); ``test_readlines_emulation_matches_the_builtin``
  holds that loop to the built-in's ``readlines``.
* A built-in text file writes and truncates where its buffer read ahead to, not where
  the text returned so far ends: velorunda does both at the text position.  Before a
  ``write`` or ``truncate`` on a readable built-in file, the test seeks it to its own
  ``tell()`` (the point where the characters returned end), which drops its
  read-ahead.
* A built-in text file keeps what it is given to write until its buffer fills or
  it is flushed, and a read in between reads the bytes the write will replace: the
  written bytes land after what that read returned.  velorunda's read after a write
  starts past what was written, as a binary file's does.  The built-in side
  flushes after each write.
* Where the characters returned end, after a "\\r" held back: see ``returned_end``.
* After a write in append mode, a built-in buffered file reads on from where the
  write would have landed without the append, until it asks the system where it
  is: velorunda reads on from the end of the file, where the write went.  The
  built-in side asks (a ``tell()``) after each such write.
* A ``read(size)`` that reaches the end of the file leaves a built-in file before
  the bytes its decoder held when it read the last chunk, where they make no
  character (dropped with errors="ignore", or a byte-order mark begun): its ``tell``
  starts from that chunk's bytes.  Its ``readline`` and ``read()`` leave it at the
  end, as velorunda's reads all do.  After a ``read(size)`` that comes back short
  the built-in side reads on once (nothing comes), as they do.
* After a decoding error, each file resumes reading past what it had read ahead,
  which is its own affair: the comparison ends at the first decoding error.
* The built-in's ``tell`` starts its decoder afresh when it scans the first chunk
  of the file, which forgets the line endings met so far: ``newlines`` is compared
  only before the first call that tells (tell, seek(0, 1), and write or truncate on
  the built-in side).
"""

import asyncio
import codecs
import io
from functools import partial

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velorunda
from long_data import first_difference
from velorunda._binary import CHUNK_SIZE

# Characters of one to four bytes in UTF-8, a surrogate pair in UTF-16, some not in
# Latin-1 or Shift JIS, and every line ending (also "\r" then "\n" in two tokens).
TOKENS = ["a", "word ", " ", "é", "€", "日本", "😀", "\n", "\r", "\r\n", "\r\r\n", "\n\r"]
# Written text may hold a lone surrogate too: encoded by surrogateescape only.
WRITE_TOKENS = [*TOKENS, "\udcff"]

ENCODINGS = [
    *["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-32", "latin-1", "cp1252"],
    *["shift_jis", "gb18030", "big5", "iso2022_jp"],  # iso2022_jp: decoder with a state (read)
]
ENCODINGS_AND_ERRORS = st.one_of(
    st.tuples(
        st.sampled_from(ENCODINGS),
        st.sampled_from([None, "strict", "replace", "ignore", "backslashreplace"]),
    ),
    st.tuples(st.just("ascii"), st.sampled_from(["strict", "replace", "surrogateescape"])),
)
NEWLINES = [None, "", "\n", "\r", "\r\n"]
MODES = ["r", "r+", "r+", "w", "w+", "w+", "a", "a+", "a+", "x", "x+"]

texts = st.lists(st.sampled_from(TOKENS), max_size=40).map("".join)
# A run of one character long enough to cross the read chunk, placed in the text.
long_runs = st.one_of(
    st.none(),
    st.tuples(
        st.integers(0, 40),
        st.sampled_from(["x", "é", "日"]),
        st.sampled_from([CHUNK_SIZE // 2 - 1, CHUNK_SIZE // 2 + 3, CHUNK_SIZE + 5]),
    ),
)
# A byte that does not decode (in UTF-8, ASCII and the multibyte codecs), or none.
bad_bytes = st.one_of(st.none(), st.tuples(st.integers(0, 200), st.sampled_from([b"\xff"])))

small_sizes = st.one_of(st.integers(-2, 80), st.sampled_from([None, CHUNK_SIZE - 1, 200_000]))
odd_sizes = st.sampled_from([4096, CHUNK_SIZE + 1, 1.5, "3", -(1 << 40), 1 << 63, -(1 << 63) - 1])
hints = st.one_of(st.integers(-1, 60), st.sampled_from([None, 1000, 2.5, "4"]))
texts_written = st.lists(st.sampled_from(WRITE_TOKENS), max_size=12).map("".join)

# Reads, writes, tells and seeks to their cookies most of the time; the rest now and then.
ordinary_calls = st.one_of(
    st.tuples(st.just("read"), small_sizes),
    st.tuples(st.just("readline"), small_sizes),
    st.tuples(st.just("next")),
    st.tuples(st.just("write"), texts_written),
    st.tuples(st.just("tell")),
    st.tuples(st.just("seek_cookie"), st.integers(0, 20)),  # to a cookie tell() returned
    st.tuples(st.just("seek"), st.sampled_from([(0, 0), (0, 2)])),
)
odd_calls = st.one_of(
    st.tuples(st.sampled_from(["read", "readline"]), odd_sizes),
    st.tuples(st.just("readlines"), hints),
    st.tuples(st.just("write"), st.sampled_from([b"bytes", None, 5])),
    st.tuples(
        st.just("seek"),
        st.sampled_from([(0, 1), (5, 1), (-3, 2), (3, 2), (-1, 0), (0, 3), (0, None), (0, 1.0)]),
    ),
    st.tuples(st.just("seek"), st.tuples(st.integers(0, 12), st.just(0))),  # a byte position
    # Far cookies: a position with decoder flags, one past what a cookie holds.  Only
    # integers: velorunda refuses other cookies (test_seek_takes_integer_cookies_only).
    st.tuples(st.just("seek"), st.sampled_from([(2**64 + 3, 0), (2**168, 0), (2**264, 0)])),
    st.tuples(st.just("truncate"), st.one_of(st.none(), st.integers(-1, 40), st.just("2"))),
    st.tuples(st.just("flush")),
    st.tuples(st.just("newlines")),
    st.tuples(st.just("close")),
)
calls = st.one_of(ordinary_calls, ordinary_calls, ordinary_calls, odd_calls)


def lone_surrogate(text):
    return isinstance(text, str) and "\udcff" in text


def made_up_cookie(call):
    # A number tell() did not give, past the start: both files set the decoder to the
    # flags it holds, and the interpreter's ISO-2022 decoders crash in some states.
    return call[0] == "seek" and call[1][1] == 0 and isinstance(call[1][0], int) and call[1][0] > 0


TELLING = {"tell", "seek_cookie", "write", "truncate"}


def without_newlines_after_tell(sequence):
    told = False
    result = []
    for call in sequence:
        if call[0] == "newlines" and told:
            call = ("newlines not compared",)
        told = told or call[0] in TELLING or (call[0] == "seek" and call[1][1] == 1)
        result.append(call)
    return result


def file_bytes(text, long_run, bad, encoding):
    if long_run is not None:
        at, char, length = long_run
        text = text[:at] + char * length + text[at:]
    # ASCII files keep their other bytes: the errors argument decides what they become.
    data = text.encode("utf-8" if encoding == "ascii" else encoding, "replace")
    if bad is not None:
        at, byte = bad
        data = data[:at] + byte + data[at:]
    return data


# -- the two sides -------------------------------------------------------------------


class BuiltinSide:
    """The built-in text file, called as velorunda's methods are awaited."""

    def __init__(self, f, newline):
        self.f = f
        self.universal = newline in (None, "")
        self.cookies = []

    def drop_readahead(self):
        f = self.f
        if not f.closed and f.readable():
            cookie = returned_end(f.tell(), self.universal, f.encoding)
            # The start of the file: after a read, the built-in's tell() gives it with
            # the decoder's flags, and its seek() takes that for a point past the
            # start (a write there gets no byte-order mark).  velorunda's tell() is 0.
            f.seek(0 if byte_position(cookie) == 0 else cookie)

    def goes_through(self, name, arg):
        """Whether a write or truncate will not be refused (then nothing is dropped)."""
        f = self.f
        if f.closed or not f.writable():
            return False
        if name == "truncate":
            return arg is None or isinstance(arg, int) and arg >= 0
        if not isinstance(arg, str):
            return False
        try:
            codecs.encode(arg, f.encoding, f.errors)
        except UnicodeError:
            return False
        return True

    def call(self, name, *args):
        f = self.f
        if name == "next":
            iter(f)  # refuses a closed file
            line = f.readline()
            if not line:
                return "stop"
            return line
        if name == "readlines":
            return builtin_readlines(f, *args)
        if name in ("write", "truncate") and self.goes_through(name, args[0] if args else None):
            self.drop_readahead()
        if name == "write":
            written = f.write(*args)
            f.flush()  # a read that follows starts past what was written
            if "a" in f.mode:
                f.tell()  # the buffer learns that the write moved the position to the end
            return written
        if name == "tell":
            cookie = f.tell()
            self.cookies.append(cookie)
            return "cookie"
        if name == "seek_cookie":
            return seek_cookie(f, self.cookies, args[0])
        if name == "seek":
            return seek_result(f.seek(*seek_args(args[0])), args[0], self.cookies)
        if name == "newlines":
            return f.newlines
        if name == "newlines not compared":
            return None
        result = getattr(f, name)(*args)
        if name == "read" and isinstance(args[0], int) and len(result) < args[0]:
            # Short: at the end of the file.  Read on once, as its readline and read()
            # do there, which forgets the bytes the last chunk began with: tell() then
            # gives the end, also past bytes that never made a character (see
            # test_reading_to_the_end_past_bytes_that_make_no_character).
            assert f.read() == "", "a read that came back short was not at the end"
        return result


def byte_position(cookie):
    """Where a built-in cookie leaves the file: its position and the bytes it feeds."""
    return (cookie & ((1 << 64) - 1)) + (cookie >> 96 & 0xFFFFFFFF)


def returned_end(cookie, universal, encoding):
    """The cookie of the point where the characters returned so far end.

    A universal-newline decoder holds a "\\r" back until it sees what follows.  The
    built-in's tell() guesses a byte offset from the ratio of bytes to characters
    and takes the first point from there that holds no partial character: that may
    be past such a "\\r" (a cookie with the "\\r" pending and nothing to skip).  The
    characters returned end before it (or just past it, when the "\\r" is the one
    character skipped), and velorunda writes there.
    """
    pos, flags = cookie & ((1 << 64) - 1), cookie >> 64 & 0xFFFFFFFF
    skip = cookie >> 128 & 0xFFFFFFFF  # the need-eof flag above it
    if universal and flags & 1:
        cr = len("\r\r".encode(encoding)) - len("\r".encode(encoding))
        if skip == 0 and pos >= cr:
            return pos - cr | (flags & ~1) << 64
        if skip == 1:
            return pos | (flags & ~1) << 64
    return cookie


def builtin_readlines(f, hint):
    # What IOBase.readlines does with next(): stop once the total exceeds the hint.
    if hint is not None and not isinstance(hint, int):
        return f.readlines(hint)  # raises TypeError
    lines, total = [], 0
    iter(f)
    while line := f.readline():
        lines.append(line)
        if hint is not None and hint > 0 and len(line) > hint - total:
            break
        total += len(line)
    return lines


def seek_cookie(f, cookies, k):
    if not cookies:
        return "no cookie"
    cookie = cookies[k % len(cookies)]
    return "seek" if f.seek(cookie) == cookie else "seek returned another number"


def seek_args(args):
    return args if args[1] is not None else args[:1]  # (0, None): no whence given


def seek_result(result, args, cookies):
    if args[1] == 1:  # seek(0, 1) returns the cookie of the position: kept as tell's
        cookies.append(result)
        return "cookie"
    return result


class VelorundaSide:
    def __init__(self, f):
        self.f = f
        self.cookies = []

    async def call(self, name, *args):
        f = self.f
        if name == "next":
            try:
                return await f.__aiter__().__anext__()
            except StopAsyncIteration:
                return "stop"
        if name == "tell":
            self.cookies.append(await f.tell())
            return "cookie"
        if name == "seek_cookie":
            if not self.cookies:
                return "no cookie"
            cookie = self.cookies[args[0] % len(self.cookies)]
            return "seek" if await f.seek(cookie) == cookie else "seek returned another number"
        if name == "seek":
            return seek_result(await f.seek(*seek_args(args[0])), args[0], self.cookies)
        if name == "newlines":
            return f.newlines
        if name == "newlines not compared":
            return None
        return await getattr(f, name)(*args)


def kind(exc):
    """What is compared of an exception."""
    if isinstance(exc, io.UnsupportedOperation):
        return f"UnsupportedOperation {exc}"
    if isinstance(exc, UnicodeError):
        return type(exc).__name__
    if isinstance(exc, OSError):
        return f"OSError {exc.errno}" if exc.errno is not None else f"OSError {exc}"
    return f"{type(exc).__name__} {exc}"


def outcome(call):
    try:
        return "ok", call()
    except Exception as exc:
        return kind(exc), None


async def async_outcome(coro):
    try:
        return "ok", await asyncio.wait_for(coro, 60)
    except Exception as exc:
        return kind(exc), None


def show(result):
    text = repr(result)
    return text if len(text) < 300 else text[:300] + "..."


@settings(
    max_examples=1000,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    text=texts,
    long_run=long_runs,
    bad=bad_bytes,
    encoding_errors=ENCODINGS_AND_ERRORS,
    newline=st.sampled_from(NEWLINES),
    mode=st.sampled_from(MODES),
    sequence=st.lists(calls, max_size=20),
)
def test_text_files_agree_with_the_builtin(
    tmp_path, text, long_run, bad, encoding_errors, newline, mode, sequence
):
    encoding, errors = encoding_errors
    sequence = without_newlines_after_tell(sequence)
    if encoding in ("utf-8-sig", "utf-16", "utf-32") and errors in (None, "strict"):
        # A built-in file forgets the byte-order mark it owes when text fails to
        # encode; velorunda writes it with the next text (see _text).
        sequence = [c for c in sequence if not (c[0] == "write" and lone_surrogate(c[1]))]
    if encoding.startswith("iso2022"):
        sequence = [call for call in sequence if not made_up_cookie(call)]
        # Read only: the built-in side's seek before each write (see drop_readahead)
        # sets the encoder's state, and an ISO-2022 encoder then designates ASCII
        # again ("\x1b(B") where velorunda's, with nothing moved, goes on as it was.
        mode = "r"
    data = file_bytes(text, long_run, bad, encoding)
    agree(tmp_path, data, mode, encoding, errors, newline, sequence)


def agree(tmp_path, data, mode, encoding, errors, newline, sequence):
    """Run the calls on both files over a copy of data each; fail where they differ."""
    ours_path, theirs_path = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    for path in (ours_path, theirs_path):
        path.unlink(missing_ok=True)
        if "x" not in mode:
            path.write_bytes(data)
    kwargs = dict(encoding=encoding, errors=errors, newline=newline)

    async def main():
        got = []
        f = await velorunda.open(ours_path, mode, **kwargs)
        side = VelorundaSide(f)
        try:
            for name, *args in sequence:
                got.append(await async_outcome(side.call(name, *args)))
        finally:
            await f.close()
        return got

    ours = asyncio.run(main())
    with open(theirs_path, mode, **kwargs) as theirs:
        theirs._CHUNK_SIZE = CHUNK_SIZE  # decodes as far ahead as velorunda does
        side = BuiltinSide(theirs, newline)
        expected = [outcome(partial(side.call, name, *args)) for name, *args in sequence]
    where = f"{mode!r} {encoding} errors={errors} newline={newline!r}, calls {sequence}"
    for i, (call, a, b) in enumerate(zip(sequence, ours, expected)):
        if a != b:
            if isinstance(a[1], str) and isinstance(b[1], str):
                detail = first_difference(a[1], b[1])
            else:
                detail = f"velorunda {show(a)}, built-in {show(b)}"
            pytest.fail(f"step {i} {call}: {detail} ({where})")
        if a[0] == "UnicodeDecodeError":
            # Each had read ahead as far as it reads ahead: from here on, reading and
            # writing resume at points of their own.
            return
    ours_bytes, theirs_bytes = ours_path.read_bytes(), theirs_path.read_bytes()
    assert ours_bytes == theirs_bytes, f"file bytes {first_difference(ours_bytes, theirs_bytes)}"


# -- the built-in side's readlines -------------------------------------------------


def test_readlines_emulation_matches_the_builtin(tmp_path):
    """The loop the hypothesis test runs on the built-in side is the built-in's own."""
    path = tmp_path / "lines.txt"
    path.write_bytes("ab\r\ncd\né\n\nlast".encode())
    for hint in (-1, 0, 1, 3, 4, 5, 8, 9, None):
        with open(path) as f, open(path) as g:
            assert builtin_readlines(f, hint) == g.readlines(hint), hint
    with open(path) as f:
        with pytest.raises(TypeError):
            builtin_readlines(f, "4")


# -- examples found, and what the built-in side is brought to ----------------------

SEEK_INTO_THE_MARK = [("seek", (1, 0)), ("read", 1), ("write", "a")]
TELL_AT_THE_END = [("read", 1), ("read", 1), ("tell",), ("write", "b")]
TELL_AT_THE_END += [("seek_cookie", 0), ("read", None)]
# (bytes, mode, encoding, errors, newline, calls): examples run as the random ones are.
FIXED_EXAMPLES = [
    # An empty file's byte-order mark ("".encode("utf-16")), read from its second
    # byte: the read decodes nothing and drops b"\xfe" at the end of the file.
    (b"\xff\xfe", "r+", "utf-16", "ignore", None, SEEK_INTO_THE_MARK),
    (b"\xff\xfe", "r+", "utf-16", "ignore", "", [*SEEK_INTO_THE_MARK[:2], ("truncate", None)]),
    (b"\xff\xfe\x00\x00", "r+", "utf-32", "ignore", None, SEEK_INTO_THE_MARK),
    (b"\xef\xbb", "r+", "utf-8-sig", "ignore", "\n", [("read", 1), ("write", "a")]),
    # Characters returned, then half a surrogate pair and the end of the file.
    (b"a\x00\x00\xd8", "r+", "utf-16-le", "ignore", None, TELL_AT_THE_END),
    (b"a\x00\x00\xd8", "r+", "utf-16-le", "ignore", None, [("read", 3), ("write", "b")]),
    # Nothing dropped: "replace" returns a character for the bytes.
    (b"\xff\xfe", "r+", "utf-16", "replace", None, SEEK_INTO_THE_MARK),
    # The line is a "\r" that only the end of the file let out, with the replacement
    # character after it: the built-in's cookie skips the "\r" and needs the end.
    (b"\xff\xfe\r\x00\xff", "r+", "utf-16", "replace", None, [("next",), ("write", "a")]),
    (b"\xff\xfe\r\x00\xff", "r+", "utf-16", "replace", "", [("readline", -1), ("truncate", None)]),
]


@pytest.mark.parametrize("data, mode, encoding, errors, newline, sequence", FIXED_EXAMPLES)
def test_fixed_examples_agree_with_the_builtin(
    tmp_path, data, mode, encoding, errors, newline, sequence
):
    agree(tmp_path, data, mode, encoding, errors, newline, sequence)


# (bytes, encoding, errors, where reading starts, the read, the built-in's byte
# position after it, "a" as written there): the read reaches the end of the file, where
# bytes that make no character are left, dropped (errors="ignore") or kept by the
# decoder (a byte-order mark begun: the utf-8-sig decoder keeps it with any errors).
READS_TO_THE_END = [
    (b"\xff\xfe", "utf-16", "ignore", 1, ("read", 1), 1, b"a\x00"),
    (b"\xff\xfe", "utf-16", "ignore", 1, ("read", 5), 1, b"a\x00"),
    (b"\xff\xfe", "utf-16", "ignore", 1, ("readline", -1), 2, b"a\x00"),
    (b"\xff\xfe", "utf-16", "ignore", 1, ("read", -1), 2, b"a\x00"),
    (b"\xef\xbb", "utf-8-sig", "strict", 0, ("read", 1), 0, b"a"),
    (b"\xef\xbb", "utf-8-sig", "strict", 0, ("readline", -1), 2, b"a"),
    (b"\xef", "utf-8-sig", "ignore", 0, ("read", -1), 1, b"a"),
]


@pytest.mark.parametrize("data, encoding, errors, start, read, builtin_at, a", READS_TO_THE_END)
def test_reading_to_the_end_past_bytes_that_make_no_character(
    tmp_path, data, encoding, errors, start, read, builtin_at, a
):
    """velorunda's file is at the end after any read that reached it, and a write goes
    there.  The built-in's readline and read() leave it there too, its read(size)
    before the bytes its decoder held when it read the last chunk (its tell() starts
    from that chunk's bytes): the built-in side reads on once after a short read."""
    path = tmp_path / "end.txt"
    kwargs = dict(encoding=encoding, errors=errors)
    path.write_bytes(data)
    for builtin_side in (False, True):
        with open(path, **kwargs) as f:
            f.seek(start)
            side = BuiltinSide(f, None)
            got = side.call(*read) if builtin_side else getattr(f, read[0])(read[1])
            assert got == ""
            assert byte_position(f.tell()) == (len(data) if builtin_side else builtin_at)

    async def main():
        async with velorunda.open(path, "r+", **kwargs) as f:
            await f.seek(start)
            assert await getattr(f, read[0])(read[1]) == ""
            told = await f.tell()
            await f.write("a")
            return told

    assert asyncio.run(main()) == len(data)
    assert path.read_bytes() == data + a
