"""Text mode against the built-in open on the same data."""

import asyncio
import os
import random
import subprocess
import sys

import pytest

import velorunda
from long_data import assert_same
from velorunda._binary import CHUNK_SIZE

ENCODINGS = ["utf-8", "utf-16", "latin-1", "utf-8-sig", "cp1252"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]


def run(coro):
    return asyncio.run(coro)


def sample_text(length=150_000, seed=7):
    """Words, accented letters and every kind of line ending, across chunk boundaries."""
    rng = random.Random(seed)
    tokens = ["word", " ", "é", "ÿ", "€", "x" * 300, "\n", "\r", "\r\n", "\r\r\n", "\n\r"]
    parts, size = [], 0
    while size < length:
        token = rng.choice(tokens)
        parts.append(token)
        size += len(token)
    return "".join(parts)


TEXT = sample_text()


def _encodable(encoding):
    return TEXT if encoding != "latin-1" else TEXT.replace("€", "E")


@pytest.fixture(params=ENCODINGS)
def encoded_file(request, tmp_path):
    path = tmp_path / f"text-{request.param}.txt"
    path.write_bytes(_encodable(request.param).encode(request.param))
    return path, request.param


def builtin_reads(path, encoding, newline):
    with open(path, encoding=encoding, newline=newline) as f:
        whole = f.read()
    with open(path, encoding=encoding, newline=newline) as f:
        lines = list(f)
    with open(path, encoding=encoding, newline=newline) as f:
        pieces = []
        while True:
            piece = f.read(7777)
            if not piece:
                break
            pieces.append(piece)
    with open(path, encoding=encoding, newline=newline) as f:
        limited = [f.readline(5) for _ in range(50)]
    return whole, lines, pieces, limited


async def velorunda_reads(path, encoding, newline):
    async with velorunda.open(path, "r", encoding=encoding, newline=newline) as f:
        whole = await f.read()
    async with velorunda.open(path, "r", encoding=encoding, newline=newline) as f:
        lines = [line async for line in f]
        newlines = f.newlines
    async with velorunda.open(path, "r", encoding=encoding, newline=newline) as f:
        pieces = []
        while True:
            piece = await f.read(7777)
            if not piece:
                break
            pieces.append(piece)
    async with velorunda.open(path, "r", encoding=encoding, newline=newline) as f:
        limited = [await f.readline(5) for _ in range(50)]
    return (whole, lines, pieces, limited), newlines


@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
def test_reading_matches_the_builtin(encoded_file, newline):
    path, encoding = encoded_file
    expected = builtin_reads(path, encoding, newline)
    got, newlines = run(velorunda_reads(path, encoding, newline))
    names = ("read()", "iteration", "read(7777)", "readline(5)")
    for name, mine, theirs in zip(names, got, expected):
        assert_same(mine, theirs, name)
    with open(path, encoding=encoding, newline=newline) as f:
        f.read()
        assert newlines == f.newlines


@pytest.mark.parametrize("newline", NEWLINES, ids=repr)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_writing_matches_the_builtin(tmp_path, encoding, newline):
    text = _encodable(encoding)
    pieces = [text[i : i + 1000] for i in range(0, len(text), 1000)]
    theirs, mine = tmp_path / "builtin.txt", tmp_path / "velorunda.txt"
    with open(theirs, "w", encoding=encoding, newline=newline) as f:
        for piece in pieces:
            f.write(piece)

    async def main():
        async with velorunda.open(mine, "w", encoding=encoding, newline=newline) as f:
            for piece in pieces:
                assert await f.write(piece) == len(piece)

    run(main())
    assert_same(mine.read_bytes(), theirs.read_bytes())


@pytest.mark.parametrize("mode", ["a", "a+"])
def test_append_adds_no_second_byte_order_mark(tmp_path, mode):
    path = tmp_path / "bom.txt"
    with open(path, "w", encoding="utf-16") as f:
        f.write("one\n")
    expected_path = tmp_path / "expected.txt"
    expected_path.write_bytes(path.read_bytes())
    with open(expected_path, mode, encoding="utf-16") as f:
        f.write("two\n")

    async def main():
        async with velorunda.open(path, mode, encoding="utf-16") as f:
            await f.write("two\n")

    run(main())
    assert path.read_bytes() == expected_path.read_bytes()
    assert path.read_text(encoding="utf-16") == "one\ntwo\n"


