"""Shared by the tests that hold velorunda.os to the os module."""

import os


def odd_path_types(other: str) -> tuple[type[str], type[bytes]]:
    """A str and a bytes subclass that name `other` in every other way (their
    __str__, __bytes__ and __fspath__): os takes their own characters, and so
    must velorunda.os."""
    other_bytes = other.encode()

    class OddStr(str):
        def __str__(self):
            return other

        def __fspath__(self):
            return other

    class OddBytes(bytes):
        def __bytes__(self):
            return other_bytes

        def __fspath__(self):
            return other_bytes

    return OddStr, OddBytes


def stat_fields(value: os.stat_result) -> tuple:
    """Every field of a stat result, times in each form included."""
    return (
        tuple(value),
        value.st_atime_ns,
        value.st_mtime_ns,
        value.st_ctime_ns,
        value.st_atime,
        value.st_mtime,
        value.st_ctime,
        value.st_blksize,
        value.st_blocks,
        value.st_rdev,
    )
