"""A FUSE filesystem whose files fail, shorten and stall I/O on demand.

Run as a program it mounts itself and serves until unmounted:

    python tests/faultfs.py MOUNTPOINT [--direct-io]

With ``--direct-io`` every file bypasses the page cache, so each read and write of
a test reaches this process as it was made; without it reads and writes go through
the page cache as on a disk filesystem.

Files live in memory, flat in the root directory.  The test drives the daemon with
JSON lines on its standard input, each answered by one line on standard output
(``FaultFS`` below does that):

    {"op": "faults", "name": N, ...}   set the faults of file N (replacing its old ones):
        "eio": [offsets]   a request covering one of these bytes fails with EIO
                           (with direct I/O a read starting before the byte first
                           returns the bytes up to it, as a disk does);
        "short_read": k    reads return at most k bytes per request;
        "short_write": k   writes take at most k bytes per request;
        "space": k         bytes at or past k cannot be written: a write is cut
                           there, and fails with ENOSPC if it starts there;
        "stall": [offsets] a request covering one of these bytes waits until
                           released (each offset stalls once);
        "stall_open": n    the next n opens of the file wait until released;
        "stall_fsync": n   the next n fsyncs of the file wait until released;
        "stall_close": n   the next n closes of the file wait until released;
        "zero_write": [offsets]  a write starting at one of these bytes takes
                           nothing and returns 0 (each offset once);
        "fsync_eio": true  fsync fails with EIO (as after a lost writeback);
        "close_eio": true  a close of a descriptor of the file fails with EIO
                           (the filesystem's flush, as NFS reports a lost write).
    {"op": "stalled", "count": c}      answers once c requests are stalled in all;
    {"op": "release"}                  lets every stalled request go on;
    {"op": "gave_up"}                  how many stalls ended by themselves (the minute passed);
    {"op": "requests", "name": N}      the (kind, offset, size) of every request to N;
    {"op": "reset"}                    releases every stall and removes every file.

A stalled request goes on by itself after a minute, so that a test gone wrong
fails instead of hanging; the tests themselves release it.
"""

from __future__ import annotations

import errno
import json
import os
import stat
import sys
import threading
import time
from functools import partial
from typing import Any

_STALL_LIMIT_S = 60.0


class _File:
    def __init__(self, mode: int) -> None:
        self.data = bytearray()
        self.mode = mode
        self.faults: dict[str, Any] = {}
        self.requests: list[tuple[str, int, int]] = []
        # Changed by writes and truncates only, as on a disk filesystem: with no
        # attribute caching the kernel asks for it before every read, and a time
        # that moved makes it drop the file's cached pages, which waits for the
        # pages a stalled read holds.
        self.mtime_ns = time.time_ns()


class _State:
    """Files and faults, shared by the FUSE threads and the control thread."""

    def __init__(self, direct_io: bool) -> None:
        self.direct_io = direct_io
        self.files: dict[str, _File] = {}
        self.cond = threading.Condition()
        self.stalled = 0  # requests that reached a stall, in all
        self.gave_up = 0  # stalls that ended by themselves, not released
        self.generation = 0  # bumped by each release

    def stall(self, f: _File, offset: int, size: int) -> None:
        """Wait here if the range holds a stall point (caller holds cond)."""
        points = f.faults.get("stall", [])
        hit = [p for p in points if offset <= p < offset + max(size, 1)]
        if not hit:
            return
        for p in hit:
            points.remove(p)
        self.hold()

    def hold(self) -> None:
        """Wait here until released (caller holds cond)."""
        self.stalled += 1
        self.cond.notify_all()
        gen = self.generation
        if not self.cond.wait_for(lambda: self.generation != gen, timeout=_STALL_LIMIT_S):
            self.gave_up += 1


