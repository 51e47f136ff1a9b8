"""The importable surface: docstrings, registration, argument conversion."""

import asyncio
import pathlib

import pytest

import _velorunda as vr

CONFIGURE_DOC = """Configure velorunda with a dictionary of options.

Options:
    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)
    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)
    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)
    buffer_pool_max (int): Max cached buffers (default 512)
    buffer_size (int): Buffer size in bytes (default 65536)
    close_timeout_ms (int): Close timeout in ms (default 4000)
    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)
    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)
    enable_debug_log (bool): Enable debug logging (default False)

Example:
    >>> velorunda.configure({
    ...     "io_worker_count": 8,
    ...     "buffer_size": 131072,
    ...     "close_timeout_ms": 2000,
    ... })
"""

BACKEND_INFO_DOC = """Get current backend information.

Returns:
    Dictionary with keys:
        - platform: str ("windows", "linux", "macos", "posix")
        - backend: str ("iocp", "io_uring", "thread_pool")
        - is_truly_async: bool
        - description: str

Example:
    >>> info = velorunda.get_backend_info()
    >>> print(info)
    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}
"""

FUNCTION_DOCS = {
    "cleanup": "Perform native cleanup (safe to call from Python atexit)",
    "set_handle_pool_limits": "Set handle pool max_per_key and max_total",
    "drain_handle_pool": "Drain all cached handles from the pool (useful between benchmark rounds)",
    "drain_buffer_pool": "Drain all cached I/O buffers from the buffer pool",
    "get_handle_pool_limits": "Get current handle pool limits as (max_per_key, max_total)",
    "set_worker_count": "Set global IO worker count (cross-platform)",
    "configure": CONFIGURE_DOC,
    "get_config": "Get current configuration as a dictionary",
    "reset_config": "Reset configuration to defaults",
    "get_backend_info": BACKEND_INFO_DOC,
}


def docstring_body(func):
    # The binding prefixes the signature line; the rest is the function's own text.
    return func.__doc__.split("\n\n", 1)[1]


def test_module_docstring_and_registration_order():
    assert vr.__doc__ == "Cross-platform async file I/O module"
    public = [name for name in vars(vr) if not name.startswith("__")]
    # Then the non-blocking open and the filesystem calls behind velorunda.os.
    fs = [
        "_fs_stat",
        "_fs_call",
        "_fs_access",
        "_fs_readlink",
        "_fs_listdir",
        "_fs_fd_call",
        "_fs_makedirs",
    ]
    kinds = [
        "_FS_RENAME",
        "_FS_UNLINK",
        "_FS_MKDIR",
        "_FS_LINK",
        "_FS_SYMLINK",
        "_FS_FALLOCATE",
        "_FS_FADVISE",
    ]
    assert public == ["cleanup", "AsyncFile", *list(FUNCTION_DOCS)[1:], "open_async", *fs, *kinds]


@pytest.mark.parametrize("name", list(FUNCTION_DOCS))
def test_function_docstrings(name):
    assert docstring_body(getattr(vr, name)) == FUNCTION_DOCS[name]


def test_long_docstrings_have_documented_lengths():
    assert len(CONFIGURE_DOC) == 852
    assert len(BACKEND_INFO_DOC) == 416


def test_asyncfile_members_in_registration_order():
    members = [n for n in vars(vr.AsyncFile) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "__init__",
        "read",
        "read_at",
        "write",
        "write_at",
        "seek",
        "flush",
        "close",
        "tell",
        "truncate",
        "readinto",
        "fileno",
        "_close_impl",
        "_set_orphan_sink",
        "_set_whole_writes",
        "_fallocate",
        "_resync_size",
        "_write_now",
        "_is_directory",
        "read_many",
        "readinto_many",
    ]


@pytest.mark.parametrize(
    "call",
    [
        lambda p: vr.AsyncFile(str(p).encode()),
        lambda p: vr.AsyncFile(pathlib.Path(p)),
        lambda p: vr.AsyncFile(0, "rb", 1),
        lambda p: vr.AsyncFile(2**31),
        lambda p: vr.set_worker_count(-1),
        lambda p: vr.set_worker_count(2**32),
        lambda p: vr.configure([]),
    ],
    ids=[
        "bytes-path",
        "pathlike",
        "owns_fd-int",
        "fd-too-big",
        "workers-negative",
        "workers-too-big",
        "configure-list",
    ],
)
def test_conversion_failures_raise_type_error(call, tmp_path):
    with pytest.raises(TypeError):
        call(tmp_path / "data.bin")


def test_keyword_and_default_arguments(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"0123456789")

    async def main():
        f = vr.AsyncFile(path=str(path), mode="rb")
        assert await f.read() == b"0123456789"  # size defaults to -1
        assert await f.read_at(4) == b"456789"  # size defaults to -1
        assert await f.seek(3) == 3  # whence defaults to 0
        with pytest.raises(TypeError):
            f.truncate()
        await f.close()

        w = vr.AsyncFile(str(tmp_path / "w.bin"), "wb")
        with pytest.raises(TypeError):
            w.write(data=b"x")
        assert await w.write_at(offset=0, data=b"xy") == 2
        await w.close()

        with open(path, "rb") as raw:
            adopted = vr.AsyncFile(fd=raw.fileno())  # mode "rb", owns_fd False
            assert await adopted.read(2) == b"01"
            await adopted.close()
            assert raw.read(1) == b"0"  # still open, offset untouched

    asyncio.run(main())


def test_import_survives_missing_asyncio(run_python):
    code = (
        "import sys\n"
        "sys.modules['asyncio'] = None\n"
        "import _velorunda\n"
        "print('imported', _velorunda.__doc__)\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("Warning: Failed to cache globals: ")
    assert lines[1] == "imported Cross-platform async file I/O module"
