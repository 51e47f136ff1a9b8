"""The installed types: the extension's stubs say what AsyncFile's futures hold, and
``velorunda.open`` without a mode gives a text file, as the built-in does."""

import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

PROGRAM = """
from _velorunda import AsyncFile
f = AsyncFile("x", "rb")
reveal_type(f.read())
reveal_type(f.read_at(0, 4))
reveal_type(f.write(b"x"))
reveal_type(f.write_at(0, memoryview(b"x")))
reveal_type(f.readinto(bytearray(4)))
reveal_type(f.seek(0, 2))
reveal_type(f.tell())
reveal_type(f.flush())
reveal_type(f.truncate(0))
reveal_type(f.close())
reveal_type(f.fileno())
reveal_type(f.read_many([(0, 4)]))
reveal_type(f.readinto_many([(0, bytearray(4)), (4, memoryview(bytearray(4)))]))
f.write("text")
import velorunda
reveal_type(velorunda.open("x"))
reveal_type(velorunda.open("x", "rb"))
reveal_type(velorunda.open("x", "w+", encoding="utf-8"))
"""

# Module prefixes dropped (mypy versions differ in how they spell Future's module).
EXPECTED = [
    "Future[bytes]",
    "Future[bytes]",
    "Future[int]",
    "Future[int]",
    "Future[int]",
    "Future[int]",
    "Future[int]",
    "Future[None]",
    "Future[None]",
    "Future[None] | None",
    "int",
    "Future[list[bytes]]",
    "Future[list[int]]",
    "FileOpener[AsyncTextFile]",
    "FileOpener[AsyncBinaryFile]",
    "FileOpener[AsyncTextFile]",
]


def test_async_file_methods_are_typed(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            "-c",
            PROGRAM,
        ],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
    )
    revealed = [
        re.sub(r"\b[\w.]+\.(?=\w)", "", found)
        for found in re.findall(r'Revealed type is "([^"]+)"', result.stdout)
    ]
    assert revealed == EXPECTED, result.stdout + result.stderr
    # A str is not a buffer: the one error is the write of a str.
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and '"write"' in errors[0] and '"str"' in errors[0], result.stdout
