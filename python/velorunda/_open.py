"""``velorunda.open`` and the one-call convenience functions."""

from __future__ import annotations

import asyncio
import errno
import os
import stat
from collections.abc import Awaitable, Coroutine, Generator
from typing import (
    TYPE_CHECKING,
    Any,
    Generic,
    Literal,
    NoReturn,
    TypeVar,
    overload,
)

import _velorunda

from ._binary import CLOSED, AsyncBinaryFile, _bytes_view, check_not_directory
from ._modes import OpenArgs, check_open_args
from ._text import AsyncTextFile

__all__ = ["open", "read_bytes", "read_text", "write_bytes", "write_text"]

StrOrBytesPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]
FileDescriptorOrPath = int | StrOrBytesPath

BinaryMode = Literal[
    "rb", "br", "rb+", "r+b", "br+", "b+r", "+rb", "+br",
    "wb", "bw", "wb+", "w+b", "bw+", "b+w", "+wb", "+bw",
    "ab", "ba", "ab+", "a+b", "ba+", "b+a", "+ab", "+ba",
    "xb", "bx", "xb+", "x+b", "bx+", "b+x", "+xb", "+bx",
]  # fmt: skip
TextMode = Literal[
    "r", "r+", "+r", "rt", "tr", "rt+", "r+t", "tr+", "t+r", "+rt", "+tr",
    "w", "w+", "+w", "wt", "tw", "wt+", "w+t", "tw+", "t+w", "+wt", "+tw",
    "a", "a+", "+a", "at", "ta", "at+", "a+t", "ta+", "t+a", "+at", "+ta",
    "x", "x+", "+x", "xt", "tx", "xt+", "x+t", "tx+", "t+x", "+xt", "+tx",
]  # fmt: skip

F = TypeVar("F", bound=AsyncBinaryFile | AsyncTextFile)


def _reraise_open_error(exc: Exception, args: OpenArgs) -> NoReturn:
    # Report open failures with the system's wording, as the built-in open does.
    code = exc.args[0] if exc.args and isinstance(exc.args[0], int) else None
    if code:
        raise OSError(code, os.strerror(code), args.file) from None
    raise exc


async def _make_file(
    args: OpenArgs, opener: FileOpener[Any] | None = None
) -> AsyncBinaryFile | AsyncTextFile:
    """Open the file; give it to the opener that ``async with`` entered, if any."""
    if args.path is None:
        file = _wrap(_adopt(args), args)
    else:
        try:
            # Opened off the loop's thread: a slow open stalls no other task.
            opening = _velorunda.open_async(args.path, args.native_mode)
            native = await opening
        except (OSError, ValueError) as exc:
            _reraise_open_error(exc, args)
        file = _wrap(native, args)
        if opener is not None:
            # The loop named: finding the running one costs a system call.
            opener._entered.append((asyncio.current_task(opening.get_loop()), file))
        return file
    if opener is not None:
        opener._entered.append((asyncio.current_task(), file))
    return file


def _adopt(args: OpenArgs) -> _velorunda.AsyncFile:
    assert isinstance(args.file, int)
    try:
        st = os.fstat(args.file)
    except OSError as exc:
        # A descriptor that is not open: EBADF, without a file name, as open() says.
        raise OSError(exc.errno, exc.strerror) from None
    if stat.S_ISDIR(st.st_mode):
        # Refused in every mode, and the descriptor is left open, as open() does.
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), args.file)
    try:
        native = _velorunda.AsyncFile(args.file, args.native_mode, args.closefd)
    except (OSError, ValueError) as exc:
        _reraise_open_error(exc, args)
    if not args.append:
        # The native file starts at 0; the built-in open goes on from where the
        # descriptor stands (standard output sent to a file print has written to).
        try:
            start = os.lseek(args.file, 0, os.SEEK_CUR)
        except OSError:  # a pipe or a socket: no position to follow
            start = 0
        if start:
            native.seek(start, os.SEEK_SET).result()
    return native


def _wrap(native: _velorunda.AsyncFile, args: OpenArgs) -> AsyncBinaryFile | AsyncTextFile:
    if not args.writable:
        check_not_directory(native, args.file)
    raw = AsyncBinaryFile(native, args.file, args.binary_mode, args.readable, args.writable)
    if args.binary:
        return raw
    assert args.encoding is not None and args.errors is not None
    try:
        return AsyncTextFile(raw, args.mode, args.encoding, args.errors, args.newline)
    except BaseException:
        raw._close_if_idle()  # just opened, so idle: closed at once, as open() closes it
        raise


