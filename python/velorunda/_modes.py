"""Argument checking for ``velorunda.open``.

The rules and messages are those of the built-in ``open``, so that code moving from
``open`` to ``velorunda.open`` sees the same errors.  Everything here runs before
anything is opened: a bad argument never creates, truncates or adopts a file.
"""

from __future__ import annotations

import codecs
import locale
import os
from functools import lru_cache
from typing import NamedTuple, cast

__all__ = ["OpenArgs", "check_open_args"]

_MODE_CHARS = frozenset("xrwa+tb")
_NEWLINES = (None, "", "\n", "\r", "\r\n")


class OpenArgs(NamedTuple):
    """The checked arguments of one ``open`` call."""

    file: str | bytes | int  # os.fspath() of a path, or a descriptor
    path: str | None  # the path for the native file, None for a descriptor
    mode: str  # the mode as given (what a text file reports)
    native_mode: str  # canonical mode handed to the native file
    binary_mode: str  # what a binary file reports as its ``mode``
    binary: bool
    readable: bool
    writable: bool
    append: bool
    creating: bool
    truncating: bool
    encoding: str | None
    errors: str | None
    newline: str | None
    closefd: bool


def _type_name(value: object) -> str:
    # The built-in open names None as "None", every other value by its type.
    return "None" if value is None else type(value).__name__


def _arg_type_error(name: str, value: object) -> TypeError:
    return TypeError(f"open() argument '{name}' must be str or None, not {_type_name(value)}")


def _path_type_error(file: object) -> TypeError:
    return TypeError(f"expected str, bytes or os.PathLike object, not {type(file).__name__}")


@lru_cache(maxsize=128)
def _mode_flags(mode: str) -> tuple[bool, bool, bool, bool, bool, bool, bool]:
    """(create, read, write, append, update, text, binary) of a mode whose letters are
    valid and not repeated; ValueError otherwise.  Programs use a handful of modes, so
    the answers are kept."""
    for i, c in enumerate(mode):
        if c not in _MODE_CHARS or c in mode[i + 1 :]:
            raise ValueError(f"invalid mode: '{mode}'")
    return (
        "x" in mode,
        "r" in mode,
        "w" in mode,
        "a" in mode,
        "+" in mode,
        "t" in mode,
        "b" in mode,
    )


# The checked arguments of a str path opened with closefd=True, but for the path
# itself (both first fields), by (mode, encoding, errors, newline).  Programs open
# many files with a few argument sets; those are checked once.
_PATH_ARGS: dict[tuple[object, ...], tuple[object, ...]] = {}
_PATH_ARGS_MAX = 64
_new_tuple = tuple.__new__


def check_open_args(
    file: object,
    mode: object = "r",
    encoding: object = None,
    errors: object = None,
    newline: object = None,
    closefd: object = True,
) -> OpenArgs:
    """Check the arguments of ``open`` and return them in canonical form.

    Raises the exception the built-in ``open`` raises for the same arguments.
    """
    if type(file) is str and closefd is True and "\0" not in file:
        key = (mode, encoding, errors, newline)
        try:
            known = _PATH_ARGS.get(key)
        except TypeError:  # an unhashable argument: checked below
            known = None
        if known is not None:
            # A named tuple built as a plain tuple: its generated __new__ costs
            # more than the rest of this call.
            return _new_tuple(OpenArgs, (file, file) + known)
        args = _check_open_args(file, mode, encoding, errors, newline, closefd)
        if len(_PATH_ARGS) < _PATH_ARGS_MAX and all(type(a) is str or a is None for a in key):
            _PATH_ARGS[key] = tuple(args[2:])
        return args
    return _check_open_args(file, mode, encoding, errors, newline, closefd)


def _check_open_args(
    file: object,
    mode: object,
    encoding: object,
    errors: object,
    newline: object,
    closefd: object,
) -> OpenArgs:
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {_type_name(mode)}")
    if "\0" in mode:
        raise ValueError("embedded null character")
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise _arg_type_error(name, value)

    # The file: a descriptor, or a path (str, bytes or os.PathLike).  A float is
    # refused only after the mode checks, as the built-in open does.
    fd_or_path: str | bytes | int | None = None
    if isinstance(file, int):
        # An int that is no C int is taken for a path, and refused as one.
        if -(2**31) <= file < 2**31:
            fd_or_path = int(file)
    elif not isinstance(file, float):
        try:
            fd_or_path = os.fspath(cast("os.PathLike[str]", file))
        except TypeError:
            raise _path_type_error(file) from None

    creating, reading, writing, appending, updating, text, binary = _mode_flags(mode)
    if text and binary:
        raise ValueError("can't have text and binary mode at once")
    kinds = creating + reading + writing + appending
    if kinds > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    if binary:
        for what, value in (
            ("an encoding", encoding),
            ("an errors", errors),
            ("a newline", newline),
        ):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {what} argument")

    if fd_or_path is None:
        raise _path_type_error(file)
    path: str | None = None
    if isinstance(fd_or_path, int):
        if fd_or_path < 0:
            raise ValueError("negative file descriptor")
    else:
        path = os.fsdecode(fd_or_path)
        if "\0" in path:
            raise ValueError("embedded null byte")
    if kinds == 0:
        raise ValueError(
            "Must have exactly one of create/read/write/append mode and at most one plus"
        )
    if path is not None and not closefd:
        raise ValueError("Cannot use closefd=False with file name")

    if not binary:
        if newline not in _NEWLINES:
            raise ValueError(f"illegal newline value: {newline}")
        if encoding == "locale":  # the locale's encoding, as TextIOWrapper takes it
            encoding = locale.getencoding()
        name = cast(str, encoding) if encoding is not None else "utf-8"
        if not getattr(codecs.lookup(name), "_is_text_encoding", True):  # or LookupError
            raise LookupError(
                f"'{name}' is not a text encoding; use codecs.open() to handle arbitrary codecs"
            )

    letter = "x" if creating else "r" if reading else "w" if writing else "a"
    plus = "+" if updating else ""
    # The mode a binary file reports, as the built-in file objects spell it.
    if creating:
        binary_mode = "xb" + plus
    elif appending:
        binary_mode = "ab" + plus
    elif reading:
        binary_mode = "rb" + plus
    else:
        binary_mode = "rb+" if updating else "wb"
    return OpenArgs(
        file=fd_or_path,
        path=path,
        mode=mode,
        native_mode=letter + plus + "b",
        binary_mode=binary_mode,
        binary=binary,
        readable=reading or updating,
        writable=not reading or updating,
        append=appending,
        creating=creating,
        truncating=writing,
        encoding=None if binary else "utf-8" if encoding is None else cast(str, encoding),
        errors=None if binary else "strict" if errors is None else cast(str, errors),
        newline=newline,  # type: ignore[arg-type]
        closefd=bool(closefd),
    )
