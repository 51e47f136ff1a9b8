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
        pytest.fail(
            f"{BACKEND_ENV}={expected} but _velorunda cannot be imported: {exc}", pytrace=False
        )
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

    def run(
        code: str, *, timeout: float = 60, cwd: str | None = None
    ) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
            stdin=subprocess.DEVNULL,
            cwd=cwd,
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


# -- real fault injection ---------------------------------------------------------


class _FaultFSMounts:
    """One faultfs mount per caching mode, made when first needed."""

    def __init__(self, factory) -> None:
        from faultfs import fuse_unavailable

        self.reason = fuse_unavailable()
        self.factory = factory
        self.mounts: dict = {}

    def get(self, mode: str):
        """The mount of mode ("page_cache" or "direct_io"), emptied.

        Skips where FUSE cannot work."""
        from faultfs import FaultFS

        if self.reason is not None:
            pytest.skip(self.reason)
        fs = self.mounts.get(mode)
        if fs is None:
            try:
                fs = FaultFS(str(self.factory.mktemp(f"faultfs-{mode}")), mode == "direct_io")
            except OSError as exc:
                self.reason = f"faultfs cannot be mounted here: {exc}"
                pytest.skip(self.reason)
            self.mounts[mode] = fs
        fs.reset()
        return fs

    def close(self) -> None:
        for fs in self.mounts.values():
            fs.close()


@pytest.fixture(scope="session")
def faultfs_mounts(tmp_path_factory):
    mounts = _FaultFSMounts(tmp_path_factory)
    yield mounts
    mounts.close()


@pytest.fixture(params=["page_cache", "direct_io"])
def faultfs(request, faultfs_mounts):
    """A FUSE filesystem failing, shortening and stalling I/O on demand (see faultfs.py).

    Runs every test twice: files served through the page cache and with direct I/O.
    """
    fs = faultfs_mounts.get(request.param)
    yield fs
    fs.reset()


@pytest.fixture
def small_tmpfs(tmp_path: Path):
    """A tmpfs of 64 KiB (a full disk after 64 KiB of data); yields its directory."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "small"
    where.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(where)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        pytest.skip(f"tmpfs cannot be mounted here: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], capture_output=True)


@pytest.fixture
def file_size_limit():
    """limit(size) is a context manager: within it RLIMIT_FSIZE is size, SIGXFSZ ignored.

    Kept to a block: the limit holds for every file of the process, pytest's output too.
    """
    import contextlib
    import resource
    import signal

    @contextlib.contextmanager
    def limit(size: int):
        old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
        old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, old_limit[1]))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
            signal.signal(signal.SIGXFSZ, old_handler)

    return limit


@pytest.fixture
def descriptor_limit():
    """limit(spare) is a context manager: within it RLIMIT_NOFILE's soft limit is the
    lowest free descriptor plus spare."""
    import contextlib
    import resource

    @contextlib.contextmanager
    def limit(spare: int = 0):
        old_limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        probe = os.open("/dev/null", os.O_RDONLY)
        os.close(probe)
        resource.setrlimit(resource.RLIMIT_NOFILE, (probe + spare, old_limit[1]))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old_limit)

    return limit


@pytest.fixture
def no_exit_leak_check(monkeypatch):
    """Children started by the test run without LeakSanitizer's exit-time check.

    Only has an effect in the sanitizer run. That check stops every thread and
    takes the allocator's locks: in a child forked from a threaded process the
    locks may belong to a thread the child does not have, and threads a test
    deliberately leaves stuck in the kernel keep what they hold. Memory errors
    are still reported.
    """
    options = os.environ.get("ASAN_OPTIONS")
    if options is not None:
        monkeypatch.setenv("ASAN_OPTIONS", options.replace("detect_leaks=1", "detect_leaks=0"))
