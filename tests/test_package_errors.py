"""Bad input: the errors of the built-in open, raised before anything changes."""

import array
import asyncio
import codecs
import errno
import io
import os

import pytest

import velorunda
from descriptors import descriptors_of


def run(coro):
    return asyncio.run(coro)


def outcome(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    return None


@pytest.fixture
def existing(tmp_path):
    path = tmp_path / "existing.txt"
    path.write_bytes(b"keep me\n")
    return path


BAD_ARGUMENTS = [
    # (file, mode, keyword arguments); the file "existing" is replaced by the fixture
    ("existing", "", {}),
    ("existing", "rr", {}),
    ("existing", "rw", {}),
    ("existing", "wx", {}),
    ("existing", "rbt", {}),
    ("existing", "U", {}),
    ("existing", "r+b+", {}),
    ("existing", "b", {}),
    ("existing", "+", {}),
    ("existing", "z", {}),
    ("existing", "r\0", {}),
    ("existing", 5, {}),
    ("existing", None, {}),
    ("existing", b"r", {}),
    ("existing", "wb", {"encoding": "utf-8"}),
    ("existing", "wb", {"errors": "strict"}),
    ("existing", "wb", {"newline": ""}),
    ("existing", "w", {"newline": "x"}),
    ("existing", "w", {"newline": 5}),
    ("existing", "w", {"encoding": 5}),
    ("existing", "w", {"encoding": "no-such-codec"}),
    ("existing", "w", {"encoding": "rot13"}),  # a codec, but not a text encoding
    ("existing", "r", {"encoding": "Hex"}),
    ("existing", "w", {"errors": 5}),
    ("existing", "w", {"closefd": False}),
    (1.5, "rb", {}),
    (None, "rb", {}),
    ([], "rb", {}),
    (-1, "rb", {}),
    (2**31, "rb", {}),  # no C int: taken for a path, and refused as one
    (-(2**31) - 1, "rb", {}),
    ("with\0nul", "rb", {}),
]


@pytest.mark.parametrize("file, mode, kwargs", BAD_ARGUMENTS, ids=repr)
def test_bad_arguments_raise_what_the_builtin_raises(existing, file, mode, kwargs):
    if file == "existing":
        file = existing
    expected = outcome(lambda: open(file, mode, **kwargs).close())
    existing.write_bytes(b"keep me\n")  # the built-in open may have truncated it
    assert expected is not None
    got = outcome(lambda: velorunda.open(file, mode, **kwargs))
    assert got == expected
    assert existing.read_bytes() == b"keep me\n"  # nothing was opened or truncated


@pytest.mark.parametrize("name", ["read", "write", "readline", "close", "name", "encoding"])
def test_a_file_attribute_asked_of_the_opener_says_to_await_it(existing, name):
    opener = velorunda.open(existing, "r+")  # the await left out
    with pytest.raises(AttributeError) as info:
        getattr(opener, name)
    assert str(info.value) == (
        f"'FileOpener' object has no attribute '{name}'; velorunda.open() gives the file when"
        " awaited (f = await velorunda.open(...)) or entered (async with velorunda.open(...) as f)"
    )
    assert (info.value.name, info.value.obj) == (name, opener)
    assert not hasattr(opener, name)


def test_other_missing_attributes_of_the_opener_read_as_usual(existing):
    opener = velorunda.open(existing, "rb")
    for name in ("no_such_thing", "_private", "__length_hint__"):
        with pytest.raises(AttributeError) as info:
            getattr(opener, name)
        assert str(info.value) == f"'FileOpener' object has no attribute '{name}'"


def test_exclusive_creation_of_an_existing_file(existing):
    with pytest.raises(FileExistsError) as builtin:
        open(existing, "x")

    async def main():
        await velorunda.open(existing, "x")

    with pytest.raises(FileExistsError) as info:
        run(main())
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        builtin.value.errno,
        builtin.value.strerror,
        builtin.value.filename,
    )
    assert existing.read_bytes() == b"keep me\n"


