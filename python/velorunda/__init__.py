"""velorunda: asynchronous file I/O for asyncio, on io_uring where the kernel allows it
and on a pool of threads elsewhere.

    async with velorunda.open("data.bin", "rb") as f:
        header = await f.read(16)
        block = await f.read_at(4096, 4096)

    async with velorunda.open("log.txt", "r", encoding="utf-8") as f:
        async for line in f:
            ...

The native file object is ``velorunda.AsyncFile``; ``velorunda.open`` wraps it with
the interface of the built-in file objects (text modes, ``readline``, iteration) and
the same argument checks.  Importing this package registers ``cleanup`` with
``atexit`` so that the native threads stop before the interpreter does, and before
that the writing out of the text that text files still open hold (a file the
interpreter never finalizes would lose it).
"""

import atexit
from importlib.metadata import version as _distribution_version

from _velorunda import (
    AsyncFile,
    cleanup,
    configure,
    drain_buffer_pool,
    get_backend_info,
    get_config,
    reset_config,
    set_worker_count,
)

from . import os
from ._binary import CHUNK_SIZE, AsyncBinaryFile
from ._open import FileOpener, open, read_bytes, read_text, write_bytes, write_text
from ._text import AsyncTextFile
from ._text import write_out_held as _write_out_held

__version__: str = _distribution_version("velorunda")

__all__ = [
    "AsyncBinaryFile",
    "AsyncFile",
    "AsyncTextFile",
    "CHUNK_SIZE",
    "FileOpener",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "get_backend_info",
    "get_config",
    "open",
    "os",
    "read_bytes",
    "read_text",
    "reset_config",
    "set_worker_count",
    "write_bytes",
    "write_text",
]

atexit.register(cleanup)
# Registered last, so run first: the text goes out before the native threads stop.
atexit.register(_write_out_held)
