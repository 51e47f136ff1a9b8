"""Filesystem calls that never block the event loop: ``velorunda.os``.

Each function takes the arguments of the function of the same name in the ``os``
module (or ``os.path``), returns what it returns (``os.stat_result``, ``str`` or
``bytes`` names, ``None``...) and raises what it raises: the same exception class,
``errno``, ``strerror``, ``filename`` and ``filename2``.

    st = await velorunda.os.stat("data.bin")
    await velorunda.os.makedirs("out/2024", exist_ok=True)
    await velorunda.os.replace("out/tmp", "out/final")

The call runs as an entry on the event loop's io_uring ring where the kernel
supports it (open, stat, rename, unlink, mkdir, link, symlink), and on the
module's worker threads otherwise (``readlink``, ``listdir``, ``access``,
``makedirs``, whose levels one worker makes in turn, and everything when io_uring
is not available); the caller cannot tell the difference.  ``scandir`` runs on a
thread of the loop's default executor, as ``os.DirEntry`` objects can only be made
by ``os.scandir``.

Arguments of a kind the native calls do not take (a wrong type, an embedded NUL,
conflicting options, a ``bool`` for a descriptor) are handed to the ``os``
function itself, so that the error, or the result, is exactly its own.
"""

from __future__ import annotations

import asyncio

# The default executor (which scandir runs on) is made from this module, which
# concurrent.futures only imports when first asked for it: imported then, at
# the descriptor limit, its failure would stand for scandir's own.
import concurrent.futures.thread  # noqa: F401
import errno as _errno
import fcntl as _fcntl
import os as _os
import stat as _stat
import sys
from collections.abc import Callable
from typing import Any, TypeVar, Union, cast

import _velorunda

from ._binary import _C_INT_MAX as _INT_MAX
from ._binary import _C_INT_MIN as _INT_MIN
from ._binary import fd_call as _fd_call

__all__ = [
    "access",
    "exists",
    "fadvise",
    "fallocate",
    "getsize",
    "isdir",
    "isfile",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "readlink",
    "remove",
    "rename",
    "replace",
    "rmdir",
    "scandir",
    "stat",
    "symlink",
    "unlink",
]

_T = TypeVar("_T")
_Path = Union[str, bytes, "_os.PathLike[str]", "_os.PathLike[bytes]"]

_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100
_AT_REMOVEDIR = 0x200
_AT_SYMLINK_FOLLOW = 0x400
_AT_NO_AUTOMOUNT = 0x800
_AT_EMPTY_PATH = 0x1000
_AT_EACCESS = 0x200
_O_PATH = getattr(_os, "O_PATH", 0o10000000)
_FS_ENCODING = sys.getfilesystemencoding()
_FS_ERRORS = sys.getfilesystemencodeerrors()

# The native calls, each returning a future of the running loop.
_fs_stat = cast("Callable[..., asyncio.Future[_os.stat_result]]", _velorunda._fs_stat)
_fs_call = cast("Callable[..., asyncio.Future[None]]", _velorunda._fs_call)
_fs_access = cast("Callable[..., asyncio.Future[bool]]", _velorunda._fs_access)
_fs_readlink = cast("Callable[..., asyncio.Future[str | bytes]]", _velorunda._fs_readlink)
_fs_listdir = cast("Callable[..., asyncio.Future[list[Any]]]", _velorunda._fs_listdir)
_fs_makedirs = cast("Callable[..., asyncio.Future[None]]", _velorunda._fs_makedirs)


class _Refused(Exception):
    """An argument the native call does not take: the os function decides."""


def _encode(path: Any) -> tuple[bytes, Any]:
    """The encoded path and the str or bytes path (errors name it; names come
    back as the same type)."""
    kind = type(path)
    if kind is str:
        encoded = path.encode(_FS_ENCODING, _FS_ERRORS)
    elif kind is bytes:
        encoded = path
    elif isinstance(path, str):
        # A subclass is taken for its characters, as os takes it: not for what
        # its __str__, __bytes__ or __fspath__ may say.
        encoded = str.encode(path, _FS_ENCODING, _FS_ERRORS)
    elif isinstance(path, bytes):
        encoded = bytes(memoryview(path))
    elif isinstance(path, _os.PathLike):
        try:
            path = _os.fspath(path)
        except TypeError:
            raise _Refused from None
        return _encode(path)
    else:
        raise _Refused
    if b"\0" in encoded:
        raise _Refused
    return encoded, path