@pytest.mark.parametrize(
    "make, exc_type, code",
    [
        (lambda p: p / "missing.txt", FileNotFoundError, errno.ENOENT),
        (lambda p: os.fsencode(p / "missing.bin"), FileNotFoundError, errno.ENOENT),
        (lambda p: p, IsADirectoryError, errno.EISDIR),
        (lambda p: os.fsencode(p) + b"/\xff", FileNotFoundError, errno.ENOENT),
        (lambda p: os.fsdecode(os.fsencode(p) + b"/\xff"), FileNotFoundError, errno.ENOENT),
    ],
    ids=["missing", "missing-bytes", "directory", "not-utf8-bytes", "not-utf8-str"],
)
def test_open_failures_read_like_the_builtin(tmp_path, make, exc_type, code):
    path = make(tmp_path)
    with pytest.raises(exc_type) as builtin:
        open(path, "rb")

    async def main():
        await velorunda.open(path, "rb")

    with pytest.raises(exc_type) as info:
        run(main())
    assert info.value.errno == code
    assert str(info.value) == str(builtin.value)


def test_a_descriptor_that_is_not_open():
    fd = 1_000_003  # above any descriptor limit here, so never open
    with pytest.raises(OSError) as builtin:
        open(fd, "rb")

    async def main():
        await velorunda.open(fd, "rb")

    with pytest.raises(OSError) as info:
        run(main())
    assert info.value.errno == errno.EBADF
    assert (type(info.value), info.value.filename, str(info.value)) == (
        type(builtin.value),
        builtin.value.filename,
        str(builtin.value),
    )


@pytest.mark.parametrize("closefd", [True, False])
@pytest.mark.parametrize("mode", ["rb", "r", "wb", "ab", "r+b"])
def test_a_directory_descriptor_is_refused_and_left_open(tmp_path, mode, closefd):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(IsADirectoryError) as builtin:
            open(fd, mode, closefd=closefd)
        os.fstat(fd)  # the built-in open leaves it open

        async def main():
            await velorunda.open(fd, mode, closefd=closefd)

        with pytest.raises(IsADirectoryError) as info:
            run(main())
        assert (info.value.errno, info.value.filename, str(info.value)) == (
            builtin.value.errno,
            builtin.value.filename,
            str(builtin.value),
        )
        os.fstat(fd)  # still open: OSError otherwise
    finally:
        os.close(fd)


def test_a_text_file_that_cannot_be_made_closes_the_file_it_opened(existing):
    """A codec whose decoder cannot be made: the error of the built-in open,
    and the binary file under the text file is closed at once (not left to
    the garbage collector)."""

    def refuse(*args, **kwargs):
        raise RuntimeError("no decoder here")

    def search(name):
        if name != "velorunda_test_refusing":
            return None
        utf8 = codecs.lookup("utf-8")
        return codecs.CodecInfo(
            utf8.encode, utf8.decode, incrementalencoder=refuse, incrementaldecoder=refuse
        )

    codecs.register(search)
    try:
        expected = outcome(lambda: open(existing, encoding="velorunda_test_refusing"))

        async def main():
            try:
                await velorunda.open(existing, "r", encoding="velorunda_test_refusing")
            except RuntimeError as exc:
                # The traceback still holds the frames that made the file.
                return (type(exc), str(exc)), descriptors_of(existing)
            return None, descriptors_of(existing)

        assert run(main()) == (expected, 0)
    finally:
        codecs.unregister(search)


CLOSED_FILE_CALLS = [
    ("read", lambda f: f.read()),
    ("read_at", lambda f: f.read_at(0, 1)),
    ("readinto", lambda f: f.readinto(bytearray(1))),
    ("readline", lambda f: f.readline()),
    ("readlines", lambda f: f.readlines()),
    ("write", lambda f: f.write(b"x")),
    ("write_at", lambda f: f.write_at(0, b"x")),
    ("seek", lambda f: f.seek(0)),
    ("tell", lambda f: f.tell()),
    ("flush", lambda f: f.flush()),
    ("truncate", lambda f: f.truncate(0)),
]


