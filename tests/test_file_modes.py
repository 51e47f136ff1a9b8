"""Opening by path and adopting descriptors: every mode rule and open error."""

import asyncio
import errno
import os
import stat

import pytest

import _velorunda as vr

MISSING = "Invalid mode: missing mode character"
XW = "Invalid mode: cannot combine x and w"

ACCESS = {os.O_RDONLY: "r", os.O_WRONLY: "w", os.O_RDWR: "rw"}


def access_of(fd):
    import fcntl

    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    return ACCESS[flags & os.O_ACCMODE], bool(flags & os.O_APPEND)


# mode -> (access, O_APPEND, truncates, creates, exclusive, starts in append mode)
PATH_MODES = {
    "rb": ("r", False, False, False, False, False),
    "r": ("r", False, False, False, False, False),
    "rt": ("r", False, False, False, False, False),
    "r+": ("rw", False, False, False, False, False),
    "r+b": ("rw", False, False, False, False, False),
    "w": ("w", False, True, True, False, False),
    "w+": ("rw", False, True, True, False, False),
    "rw": ("w", False, True, True, False, False),
    "wa": ("w", False, True, True, False, True),
    "a": ("w", True, False, True, False, True),
    "a+": ("rw", True, False, True, False, True),
    "ax": ("w", True, False, True, False, True),
    "x": ("w", False, False, True, True, False),
    "x+": ("rw", False, False, True, True, False),
    "rx": ("w", False, False, True, True, False),
}


@pytest.mark.parametrize("mode", list(PATH_MODES))
def test_path_mode_table(mode, tmp_path):
    access, o_append, truncates, creates, exclusive, append_mode = PATH_MODES[mode]
    existing = tmp_path / "existing.bin"
    existing.write_bytes(b"0123456789")
    absent = tmp_path / "absent.bin"
    if exclusive:
        with pytest.raises(FileExistsError) as info:
            vr.AsyncFile(str(existing), mode)
        assert (info.value.errno, info.value.strerror) == (errno.EEXIST, "Failed to open file")
        target = absent
    else:
        target = existing
    if not creates:
        with pytest.raises(FileNotFoundError):
            vr.AsyncFile(str(absent), mode)
        assert not absent.exists()

    f = vr.AsyncFile(str(target), mode)
    assert access_of(f.fileno()) == (access, o_append)
    size = target.stat().st_size
    assert size == (0 if truncates or target is absent else 10)

    async def position():
        return await f.tell()

    assert asyncio.run(position()) == (size if append_mode else 0)
    f._close_impl()
    assert f.fileno() == -1
    if creates and not exclusive:
        vr.AsyncFile(str(absent), mode)._close_impl()
        assert absent.exists()


def test_created_files_get_0644_before_umask(tmp_path):
    old = os.umask(0o022)
    try:
        vr.AsyncFile(str(tmp_path / "n.bin"), "x")._close_impl()
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "n.bin").stat().st_mode) == 0o644


def test_ax_appends_to_existing_file(tmp_path):
    path = tmp_path / "log.txt"
    path.write_bytes(b"abc")

    async def main():
        f = vr.AsyncFile(str(path), "ax")
        assert await f.write(b"def") == 3
        assert await f.tell() == 6
        await f.close()

    asyncio.run(main())
    assert path.read_bytes() == b"abcdef"


def test_wa_truncates_and_starts_in_append_mode(tmp_path):
    path = tmp_path / "wa.bin"
    path.write_bytes(b"old contents")

    async def main():
        f = vr.AsyncFile(str(path), "wa")
        assert await f.tell() == 0
        with pytest.raises(ValueError, match="write_at\\(\\) does not support append mode"):
            f.write_at(0, b"x")
        assert await f.write(b"new") == 3
        await f.close()

    asyncio.run(main())
    assert path.read_bytes() == b"new"


@pytest.mark.parametrize(
    "mode, message",
    [("", MISSING), ("b", MISSING), ("+", MISSING), ("t", MISSING), ("wx", XW), ("xw+", XW)],
)
def test_bad_path_modes_open_nothing(mode, message, tmp_path):
    target = tmp_path / "never.bin"
    with pytest.raises(ValueError) as info:
        vr.AsyncFile(str(target), mode)
    assert str(info.value) == message
    assert not target.exists()


@pytest.mark.parametrize(
    "path, mode",
    [("a\0b", "rb"), ("plain", "r\0b")],
)
def test_nul_in_path_or_mode_is_refused(path, mode, tmp_path):
    (tmp_path / "a").write_bytes(b"")
    (tmp_path / "plain").write_bytes(b"")
    with pytest.raises(ValueError, match="embedded null byte"):
        vr.AsyncFile(str(tmp_path / path), mode)


@pytest.mark.parametrize(
    "mode, message",
    [("", MISSING), ("+", MISSING), ("b", MISSING), ("wx", XW)],
)
def test_bad_descriptor_modes_leave_descriptor_open(mode, message, tmp_path):
    fd = os.open(tmp_path / "f.bin", os.O_RDWR | os.O_CREAT)
    try:
        with pytest.raises(ValueError) as info:
            vr.AsyncFile(fd, mode, True)
        assert str(info.value) == message
        os.fstat(fd)  # still open
    finally:
        os.close(fd)


def test_descriptor_modes_position(tmp_path):
    path = tmp_path / "d.bin"
    path.write_bytes(b"0123456789")

    async def main():
        fd = os.open(path, os.O_RDWR)
        os.lseek(fd, 4, os.SEEK_SET)
        f = vr.AsyncFile(fd, "rb", True)
        assert await f.tell() == 0  # the descriptor's own offset plays no part
        assert await f.read(3) == b"012"
        assert os.lseek(fd, 0, os.SEEK_CUR) == 4  # and is never moved
        await f.close()
        with pytest.raises(OSError):
            os.fstat(fd)  # owned: closed with the file

        fd = os.open(path, os.O_RDWR)
        g = vr.AsyncFile(fd, "ab", False)
        assert await g.tell() == 10
        await g.close()
        assert g.fileno() == fd
        os.close(fd)

    asyncio.run(main())


def test_unstatable_descriptor_is_accepted_with_size_zero():
    async def main():
        f = vr.AsyncFile(-1, "rb")
        assert await f.tell() == 0
        with pytest.raises(ValueError, match="closed file"):
            await f.read()  # descriptor -1 counts as closed
        await f.close()

    asyncio.run(main())


@pytest.mark.parametrize(
    "make_path, exc, err",
    [
        (lambda d: d / "missing.txt", FileNotFoundError, errno.ENOENT),
        (lambda d: d / "plainfile" / "child", FileNotFoundError, errno.ENOTDIR),
    ],
)
def test_open_errors_are_classified(make_path, exc, err, tmp_path):
    (tmp_path / "plainfile").write_bytes(b"")
    path = str(make_path(tmp_path))
    with pytest.raises(OSError) as info:
        vr.AsyncFile(path, "r")
    assert type(info.value) is exc
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        err,
        "Failed to open file",
        path,
    )


def test_directory_opens_and_reads_fail_with_eisdir(tmp_path):
    async def main():
        f = vr.AsyncFile(str(tmp_path), "r")
        size = os.stat(tmp_path).st_size
        if size == 0:
            assert await f.read() == b""
        else:
            with pytest.raises(IsADirectoryError) as info:
                await f.read()
            assert info.value.args == (errno.EISDIR, "I/O operation failed")
        await f.close()

    asyncio.run(main())
