"""The programs in examples/ do what their docstrings and the README say."""

import subprocess
import sys
from pathlib import Path

import _velorunda

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
BACKEND = _velorunda.get_backend_info()["backend"]


def run_example(name, *args, cwd):
    # A fresh interpreter, as a reader would start it; under the seccomp launcher
    # the child sees no io_uring either.
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )


def test_copy_blocks_copies_and_checks_the_copy(tmp_path):
    data = (bytes(range(251)) * 12600)[: 3 * 2**20 + 5]  # three blocks and a short one
    (tmp_path / "source.bin").write_bytes(data)
    result = run_example("copy_blocks.py", "source.bin", "copy.bin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"copied {len(data)} bytes on the {BACKEND} backend; identical: True\n"
    assert (tmp_path / "copy.bin").read_bytes() == data


def test_copy_blocks_copies_an_empty_file(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    result = run_example("copy_blocks.py", "empty", "copy", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"copied 0 bytes on the {BACKEND} backend; identical: True\n"
    assert (tmp_path / "copy").read_bytes() == b""


def test_grep_prints_the_matching_lines_of_every_file(tmp_path):
    (tmp_path / "a.txt").write_text("one\nasync two\nthree\nfour async")
    (tmp_path / "b.txt").write_text("nothing here\n")
    (tmp_path / "c.txt").write_bytes(b"caf\xe9 async\r\n")  # not UTF-8: replaced
    result = run_example("grep.py", "async", "a.txt", "b.txt", "c.txt", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a.txt:2: async two\na.txt:4: four async\nc.txt:1: caf\ufffd async\n"
    result = run_example("grep.py", "absent", "a.txt", "b.txt", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (1, "")


def test_examples_without_arguments_print_their_usage(tmp_path):
    for name, usage in [
        ("copy_blocks.py", "python examples/copy_blocks.py SOURCE DESTINATION"),
        ("grep.py", "python examples/grep.py WORD FILE [FILE...]"),
    ]:
        result = run_example(name, cwd=tmp_path)
        assert result.returncode == 1
        assert usage in result.stderr