@pytest.mark.parametrize("name, call", CLOSED_FILE_CALLS, ids=[c[0] for c in CLOSED_FILE_CALLS])
def test_operations_on_a_closed_binary_file(existing, name, call):
    async def main():
        f = await velorunda.open(existing, "r+b")
        await f.close()
        await f.close()  # a second close does nothing
        with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
            await call(f)
        with pytest.raises(ValueError, match="closed file"):
            f.fileno()

    run(main())
    assert existing.read_bytes() == b"keep me\n"


@pytest.mark.parametrize("name", ["read", "readline", "write", "seek", "tell", "truncate", "flush"])
def test_operations_on_a_closed_text_file(existing, name):
    args = {"write": ("x",), "seek": (0,)}.get(name, ())

    async def main():
        f = await velorunda.open(existing, "r+")
        await f.close()
        with pytest.raises(ValueError, match="closed file"):
            await getattr(f, name)(*args)

    run(main())


@pytest.mark.parametrize(
    "mode, data",
    [("wb", "text"), ("wb", 5), ("w", b"bytes"), ("w", 5)],
)
def test_writing_the_wrong_type(tmp_path, mode, data):
    path = tmp_path / "t"
    with pytest.raises(TypeError) as builtin:
        with open(path, mode) as f:
            f.write(data)
    path.write_bytes(b"before")

    async def main():
        async with velorunda.open(path, mode.replace("w", "a")) as f:
            await f.write(data)

    with pytest.raises(TypeError) as info:
        run(main())
    assert str(info.value) == str(builtin.value)
    assert path.read_bytes() == b"before"


# Buffers the built-in file writes whole, and those it refuses (not C-contiguous).
WRITE_BUFFERS = {
    "bytearray": lambda: bytearray(b"abcdef"),
    "array-of-ints": lambda: array.array("i", range(4)),
    "2d-memoryview": lambda: memoryview(bytes(range(24))).cast("B", (4, 6)),
    "strided": lambda: memoryview(bytes(range(8)))[::2],
    "strided-ints": lambda: memoryview(array.array("i", range(8)))[::2],
    "strided-2d": lambda: memoryview(bytes(range(24))).cast("B", (6, 4))[::2],
}


@pytest.mark.parametrize("call", ["write", "write_at"])
@pytest.mark.parametrize("kind", list(WRITE_BUFFERS))
def test_write_takes_the_buffers_the_builtin_takes(tmp_path, kind, call):
    """Any C-contiguous buffer is written whole, its bytes as they lie in memory; one
    that is not raises the built-in's BufferError, and nothing is written."""
    path = tmp_path / "t"
    with open(path, "wb") as f:
        try:
            expected = f.write(WRITE_BUFFERS[kind]())
        except Exception as exc:
            expected = type(exc), str(exc)
    written = path.read_bytes()

    async def main():
        async with velorunda.open(path, "wb") as f:
            data = WRITE_BUFFERS[kind]()
            try:
                if call == "write":
                    return await f.write(data)
                return await f.write_at(0, data)
            except Exception as exc:
                return type(exc), str(exc)

    assert run(main()) == expected
    assert path.read_bytes() == written


@pytest.mark.parametrize(
    "mode, call",
    [
        ("rb", lambda f: f.write(b"x")),
        ("rb", lambda f: f.write_at(0, b"x")),
        ("rb", lambda f: f.truncate(0)),
        ("wb", lambda f: f.read()),
        ("wb", lambda f: f.read_at(0)),
        ("wb", lambda f: f.readline()),
        ("r", lambda f: f.write("x")),
        ("r", lambda f: f.truncate(0)),
        ("w", lambda f: f.read()),
        ("w", lambda f: f.readline()),
    ],
)
def test_operations_the_mode_does_not_allow(existing, mode, call):
    async def main():
        async with velorunda.open(
            existing, "ab" if mode == "wb" else "a" if mode == "w" else mode
        ) as f:
            with pytest.raises(io.UnsupportedOperation):
                await call(f)

    run(main())
    assert existing.read_bytes() == b"keep me\n"