def _operations(state: _State) -> Any:
    import mfusepy as fuse

    def fail(code: int) -> fuse.FuseOSError:
        return fuse.FuseOSError(code)

    class FaultOps(fuse.Operations):
        use_ns = True

        def _file(self, path: str) -> _File:
            f = state.files.get(path.lstrip("/"))
            if f is None:
                raise fail(errno.ENOENT)
            return f

        def getattr(self, path: str, fh: int | None = None) -> dict[str, Any]:
            now = int(time.time() * 1e9)
            if path == "/":
                return {
                    "st_mode": stat.S_IFDIR | 0o755,
                    "st_nlink": 2,
                    "st_atime": now,
                    "st_mtime": now,
                    "st_ctime": now,
                }
            with state.cond:
                f = self._file(path)
                return {
                    "st_mode": stat.S_IFREG | f.mode,
                    "st_nlink": 1,
                    "st_size": len(f.data),
                    "st_atime": now,
                    "st_mtime": f.mtime_ns,
                    "st_ctime": f.mtime_ns,
                }

        def readdir(self, path: str, fh: int) -> list[str]:
            with state.cond:
                return [".", ".."] + list(state.files)

        def create(self, path: str, mode: int, fi: Any = None) -> int:
            with state.cond:
                state.files.setdefault(path.lstrip("/"), _File(mode & 0o777))
            return 0

        def open(self, path: str, flags: int) -> int:
            with state.cond:
                f = self._file(path)
                if f.faults.get("stall_open", 0) > 0:
                    f.faults["stall_open"] -= 1
                    state.hold()
                if flags & os.O_TRUNC:
                    del f.data[:]
            return 0

        def unlink(self, path: str) -> int:
            with state.cond:
                if state.files.pop(path.lstrip("/"), None) is None:
                    raise fail(errno.ENOENT)
            return 0

        def truncate(self, path: str, length: int, fh: int | None = None) -> int:
            with state.cond:
                f = self._file(path)
                if length < len(f.data):
                    del f.data[length:]
                else:
                    f.data.extend(bytes(length - len(f.data)))
                f.mtime_ns = time.time_ns()
            return 0

        def chmod(self, path: str, mode: int) -> int:
            with state.cond:
                self._file(path).mode = mode & 0o777
            return 0

        def chown(self, path: str, uid: int, gid: int) -> int:
            return 0

        def utimens(self, path: str, times: Any = None) -> int:
            return 0

        def read(self, path: str, size: int, offset: int, fh: int) -> bytes:
            with state.cond:
                f = self._file(path)
                f.requests.append(("read", offset, size))
                state.stall(f, offset, size)
                end = min(offset + size, len(f.data))
                for bad in sorted(f.faults.get("eio", [])):
                    if offset <= bad < offset + size:
                        if bad > offset and state.direct_io:
                            end = min(end, bad)
                            break
                        raise fail(errno.EIO)
                short = f.faults.get("short_read")
                if short:
                    end = min(end, offset + short)
                return bytes(f.data[offset:end])

        def write(self, path: str, data: bytes, offset: int, fh: int) -> int:
            with state.cond:
                f = self._file(path)
                f.requests.append(("write", offset, len(data)))
                state.stall(f, offset, len(data))
                size = len(data)
                for bad in f.faults.get("eio", []):
                    if offset <= bad < offset + size:
                        raise fail(errno.EIO)
                space = f.faults.get("space")
                if space is not None:
                    if offset >= space:
                        raise fail(errno.ENOSPC)
                    size = min(size, space - offset)
                short = f.faults.get("short_write")
                if short:
                    size = min(size, short)
                zero = f.faults.get("zero_write", [])
                if offset in zero:
                    zero.remove(offset)
                    return 0
                end = offset + size
                if end > len(f.data):
                    f.data.extend(bytes(end - len(f.data)))
                f.data[offset:end] = data[:size]
                f.mtime_ns = time.time_ns()
                return size

        def statfs(self, path: str) -> dict[str, int]:
            return {
                "f_bsize": 4096,
                "f_frsize": 4096,
                "f_blocks": 1 << 20,
                "f_bfree": 1 << 19,
                "f_bavail": 1 << 19,
                "f_namemax": 255,
            }

        def flush(self, path: str, fh: int) -> int:
            with state.cond:
                f = state.files.get(path.lstrip("/"))
                if f is not None and f.faults.get("stall_close", 0) > 0:
                    f.faults["stall_close"] -= 1
                    state.hold()
                if f is not None and f.faults.get("close_eio"):
                    raise fail(errno.EIO)
            return 0

        def release(self, path: str, fh: int) -> int:
            return 0

        def fsync(self, path: str, datasync: int, fh: int) -> int:
            with state.cond:
                f = state.files.get(path.lstrip("/"))
                if f is not None and f.faults.get("stall_fsync", 0) > 0:
                    f.faults["stall_fsync"] -= 1
                    state.hold()
                if f is not None and f.faults.get("fsync_eio"):
                    raise fail(errno.EIO)
            return 0

    return FaultOps()


def _stalled_at_least(state: _State, count: int) -> bool:
    return state.stalled >= count