def _dir_fd(dir_fd: Any) -> int:
    if dir_fd is None:
        return _AT_FDCWD
    if type(dir_fd) is not int or not _INT_MIN <= dir_fd <= _INT_MAX:
        raise _Refused
    return dir_fd


def _decided_by_os(func: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
    """Arguments refused above: the os function raises its own error for them
    before any system call (wrong types, embedded NUL, conflicting options).
    Anything it accepts after all is its own result."""
    return func(*args, **kwargs)


# ---------------------------------------------------------------- metadata


async def stat(
    path: _Path | int, *, dir_fd: int | None = None, follow_symlinks: bool = True
) -> _os.stat_result:
    """``os.stat``: the status of a path (or of an open descriptor)."""
    try:
        if type(path) is int:
            if dir_fd is not None or not follow_symlinks or not 0 <= path <= _INT_MAX:
                raise _Refused
            return await _fs_stat(b"", path, _AT_EMPTY_PATH, path)
        encoded, name = _encode(path)
        # As stat(2) and lstat(2), and so os.stat: an automount point is not mounted.
        flags = _AT_NO_AUTOMOUNT | (0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW)
        future = _fs_stat(encoded, _dir_fd(dir_fd), flags, name)
    except _Refused:
        return _decided_by_os(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    return await future


async def lstat(path: _Path, *, dir_fd: int | None = None) -> _os.stat_result:
    """``os.lstat``: the status of a path, not following a final symbolic link."""
    try:
        encoded, name = _encode(path)
        flags = _AT_NO_AUTOMOUNT | _AT_SYMLINK_NOFOLLOW
        future = _fs_stat(encoded, _dir_fd(dir_fd), flags, name)
    except _Refused:
        return _decided_by_os(_os.lstat, path, dir_fd=dir_fd)
    return await future


async def exists(path: _Path | int) -> bool:
    """``os.path.exists``: False for a broken link or a path that cannot be checked."""
    try:
        await stat(path)
    except (OSError, ValueError):
        return False
    return True


async def isfile(path: _Path | int) -> bool:
    """``os.path.isfile``."""
    try:
        st = await stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISREG(st.st_mode)


async def isdir(path: _Path | int) -> bool:
    """``os.path.isdir``."""
    try:
        st = await stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISDIR(st.st_mode)


async def getsize(path: _Path | int) -> int:
    """``os.path.getsize``."""
    return (await stat(path)).st_size


async def access(
    path: _Path,
    mode: int,
    *,
    dir_fd: int | None = None,
    effective_ids: bool = False,
    follow_symlinks: bool = True,
) -> bool:
    """``os.access``: whether the calling process may use the path as ``mode`` says."""
    try:
        encoded, name = _encode(path)
        if type(mode) is not int or not _INT_MIN <= mode <= _INT_MAX:
            raise _Refused
        flags = (_AT_EACCESS if effective_ids else 0) | (
            0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW
        )
        future = _fs_access(encoded, _dir_fd(dir_fd), mode & 0xFFFFFFFF, flags)
    except _Refused:
        return _decided_by_os(
            _os.access,
            path,
            mode,
            dir_fd=dir_fd,
            effective_ids=effective_ids,
            follow_symlinks=follow_symlinks,
        )
    result: bool = await future
    return result


# ---------------------------------------------------------------- changes


async def _rename(
    os_call: Callable[..., None],
    src: _Path,
    dst: _Path,
    src_dir_fd: int | None,
    dst_dir_fd: int | None,
) -> None:
    try:
        a, src_name = _encode(src)
        b, dst_name = _encode(dst)
        future = _fs_call(
            _velorunda._FS_RENAME,
            a,
            _dir_fd(src_dir_fd),
            b,
            _dir_fd(dst_dir_fd),
            0,
            0,
            src_name,
            dst_name,
        )
    except _Refused:
        return _decided_by_os(os_call, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
    await future


async def rename(
    src: _Path, dst: _Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    """``os.rename``."""
    await _rename(_os.rename, src, dst, src_dir_fd, dst_dir_fd)


async def replace(
    src: _Path, dst: _Path, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None
) -> None:
    """``os.replace`` (on Linux the same call as ``rename``)."""
    await _rename(_os.replace, src, dst, src_dir_fd, dst_dir_fd)


async def remove(path: _Path, *, dir_fd: int | None = None) -> None:
    """``os.remove``: delete a file (not a directory)."""
    try:
        encoded, name = _encode(path)
        future = _fs_call(
            _velorunda._FS_UNLINK, encoded, _dir_fd(dir_fd), b"", _AT_FDCWD, 0, 0, name, None
        )
    except _Refused:
        return _decided_by_os(_os.remove, path, dir_fd=dir_fd)
    await future


async def unlink(path: _Path, *, dir_fd: int | None = None) -> None:
    """``os.unlink``: the same as ``remove``."""
    try:
        encoded, name = _encode(path)
        future = _fs_call(
            _velorunda._FS_UNLINK, encoded, _dir_fd(dir_fd), b"", _AT_FDCWD, 0, 0, name, None
        )
    except _Refused:
        return _decided_by_os(_os.unlink, path, dir_fd=dir_fd)
    await future


async def rmdir(path: _Path, *, dir_fd: int | None = None) -> None:
    """``os.rmdir``: delete an empty directory."""
    try:
        encoded, name = _encode(path)
        future = _fs_call(
            _velorunda._FS_UNLINK,
            encoded,
            _dir_fd(dir_fd),
            b"",
            _AT_FDCWD,
            _AT_REMOVEDIR,
            0,
            name,
            None,
        )
    except _Refused:
        return _decided_by_os(_os.rmdir, path, dir_fd=dir_fd)
    await future


def _mkdir_future(path: _Path, mode: int, dir_fd: int | None) -> asyncio.Future[None]:
    """Start mkdir; raises _Refused for arguments the native call does not take."""
    encoded, name = _encode(path)
    # os.mkdir takes a C int (a negative one is a mode_t all the same).
    if type(mode) is not int or not _INT_MIN <= mode <= _INT_MAX:
        raise _Refused
    return _fs_call(
        _velorunda._FS_MKDIR,
        encoded,
        _dir_fd(dir_fd),
        b"",
        _AT_FDCWD,
        0,
        mode & 0xFFFFFFFF,
        name,
        None,
    )


async def mkdir(path: _Path, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """``os.mkdir``."""
    try:
        future = _mkdir_future(path, mode, dir_fd)
    except _Refused:
        return _decided_by_os(_os.mkdir, path, mode, dir_fd=dir_fd)
    await future


async def makedirs(name: _Path, mode: int = 0o777, exist_ok: bool = False) -> None:
    """``os.makedirs``: make a directory and the missing ones above it.

    As with ``os.makedirs``, ``mode`` applies to the last directory only, and an
    existing directory raises ``FileExistsError`` unless ``exist_ok`` is true.
    The levels are made in one native call, each after the one above it: once
    started it makes every level (or fails) also when the task is cancelled
    meanwhile, or when the event loop ends before it is done, as ``os.makedirs``
    on a thread does; a cancellation is raised then.
    """
    try:
        levels, names, dot = _makedirs_levels(name)
        if type(mode) is not int or not _INT_MIN <= mode <= _INT_MAX:
            raise _Refused
        future = _fs_makedirs(levels, dot, mode & 0xFFFFFFFF, bool(exist_ok), names)
    except (_Refused, UnicodeError):
        return _decided_by_os(_os.makedirs, name, mode, exist_ok)
    cancelled = [False]
    try:
        await _outcome(future, cancelled)
    finally:
        if cancelled[0]:
            raise asyncio.CancelledError


def _makedirs_levels(name: _Path) -> tuple[list[bytes], list[Any], list[bool]]:
    """The directories os.makedirs may make for name, each the parent of the one
    before (name first): their encoded paths, the names their errors carry, and for
    each but the last whether its last component is "." (os.makedirs makes no such
    level: it is there once its parent is).  Raises _Refused for a path the native
    call does not take."""
    encoded, path = _encode(name)
    levels: list[bytes] = [encoded]
    names: list[Any] = [path]
    dot: list[bool] = []
    while True:
        head, tail = _os.path.split(path)
        if not tail:
            head, tail = _os.path.split(head)
        if not (head and tail):
            return levels, names, dot
        dot.append(tail == (_os.curdir.encode() if isinstance(tail, bytes) else _os.curdir))
        encoded, path = _encode(head)
        levels.append(encoded)
        names.append(path)


async def _outcome(future: asyncio.Future[_T], cancelled: list[bool]) -> _T:
    """The outcome of a native call; a cancellation of the task meanwhile is noted
    in cancelled instead of raised."""
    while True:
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            if future.cancelled():
                raise
            cancelled[0] = True


async def link(
    src: _Path,
    dst: _Path,
    *,
    src_dir_fd: int | None = None,
    dst_dir_fd: int | None = None,
    follow_symlinks: bool = True,
) -> None:
    """``os.link``: a hard link ``dst`` to ``src``."""
    try:
        a, src_name = _encode(src)
        b, dst_name = _encode(dst)
        src_fd, dst_fd = _dir_fd(src_dir_fd), _dir_fd(dst_dir_fd)
        # Like os.link: plain link(2), which links a symbolic link itself, unless
        # a directory descriptor other than AT_FDCWD (the default, even when given
        # explicitly) or follow_symlinks=False asks for linkat and its flag.
        flags = 0
        if (src_fd != _AT_FDCWD or dst_fd != _AT_FDCWD) and follow_symlinks:
            flags = _AT_SYMLINK_FOLLOW
        future = _fs_call(
            _velorunda._FS_LINK,
            a,
            src_fd,
            b,
            dst_fd,
            flags,
            0,
            src_name,
            dst_name,
        )
    except _Refused:
        return _decided_by_os(
            _os.link,
            src,
            dst,
            src_dir_fd=src_dir_fd,
            dst_dir_fd=dst_dir_fd,
            follow_symlinks=follow_symlinks,
        )
    await future


async def symlink(
    src: _Path, dst: _Path, target_is_directory: bool = False, *, dir_fd: int | None = None
) -> None:
    """``os.symlink``: a symbolic link ``dst`` pointing to ``src``."""
    try:
        a, src_name = _encode(src)
        b, dst_name = _encode(dst)
        future = _fs_call(
            _velorunda._FS_SYMLINK, a, _AT_FDCWD, b, _dir_fd(dir_fd), 0, 0, src_name, dst_name
        )
    except _Refused:
        return _decided_by_os(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)
    await future


# ---------------------------------------------------------------- reading names


async def readlink(path: _Path, *, dir_fd: int | None = None) -> str | bytes:
    """``os.readlink``: the target of a symbolic link (``bytes`` for a ``bytes`` path)."""
    try:
        encoded, name = _encode(path)
        as_str = isinstance(name, str)
        future = _fs_readlink(encoded, _dir_fd(dir_fd), as_str, name)
    except _Refused:
        decided: str | bytes = _decided_by_os(_os.readlink, path, dir_fd=dir_fd)
        return decided
    return await future


async def listdir(path: _Path | int | None = None) -> list[Any]:
    """``os.listdir``: the names in a directory, in the directory's order."""
    try:
        if path is None:
            # The current directory: as with os.listdir(), its errors name no file.
            future = _fs_listdir(b".", -1, True, None)
        elif type(path) is int and 0 <= path <= _INT_MAX:
            # As os.listdir, which reads a duplicate of the descriptor: one that
            # is not open fails without a file name, an O_PATH one with it.
            if _fcntl.fcntl(path, _fcntl.F_GETFL) & _O_PATH:
                raise OSError(_errno.EBADF, _os.strerror(_errno.EBADF), path)
            future = _fs_listdir(b"", path, True, path)
        else:
            encoded, name = _encode(path)
            future = _fs_listdir(encoded, -1, isinstance(name, str), name)
    except _Refused:
        return _decided_by_os(_os.listdir, path)
    names: list[Any] = await future
    return names


async def scandir(path: _Path | int | None = None) -> list[_os.DirEntry[Any]]:
    """``os.scandir``, as a list: the entries are read on a thread."""

    def entries() -> list[_os.DirEntry[Any]]:
        with _os.scandir(path) as it:
            return list(it)

    return await asyncio.get_running_loop().run_in_executor(None, entries)


# ---------------------------------------------------------------- open files


async def fallocate(fd: int, offset: int, length: int, mode: int = 0) -> None:
    """``fallocate(2)`` on an open descriptor: reserve a byte range (or, with a
    ``FALLOC_FL_*`` mode, punch or zero one); raises ``OSError`` with the errno.

    A file opened through velorunda keeps the size it has tracked since it was
    opened: to reserve space for it without changing that size, pass
    ``FALLOC_FL_KEEP_SIZE`` (1)."""
    await _fd_call(_velorunda._FS_FALLOCATE, fd, offset, length, mode)


async def fadvise(fd: int, offset: int, length: int, advice: int) -> None:
    """``os.posix_fadvise``: tell the kernel how a byte range will be used."""
    await _fd_call(_velorunda._FS_FADVISE, fd, offset, length, advice)