@pytest.mark.parametrize("newline", [None, "", "\r\n"], ids=repr)
def test_tell_and_seek_return_to_every_line(encoded_file, newline):
    path, encoding = encoded_file
    with open(path, encoding=encoding, newline=newline) as f:
        lines = list(f)

    async def main():
        async with velorunda.open(path, "r", encoding=encoding, newline=newline) as f:
            cookies = []
            while True:
                cookies.append(await f.tell())
                if not await f.readline():
                    break
            picks = list(range(0, len(lines), max(1, len(lines) // 25))) + [len(lines) - 1]
            rests = {}
            for i in reversed(picks):  # seek backwards and forwards across the file
                assert await f.seek(cookies[i]) == cookies[i]
                rests[i] = (await f.readline(), await f.read(500))
            return rests

    for i, (line, after) in run(main()).items():
        assert line == lines[i]
        assert after == "".join(lines[i + 1 :])[:500]


def test_tell_is_the_byte_position_for_plain_text(tmp_path):
    path = tmp_path / "plain.txt"
    path.write_text("alpha\nbeta\ngamma é\ndelta\n", encoding="utf-8")
    with open(path, encoding="utf-8") as f:
        expected = []
        while f.readline():
            expected.append(f.tell())

    async def main():
        positions = []
        async with velorunda.open(path, "r") as f:
            while await f.readline():
                positions.append(await f.tell())
        return positions

    assert run(main()) == expected == [6, 11, 20, 26]


def test_read_write_mode_writes_where_reading_stopped(tmp_path):
    path = tmp_path / "rw.txt"
    path.write_text("line one\nline two\nline three\n")

    async def main():
        async with velorunda.open(path, "r+") as f:
            assert await f.readline() == "line one\n"
            await f.write("LINE TWO")
            assert await f.read() == "\nline three\n"
            await f.seek(0)
            return await f.read()

    assert run(main()) == "line one\nLINE TWO\nline three\n"


def test_seek_to_the_end_and_truncate(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("0123456789\nabcdef\n")

    async def main():
        async with velorunda.open(path, "r+") as f:
            assert await f.readline() == "0123456789\n"
            assert await f.truncate() == 11
            assert await f.seek(0, 2) == 11
            await f.write("end\n")
            await f.seek(0)
            return await f.read()

    assert run(main()) == "0123456789\nend\n"


@pytest.mark.parametrize(
    "text, errors",
    [("ok \udcff\udce9", "surrogateescape"), ("bad \u20ac", "replace")],
)
def test_errors_argument_round_trips_like_the_builtin(tmp_path, text, errors):
    theirs, mine = tmp_path / "b.txt", tmp_path / "v.txt"
    with open(theirs, "w", encoding="ascii", errors=errors) as f:
        f.write(text)

    async def main():
        await velorunda.write_text(mine, text, encoding="ascii", errors=errors)
        return await velorunda.read_text(mine, encoding="ascii", errors=errors)

    got = run(main())
    assert mine.read_bytes() == theirs.read_bytes()
    with open(theirs, encoding="ascii", errors=errors) as f:
        assert got == f.read()


def test_decoding_errors_are_raised_like_the_builtin(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"ok\n\xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        with open(path, encoding="utf-8") as f:
            f.read()

    async def main():
        async with velorunda.open(path, "r") as f:
            await f.read()

    with pytest.raises(UnicodeDecodeError):
        run(main())


def test_the_locale_encoding_is_taken_as_the_builtin_takes_it(tmp_path):
    path = tmp_path / "locale.txt"
    path.write_bytes(b"plain ascii\n")
    with open(path, encoding="locale") as f:
        expected = (f.encoding, f.read())

    async def main():
        async with velorunda.open(path, encoding="locale") as f:
            return f.encoding, await f.read()

    assert run(main()) == expected


# Calls refused for their arguments: (mode, closed first, method, arguments).  The
# argument is checked before the file (closed, or not open for that), and a size must
# fit a C ssize_t; the text readline takes no None.
ARGUMENT_CASES = [
    ("r", False, "readline", (None,)),
    ("r", False, "readline", ("3",)),
    ("r", False, "readline", (1.5,)),
    ("r", False, "readline", (1 << 63,)),
    ("r", False, "read", (1 << 63,)),
    ("r", False, "read", (-(1 << 63) - 1,)),
    ("r", False, "readlines", (1 << 63,)),
    ("rb", False, "read", (1 << 63,)),
    ("rb", False, "read", (-(1 << 63) - 1,)),
    ("rb", False, "readline", (1 << 63,)),
    ("w", False, "read", (1.5,)),
    ("w", False, "readline", ("3",)),
    ("r", False, "write", (b"x",)),
    ("r", False, "write", (None,)),
    ("r", True, "write", (None,)),
    ("r", True, "read", (1.5,)),
    ("r", True, "readline", (None,)),
    ("r", True, "seek", (0, 1.0)),
    ("r", True, "seek", (0, None)),
]


@pytest.mark.parametrize("mode, closed, method, args", ARGUMENT_CASES)
def test_argument_errors_are_the_builtins(tmp_path, mode, closed, method, args):
    path = tmp_path / "args.txt"
    path.write_text("one\ntwo\n")
    with open(path, mode) as f:
        if closed:
            f.close()
        with pytest.raises(Exception) as builtin:
            getattr(f, method)(*args)

    async def main():
        f = await velorunda.open(path, mode)
        try:
            if closed:
                await f.close()
            with pytest.raises(Exception) as ours:
                await getattr(f, method)(*args)
        finally:
            await f.close()
        return ours

    ours = run(main())
    assert (type(ours.value), str(ours.value)) == (type(builtin.value), str(builtin.value))


# Points where the decoder holds a state: (bytes, encoding, newline, reads before tell).
COOKIE_CASES = [
    (b"a\rb\r\nc\n", "utf-8", None, ["readline"]),  # a "\r" whose line ending is undecided
    (b"a\rb\r\nc\n", "utf-8", "", ["readline", "read 1"]),
    ("é日本\n\r\n".encode("utf-16") * 3, "utf-16", None, ["read 2", "readline"]),
    ("日本語\r\nx\n".encode("gb18030"), "gb18030", None, ["read 1", "readline"]),
]


@pytest.mark.parametrize("data, encoding, newline, steps", COOKIE_CASES)
def test_cookies_are_those_of_the_builtin(tmp_path, data, encoding, newline, steps):
    """A cookie of one works in the other: both lay a cookie out alike."""
    path = tmp_path / "cookie.txt"
    path.write_bytes(data)
    kwargs = dict(encoding=encoding, newline=newline)
    with open(path, **kwargs) as f:
        for step in steps:
            f.readline() if step == "readline" else f.read(int(step.split()[1]))
        builtin_cookie = f.tell()
        builtin_rest = f.read()

    async def main():
        async with velorunda.open(path, **kwargs) as f:
            for step in steps:
                await (f.readline() if step == "readline" else f.read(int(step.split()[1])))
            cookie = await f.tell()
            assert await f.read() == builtin_rest
            await f.seek(builtin_cookie)
            from_builtin_cookie = await f.read()
            with pytest.raises(OverflowError, match="int too big to convert"):
                await f.seek(1 << 168)  # more bits than a cookie holds
            return cookie, from_builtin_cookie

    cookie, from_builtin_cookie = run(main())
    assert from_builtin_cookie == builtin_rest
    with open(path, **kwargs) as f:
        f.seek(cookie)
        assert f.read() == builtin_rest
        with pytest.raises(OverflowError, match="int too big to convert"):
            f.seek(1 << 168)


# (A tell() is left out: the built-in's starts its decoder afresh when it scans the
# first chunk of the file, so what it reports after one is of its own making.)
NEWLINES_STEPS = [
    ("readline",),
    ("read",),
    ("truncate",),  # the endings met stay
    ("write", "x"),  # a write forgets them
    ("readline",),
    ("seek", 0),  # the start: a fresh decoder
    ("readline",),
    ("seek", "end"),
]


def test_newlines_are_kept_and_forgotten_like_the_builtin(tmp_path):
    path = tmp_path / "newlines.txt"
    path.write_bytes(b"a\r\nb\rc\nd\n")
    expected = []
    with open(path, "r+", newline=None) as f:
        for name, *args in NEWLINES_STEPS:
            if name == "seek":
                f.seek(0, 2 if args[0] == "end" else 0)
            else:
                getattr(f, name)(*args)
            expected.append(f.newlines)

    async def main():
        got = []
        async with velorunda.open(path, "r+", newline=None) as f:
            for name, *args in NEWLINES_STEPS:
                if name == "seek":
                    await f.seek(0, 2 if args[0] == "end" else 0)
                else:
                    await getattr(f, name)(*args)
                got.append(f.newlines)
        return got

    assert run(main()) == expected
    assert expected[2] == ("\r", "\n", "\r\n")


# (bytes, reads before, call, the file after): a write or truncate after reading goes
# where the characters returned end, not past a "\r" the decoder holds back to see
# whether a "\n" follows.
RETURNED_END_CASES = [
    (b"\n\ra", 1, ("write", "X"), b"\nXa"),
    (b"ab" + b"\r\n" * 6 + b"z", 2, ("write", "X"), b"abX\n" + b"\r\n" * 5 + b"z"),
    (b"ab" + b"\r\n" * 6 + b"z", 2, ("truncate",), b"ab"),
    (b"ab\r\ncd", 3, ("write", "X"), b"ab\r\nXd"),
    # "a\n" returned: the "\r" came out as "\n" once "b" was decoded, "b" was not
    (b"a\rbc", 2, ("write", "X"), b"a\rXc"),
    (b"a\rbc", 2, ("truncate",), b"a\r"),
    # the "\r" held back ends a chunk: nothing of the next one decoded yet
    (
        b"x" * (CHUNK_SIZE - 1) + b"\ryz",
        CHUNK_SIZE - 1,
        ("write", "X"),
        b"x" * (CHUNK_SIZE - 1) + b"Xyz",
    ),
    (b"x" * (CHUNK_SIZE - 1) + b"\ryz", CHUNK_SIZE - 1, ("truncate",), b"x" * (CHUNK_SIZE - 1)),
]


@pytest.mark.parametrize("data, chars, call, after", RETURNED_END_CASES)
def test_write_after_reading_goes_where_the_characters_returned_end(
    tmp_path, data, chars, call, after
):
    path = tmp_path / "end.txt"
    path.write_bytes(data)

    async def main():
        async with velorunda.open(path, "r+", newline=None) as f:
            await f.read(chars)
            await getattr(f, call[0])(*call[1:])

    run(main())
    assert path.read_bytes() == after


@pytest.mark.parametrize("newline", [None, ""], ids=repr)
def test_text_that_does_not_encode_leaves_reading_where_it_was(tmp_path, newline):
    path = tmp_path / "ascii.txt"
    path.write_bytes(b"one\r\ntwo\rthree\n")
    kwargs = dict(encoding="ascii", newline=newline)
    with open(path, "r+", **kwargs) as f:
        expected = [f.readline(), f.read(2)]
        with pytest.raises(UnicodeEncodeError):
            f.write("\u20ac")
        expected += [f.newlines, f.read()]

    async def main():
        async with velorunda.open(path, "r+", **kwargs) as f:
            got = [await f.readline(), await f.read(2)]
            with pytest.raises(UnicodeEncodeError):
                await f.write("\u20ac")
            return got + [f.newlines, await f.read()]

    assert run(main()) == expected
    assert path.read_bytes() == b"one\r\ntwo\rthree\n"


@pytest.mark.parametrize("encoding", ["utf-16", "utf-8-sig"])
@pytest.mark.parametrize("text, reads, after", [("ab", 1, "aX"), ("", 1, "X"), ("", 0, "X")])
def test_a_write_after_reading_adds_no_byte_order_mark(tmp_path, encoding, text, reads, after):
    # ("", 1): the read takes the byte-order mark and returns nothing.
    path = tmp_path / "bom.txt"

    async def main():
        async with velorunda.open(path, "w+", encoding=encoding) as f:
            await f.write(text)
            await f.seek(0)
            assert await f.read(reads) == text[:reads]
            await f.write("X")

    run(main())
    assert path.read_bytes() == after.encode(encoding)


@pytest.mark.parametrize("cookie", [1.5, 2.0, "0", None])
def test_seek_takes_integer_cookies_only(tmp_path, cookie):
    # tell() gives integers; the built-in also takes anything int() takes, velorunda
    # only integers (as a binary seek does).
    path = tmp_path / "cookie.txt"
    path.write_text("abc\n")

    async def main():
        async with velorunda.open(path) as f:
            with pytest.raises(TypeError):
                await f.seek(cookie)
            return await f.read()

    assert run(main()) == "abc\n"


@pytest.mark.parametrize("encoding", ["utf-16", "utf-8-sig", "utf-8"])
@pytest.mark.parametrize("how", ["a+", "seek end"])
def test_tell_at_the_end_before_reading_gives_the_byte_position(tmp_path, encoding, how):
    path = tmp_path / "end.txt"
    path.write_text("one\n", encoding=encoding)
    size = path.stat().st_size

    async def main():
        async with velorunda.open(path, "a+" if how == "a+" else "r+", encoding=encoding) as f:
            if how == "seek end":
                await f.seek(0, 2)
            cookie = await f.tell()
            await f.write("two\n")
            await f.seek(cookie)
            return cookie, await f.read()

    assert run(main()) == (size, "two\n")


@pytest.mark.parametrize("size", ["2", -1])
def test_a_refused_truncate_leaves_reading_where_it_was(tmp_path, size):
    path = tmp_path / "cr.txt"
    path.write_bytes(b"abcdef")
    cookie = 3 | 1 << 64  # byte 3, the decoder holding a "\r" back
    with open(path, "r+") as f:
        f.seek(cookie)
        with pytest.raises((TypeError, OSError)) as builtin:
            f.truncate(size)
        expected = type(builtin.value), f.read()

    async def main():
        async with velorunda.open(path, "r+") as f:
            await f.seek(cookie)
            with pytest.raises((TypeError, OSError)) as ours:
                await f.truncate(size)
            return type(ours.value), await f.read()

    assert run(main()) == expected == (type(builtin.value), "\ndef")


def test_tell_and_seek_keep_a_shift_state_wider_than_a_c_int(tmp_path):
    # The ISO-2022-KR decoder's flags, once shifted into Korean, need 33 bits (the
    # built-in's tell() refuses them: OverflowError).
    text = "abc\n" + "한국어 텍스트 입니다\n" * 3 + "end\n"
    path = tmp_path / "kr.txt"
    path.write_bytes(text.encode("iso2022_kr"))

    async def main():
        wrong = []
        async with velorunda.open(path, encoding="iso2022_kr") as f:
            for n in range(len(text)):
                await f.seek(0)
                assert await f.read(n) == text[:n]
                cookie = await f.tell()
                await f.read(2)
                await f.seek(cookie)
                if await f.read() != text[n:]:
                    wrong.append(n)
        return wrong

    assert run(main()) == []


ISO2022_TELL_AFTER_A_LINE = """
import asyncio, sys, velorunda

async def main(path):
    async with velorunda.open(path, encoding="iso2022_jp") as f:
        await f.readline()
        await f.seek(await f.tell())
        print(await f.read(), end="")

asyncio.run(main(sys.argv[1]))
"""


def test_tell_after_ascii_in_an_iso2022_file_seeks_back_safely(tmp_path):
    # After plain ASCII the ISO-2022 decoder is in its first state again.  A cookie
    # without its flags sets the decoder to a state the interpreter crashes in (on
    # the next ASCII byte): run in a child.
    path = tmp_path / "jp.txt"
    path.write_bytes("first line\nsecond line\n日本\n".encode("iso2022_jp"))
    child = subprocess.run(
        [sys.executable, "-c", ISO2022_TELL_AFTER_A_LINE, str(path)],
        capture_output=True,
        encoding="utf-8",
        env={**os.environ, "PYTHONIOENCODING": "utf-8"},
        timeout=120,
    )
    assert (child.returncode, child.stdout) == (0, "second line\n日本\n"), child.stderr


@pytest.mark.parametrize("encoding", ["utf-8-sig", "utf-16", "utf-32"])
@pytest.mark.parametrize("mode", ["w", "r+", "x"])
def test_a_write_that_does_not_encode_leaves_the_byte_order_mark_owed(tmp_path, mode, encoding):
    path = tmp_path / "sig.txt"
    if mode == "r+":
        path.write_bytes(b"")

    async def main():
        async with velorunda.open(path, mode, encoding=encoding) as f:
            with pytest.raises(UnicodeEncodeError):
                await f.write("\udcff")
            await f.write("a")

    run(main())
    assert path.read_bytes() == "a".encode(encoding)