class FileOpener(Generic[F]):
    """What ``open`` returns: await it for the file, or use it with ``async with``.

    The arguments are checked when ``open`` is called; the file is opened when the
    opener is awaited or entered.
    """

    __slots__ = ("_args", "_entered")

    def __init__(self, args: OpenArgs) -> None:
        self._args = args
        # The files opened by ``async with`` and not yet left, with the task that
        # entered each, in the order they were opened.  One as a rule; an opener
        # entered again before it was left (nested, or by several tasks at once)
        # closes, at each exit, the latest file of the task that leaves, or the
        # latest of all when that task entered none.
        self._entered: list[tuple[asyncio.Task[Any] | None, F]] = []

    def __await__(self) -> Generator[Any, None, F]:
        return _make_file(self._args).__await__()  # type: ignore[return-value]

    def __aenter__(self) -> Coroutine[Any, Any, F]:
        # The open itself is what ``async with`` awaits: no coroutine around it.
        return _make_file(self._args, self)  # type: ignore[return-value]

    def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: Any,
    ) -> Awaitable[None]:
        # Not a coroutine: a file closed at once (the usual case) needs no await.
        entered = self._entered
        if not entered:
            return CLOSED  # left without having been entered
        if len(entered) == 1:
            file = entered.pop()[1]  # the usual case: no task to look up
        else:
            task = asyncio.current_task()
            for i in range(len(entered) - 1, -1, -1):
                if entered[i][0] is task:
                    file = entered.pop(i)[1]
                    break
            else:
                # Left by a task that entered none (an exit stack closed elsewhere,
                # as shut-down hooks do): the latest file.
                file = entered.pop()[1]
        if isinstance(file, AsyncBinaryFile) and file._close_if_idle():
            return CLOSED
        return file.close()

    if not TYPE_CHECKING:  # type checkers report a missing attribute themselves

        def __getattr__(self, name: str) -> NoReturn:
            # Reached only for what the opener lacks: a file's method or attribute asked
            # of the opener means the await (or the async with) was left out.
            message = f"'{type(self).__name__}' object has no attribute '{name}'"
            if not name.startswith("_") and (
                hasattr(AsyncBinaryFile, name) or hasattr(AsyncTextFile, name)
            ):
                message += (
                    "; velorunda.open() gives the file when awaited (f = await velorunda.open(...))"
                    " or entered (async with velorunda.open(...) as f)"
                )
            raise AttributeError(message, name=name, obj=self)


@overload
def open(
    file: FileDescriptorOrPath,
    mode: TextMode = "r",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
) -> FileOpener[AsyncTextFile]: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: BinaryMode,
    *,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    closefd: bool = True,
) -> FileOpener[AsyncBinaryFile]: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: str,
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
) -> FileOpener[AsyncBinaryFile | AsyncTextFile]: ...
def open(
    file: FileDescriptorOrPath,
    mode: str = "r",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
) -> FileOpener[Any]:
    """Open a file for asynchronous I/O.

    ``file`` is a path (``str``, ``bytes`` or ``os.PathLike``) or a descriptor, which
    is closed with the file unless ``closefd`` is false.  ``mode`` follows the built-in
    ``open``; the default is text reading (``"r"``).  Text modes decode with ``encoding``
    (default UTF-8) and ``errors``, and handle ``newline`` as the built-in does.

    Use ``async with velorunda.open(path) as f:`` or ``f = await velorunda.open(path)``.
    Bad arguments raise at once, with the messages of the built-in ``open``.
    """
    return FileOpener(check_open_args(file, mode, encoding, errors, newline, closefd))


async def read_bytes(path: FileDescriptorOrPath) -> bytes:
    """Return the whole content of a file."""
    async with open(path, "rb") as f:
        return await f.read()


async def read_text(
    path: FileDescriptorOrPath,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> str:
    """Return the whole content of a file, decoded (UTF-8 by default)."""
    async with open(path, "r", encoding=encoding, errors=errors, newline=newline) as f:
        return await f.read()


async def write_bytes(path: FileDescriptorOrPath, data: Any) -> int:
    """Replace the content of a file (created if needed); return the bytes written."""
    _bytes_view(data)  # refuse what is not bytes-like before the file is truncated
    async with open(path, "wb") as f:
        return await f.write(data)


async def write_text(
    path: FileDescriptorOrPath,
    data: str,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> int:
    """Replace the content of a file with encoded text; return the characters written."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    async with open(path, "w", encoding=encoding, errors=errors, newline=newline) as f:
        return await f.write(data)
