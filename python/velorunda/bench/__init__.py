"""``python -m velorunda.bench``: velorunda against the other ways of doing file I/O
from asyncio, side by side in one run, with the synchronous system calls as the
ceiling.  ``python -m velorunda.bench --help`` lists the options.
"""

from ._cli import main

__all__ = ["main"]
