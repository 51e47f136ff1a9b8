"""The README's examples run as written and print what it says they print."""

import subprocess
import sys

import pytest

import event_loops
from readme_blocks import examples

EXAMPLES = examples()
# Under VELORUNDA_TEST_LOOP=uvloop the examples' asyncio.run makes uvloop's loops too
# (the policy API is deprecated from 3.14 on).
UVLOOP = """import asyncio, uvloop, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
"""
PRELUDE = UVLOOP if event_loops.LOOP == "uvloop" else ""


def test_the_readme_has_a_quick_start():
    assert EXAMPLES, "README.md has no ```python block"
    assert EXAMPLES[0].output is not None, "the quick start shows no output"


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"README.md:{e.line}" for e in EXAMPLES])
def test_readme_example_runs(example, tmp_path):
    # A fresh interpreter in an empty directory, as a reader would run it; under
    # the seccomp launcher the child sees no io_uring either.
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + example.code],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    if example.output is not None:
        assert result.stdout == example.output