def _control(state: _State) -> None:
    """Answer the test's commands, one JSON line each, until stdin closes."""
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        reply: Any = None
        with state.cond:
            if op == "faults":
                name = cmd.pop("name")
                f = state.files.setdefault(name, _File(0o644))
                f.faults = cmd
                f.faults["stall"] = list(cmd.get("stall", []))
            elif op == "stalled":
                reply = state.cond.wait_for(
                    partial(_stalled_at_least, state, cmd["count"]), timeout=_STALL_LIMIT_S
                )
            elif op == "release":
                state.generation += 1
                state.cond.notify_all()
            elif op == "gave_up":
                reply = state.gave_up
            elif op == "reset":
                state.files.clear()
                state.stalled = 0
                state.gave_up = 0
                state.generation += 1
                state.cond.notify_all()
            elif op == "requests":
                reply = state.files[cmd["name"]].requests
            else:
                reply = f"unknown command {op}"
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    with state.cond:  # the test went away: let everything go
        state.generation += 1
        state.cond.notify_all()


class FaultFS:
    """A mounted faultfs, driven from the test process."""

    def __init__(self, mountpoint: str, direct_io: bool) -> None:
        import subprocess

        self.mountpoint = mountpoint
        self.direct_io = direct_io
        args = [sys.executable, os.path.abspath(__file__), mountpoint]
        if direct_io:
            args.append("--direct-io")
        self._proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self._lock = threading.Lock()
        deadline = time.monotonic() + 30
        while not os.path.ismount(mountpoint):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise OSError(errno.ENODEV, "faultfs did not mount")
            time.sleep(0.01)

    def _ask(self, **cmd: Any) -> Any:
        with self._lock:
            assert self._proc.stdin is not None and self._proc.stdout is not None
            self._proc.stdin.write(json.dumps(cmd) + "\n")
            self._proc.stdin.flush()
            return json.loads(self._proc.stdout.readline())

    def path(self, name: str) -> str:
        return os.path.join(self.mountpoint, name)

    def create(self, name: str, data: bytes = b"", **faults: Any) -> str:
        """Create file name holding data, with the given faults; return its path."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        self.faults(name, **faults)
        return path

    def faults(self, name: str, **faults: Any) -> None:
        self._ask(op="faults", name=name, **faults)

    def wait_stalled(self, count: int) -> None:
        """Block until count requests in all have reached a stall point."""
        if not self._ask(op="stalled", count=count):
            raise TimeoutError(f"fewer than {count} requests stalled")

    def release(self) -> None:
        self._ask(op="release")

    def gave_up(self) -> int:
        """How many stalls ended by themselves, without a release."""
        return int(self._ask(op="gave_up"))

    def requests(self, name: str) -> list[tuple[str, int, int]]:
        return [tuple(r) for r in self._ask(op="requests", name=name)]  # type: ignore[misc]

    def reset(self) -> None:
        self._ask(op="reset")

    def close(self) -> None:
        import subprocess

        proc = self._proc
        if proc.poll() is None:
            try:
                self.release()
            except (OSError, ValueError):
                pass
            proc.terminate()  # libfuse unmounts and returns
        if proc.stdin is not None:
            proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if os.path.ismount(self.mountpoint):
            subprocess.run(["umount", "-l", self.mountpoint], capture_output=True)
        if proc.stdout is not None:
            proc.stdout.close()


def fuse_unavailable() -> str | None:
    """Why faultfs cannot be mounted here, or None when it can."""
    if os.geteuid() != 0:
        return "mounting faultfs needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    try:
        import mfusepy  # noqa: F401
    except (ImportError, OSError) as exc:
        return f"mfusepy with libfuse is not available: {exc}"
    return None


def main(argv: list[str]) -> int:
    import mfusepy as fuse

    mountpoint = argv[0]
    direct_io = "--direct-io" in argv[1:]
    state = _State(direct_io)
    threading.Thread(target=_control, args=(state,), daemon=True).start()
    # No caching of names or attributes: a reset between tests removes every file.
    options: dict[str, Any] = {
        "foreground": True,
        "nothreads": False,
        "fsname": "faultfs",
        "entry_timeout": 0,
        "attr_timeout": 0,
        "negative_timeout": 0,
    }
    if direct_io:
        options["direct_io"] = True
    try:
        fuse.FUSE(_operations(state), mountpoint, **options)
    except RuntimeError:
        pass  # libfuse's status after a SIGTERM or an unmount from outside
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