@pytest.mark.parametrize(
    "mode, offset, whence, exc_type, message",
    [
        ("rb", 0, 3, ValueError, "invalid whence (3, should be 0, 1 or 2)"),
        ("rb", -1, 0, OSError, "[Errno 22] Invalid argument"),
        ("rb", -100, 1, OSError, "[Errno 22] Invalid argument"),
        ("r", 1, 1, io.UnsupportedOperation, "can't do nonzero cur-relative seeks"),
        ("r", -1, 2, io.UnsupportedOperation, "can't do nonzero end-relative seeks"),
        ("r", -1, 0, ValueError, "negative seek position -1"),
        ("r", 0, 3, ValueError, "invalid whence (3, should be 0, 1 or 2)"),
        ("rb", 2**63, 0, ValueError, "cannot fit 'int' into an offset-sized integer"),
        ("rb", -(2**63) - 1, 1, ValueError, "cannot fit 'int' into an offset-sized integer"),
        ("rb", -(2**63), 1, OSError, "[Errno 22] Invalid argument"),
        ("rb", 2**63 - 1, 1, OSError, "[Errno 22] Invalid argument"),
        ("r", 2**63, 0, OSError, "[Errno 22] Invalid argument"),
    ],
)
def test_bad_seeks_leave_the_position(existing, mode, offset, whence, exc_type, message):
    if (mode, whence) != ("rb", 3):  # the built-in binary file takes 3 as SEEK_DATA
        with open(existing, mode) as f:
            f.read(3)
            with pytest.raises(exc_type) as builtin:
                f.seek(offset, whence)
        assert str(builtin.value) == message

    async def main():
        async with velorunda.open(existing, mode) as f:
            await f.read(3)
            with pytest.raises(exc_type) as info:
                await f.seek(offset, whence)
            assert str(info.value) == message
            return await f.tell(), await f.read()

    assert run(main()) == (3, b"p me\n" if mode == "rb" else "p me\n")


@pytest.mark.parametrize(
    "mode, call",
    [
        ("rb", lambda f: f.seek(2**63)),
        ("rb", lambda f: f.seek(-(2**63), 1)),
        ("r", lambda f: f.seek(2**63)),
        ("r+b", lambda f: f.truncate(2**63)),
        ("r+", lambda f: f.truncate(2**63)),
    ],
)
def test_an_offset_out_of_range_keeps_what_was_read_ahead(tmp_path, mode, call):
    # A line read leaves the rest of a chunk read ahead: a refused seek or truncate
    # goes on from the line after it, as the built-in file does.
    path = tmp_path / "lines"
    lines = [b"line %d\n" % i for i in range(10000)]
    path.write_bytes(b"".join(lines))
    if "b" not in mode:
        lines = [line.decode() for line in lines]
    with open(path, mode) as f:
        f.readline()
        with pytest.raises(Exception) as builtin:
            call(f)
        assert f.readline() == lines[1]

    async def main():
        async with velorunda.open(path, mode) as f:
            await f.readline()
            with pytest.raises(Exception) as info:
                await call(f)
            return (type(info.value), str(info.value)), await f.readline()

    assert run(main()) == ((type(builtin.value), str(builtin.value)), lines[1])


@pytest.mark.parametrize("size", ["3", 1.5])
def test_read_size_must_be_an_integer(existing, size):
    with open(existing, "rb") as f:
        with pytest.raises(TypeError) as builtin:
            f.read(size)

    async def main():
        async with velorunda.open(existing, "rb") as f:
            with pytest.raises(TypeError) as info:
                await f.read(size)
            return str(info.value)

    assert run(main()) == str(builtin.value)


def test_readinto_needs_a_writable_buffer(existing):
    with open(existing, "rb") as f:
        with pytest.raises(TypeError) as builtin:
            f.readinto(b"immutable")

    async def main():
        async with velorunda.open(existing, "rb") as f:
            with pytest.raises(TypeError) as info:
                await f.readinto(b"immutable")
            assert await f.tell() == 0
            return str(info.value)

    assert run(main()) == str(builtin.value)
