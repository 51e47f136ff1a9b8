"""Shared test setup for velorunda.

``make test`` runs this suite twice: once with ``VELORUNDA_TEST_BACKEND=io_uring``
and once through ``tests/without_io_uring.py`` (which sets it to
``thread_pool`` and makes io_uring_setup fail with ENOSYS).  When the variable
is set, the session checks that the installed extension really selected that
backend and that the modules under test are the installed ones, not the
source tree's.

With ``VELORUNDA_TEST_LOOP=uvloop`` every event loop the suite makes (through
``asyncio.run`` or ``asyncio.new_event_loop``) is uvloop's.
"""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import event_loops

BACKEND_ENV = "VELORUNDA_TEST_BACKEND"
REPO_ROOT = Path(__file__).resolve().parent.parent


def pytest_configure(config: pytest.Config) -> None:
    try:
        event_loops.install()
    except (ImportError, ValueError) as exc:
        raise pytest.UsageError(str(exc)) from None


def pytest_report_header(config: pytest.Config) -> str:
    return f"event loop: {event_loops.LOOP}"


def _installed_dirs() -> set[Path]:
    paths = sysconfig.get_paths()
    return {Path(paths[key]).resolve() for key in ("purelib", "platlib")}


def _check_installed(module) -> None:
    origin = Path(module.__file__).resolve()
    installed = _installed_dirs()
    if not any(d in origin.parents for d in installed):
        pytest.fail(
            f"{module.__name__} was imported from {origin}, not from this interpreter's "
            f"site-packages ({', '.join(map(str, sorted(installed)))}); "
            "the suite must test the installed package (run `make test`)",
            pytrace=False,
        )


@pytest.fixture(scope="session", autouse=True)
def _expected_backend() -> str | None:
    """When a backend is requested, make sure it is the one in use."""
    expected = os.environ.get(BACKEND_ENV)
    if not expected:
        return None
    try:
        native = importlib.import_module("_velorunda")
    except ImportError as exc:
        pytest.fail(f"{BACKEND_ENV}={expected} but _velorunda cannot be imported: {exc}", pytrace=False)
    _check_installed(native)
    try:
        package = importlib.import_module("velorunda")
    except ImportError:
        package = None
    if package is not None:
        _check_installed(package)

    get_backend_info = getattr(native, "get_backend_info", None)
    if get_backend_info is not None:
        actual = get_backend_info()["backend"]
        if actual != expected:
            pytest.fail(
                f"{BACKEND_ENV}={expected} but _velorunda selected the {actual!r} backend",
                pytrace=False,
            )
    return expected


@pytest.fixture
def run_python():
    """Run a code snippet in a fresh interpreter (same executable, same environment).

    In the fallback run the child inherits the seccomp filter, so it sees no
    io_uring either.  Returns the ``subprocess.CompletedProcess`` with text
    stdout/stderr; the caller checks ``returncode``.
    """

    def run(code: str, *, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
            stdin=subprocess.DEVNULL,
        )

    return run


@pytest.fixture
def uring() -> bool:
    """True when new files get the io_uring backend in this run."""
    return importlib.import_module("_velorunda").get_backend_info()["backend"] == "io_uring"


@pytest.fixture
def ten(tmp_path: Path) -> str:
    """A file holding b"0123456789"."""
    path = tmp_path / "ten.bin"
    path.write_bytes(b"0123456789")
    return str(path)
