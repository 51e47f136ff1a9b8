"""What this process holds open, read from /proc/self/fd."""

from __future__ import annotations

import os


def descriptors_of(path: object) -> int:
    """How many of this process's descriptors refer to path."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == str(path)
        except OSError:
            pass  # the descriptor of the listing itself, or one closed meanwhile
    return count
