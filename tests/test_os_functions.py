"""velorunda.os against the os module: the same results and the same errors.

Every case runs the os function and the velorunda.os function on equal trees
(relative paths, so error file names are equal too) and compares the outcome:
the value, or the exception's class, errno, strerror, filename, filename2 and
text; for calls that change the tree, also the tree afterwards.
"""

from __future__ import annotations

import asyncio
import errno
import inspect
import os
import pathlib
import stat
import subprocess
import sys

import pytest

import velorunda
import velorunda.os as vos
from in_flight import cancel_in_flight
from os_parity import odd_path_types, stat_fields

OddStr, OddBytes = odd_path_types("d")


def make_tree(root: pathlib.Path) -> None:
    (root / "f").write_bytes(b"0123456789")
    (root / "d").mkdir()
    (root / "d" / "inner").write_bytes(b"x")
    (root / "e").mkdir()
    os.symlink("f", root / "l")
    os.symlink("missing", root / "b")
    os.symlink("d", root / "ld")
    # Time stamps far from now (as far as the filesystem keeps them): nanosecond
    # counts beyond 64 bits.
    (root / "far").write_bytes(b"")
    os.utime(root / "far", ns=(-20_000_000_000 * 10**9 + 5, 20_000_000_000 * 10**9 + 7))


def tree_state(root: pathlib.Path) -> list:
    """Everything a case may change: names, kinds, link targets, sizes, modes."""
    state = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            size = st.st_size if stat.S_ISREG(st.st_mode) else None
            state.append(
                (
                    os.path.relpath(path, root),
                    stat.S_IFMT(st.st_mode),
                    stat.S_IMODE(st.st_mode),
                    st.st_nlink if stat.S_ISREG(st.st_mode) else None,
                    target,
                    size,
                )
            )
    return sorted(state)


def outcome(call):
    try:
        value = call()
    except Exception as exc:  # compared field by field below
        return (
            "raised",
            type(exc),
            getattr(exc, "errno", None),
            getattr(exc, "strerror", None),
            getattr(exc, "filename", None),
            getattr(exc, "filename2", None),
            exc.args,
            str(exc),
        )
    if isinstance(value, os.stat_result):
        return ("stat", *stat_fields(value))
    if isinstance(value, list):
        return ("list", sorted(value))
    return ("value", type(value), value)


# os function (or os.path function) -> velorunda.os function of the same name
FUNCTIONS = {
    "stat": (os.stat, vos.stat),
    "lstat": (os.lstat, vos.lstat),
    "exists": (os.path.exists, vos.exists),
    "isfile": (os.path.isfile, vos.isfile),
    "isdir": (os.path.isdir, vos.isdir),
    "getsize": (os.path.getsize, vos.getsize),
    "access": (os.access, vos.access),
    "readlink": (os.readlink, vos.readlink),
    "listdir": (os.listdir, vos.listdir),
    "rename": (os.rename, vos.rename),
    "replace": (os.replace, vos.replace),
    "remove": (os.remove, vos.remove),
    "unlink": (os.unlink, vos.unlink),
    "rmdir": (os.rmdir, vos.rmdir),
    "mkdir": (os.mkdir, vos.mkdir),
    "makedirs": (os.makedirs, vos.makedirs),
    "link": (os.link, vos.link),
    "symlink": (os.symlink, vos.symlink),
}

READING = [
    ("stat", ("f",), {}),
    ("stat", (b"f",), {}),
    ("stat", ("far",), {}),
    ("stat", (pathlib.Path("d"),), {}),
    ("stat", ("l",), {}),
    ("stat", (OddStr("f"),), {}),
    ("stat", (OddBytes(b"f"),), {}),
    ("stat", (OddStr("missing"),), {}),  # the filename is the object itself
    ("stat", ("l",), {"follow_symlinks": False}),
    ("stat", ("b",), {}),  # broken link: ENOENT
    ("stat", ("missing",), {}),
    ("stat", (pathlib.Path("missing"),), {}),  # filename is the Path object
    ("stat", ("f/x",), {}),  # ENOTDIR
    ("stat", ("",), {}),
    ("stat", ("a\0b",), {}),  # ValueError before any call
    ("stat", (1.5,), {}),  # TypeError
    ("stat", (-1,), {}),  # a bad descriptor: EBADF with the int as filename
    ("stat", ("x" * 5000,), {}),  # ENAMETOOLONG
    ("stat", ("f",), {"dir_fd": "x"}),  # TypeError
    ("stat", ("f",), {"dir_fd": 12345}),  # EBADF
    ("stat", (2**40,), {}),  # OverflowError: not a C int
    ("stat", ("f",), {"dir_fd": 2**40}),
    ("lstat", ("b",), {}),
    ("lstat", ("ld",), {}),
    ("lstat", ("missing",), {}),
    ("exists", ("f",), {}),
    ("exists", ("b",), {}),
    ("exists", ("missing",), {}),
    ("exists", ("a\0b",), {}),
    ("exists", (1.5,), {}),
    ("isfile", ("f",), {}),
    ("isfile", ("d",), {}),
    ("isfile", ("l",), {}),
    ("isdir", ("d",), {}),
    ("isdir", ("ld",), {}),
    ("isdir", ("f",), {}),
    ("isdir", ("missing",), {}),
    ("getsize", ("f",), {}),
    ("getsize", ("missing",), {}),
    ("access", ("f", os.R_OK), {}),
    ("access", ("f", os.X_OK), {}),
    ("access", ("missing", os.F_OK), {}),
    ("access", ("b", os.F_OK), {"follow_symlinks": False}),
    ("access", ("f", os.W_OK), {"effective_ids": True}),
    ("access", (1.5, os.F_OK), {}),
    ("access", ("f", -1), {}),  # EINVAL: False
    ("access", ("f", 2**40), {}),  # OverflowError
    ("readlink", ("l",), {}),
    ("readlink", (b"l",), {}),
    ("readlink", (pathlib.Path("b"),), {}),
    ("readlink", ("f",), {}),  # EINVAL: not a link
    ("readlink", ("missing",), {}),
    ("listdir", ("d",), {}),
    ("listdir", (OddStr("e"),), {}),
    ("listdir", (OddBytes(b"e"),), {}),
    ("listdir", (b".",), {}),
    ("listdir", (pathlib.Path("e"),), {}),
    ("listdir", ("f",), {}),  # ENOTDIR
    ("listdir", ("missing",), {}),
    ("listdir", (), {}),
    ("listdir", (12345,), {}),  # a descriptor that is not open: no file name
    ("listdir", (2**40,), {}),
]

CHANGING = [
    ("rename", ("f", "g"), {}),
    ("rename", ("f", "e"), {}),  # EISDIR
    ("rename", ("d", "f"), {}),  # ENOTDIR
    ("rename", ("d", "e"), {}),  # an empty directory is replaced
    ("rename", ("e", "d"), {}),  # ENOTEMPTY
    ("rename", ("missing", "g"), {}),  # both names in the error
    ("rename", (b"f", b"g"), {}),
    ("rename", ("f", "g"), {"src_dir_fd": "x"}),
    ("rename", ("f", "g"), {"src_dir_fd": 2**40}),
    ("rename", ("f/x", ""), {}),  # ENOTDIR: the first name is looked up first
    ("rename", ("missing/x", "g/" * 2048), {}),  # ENOENT, not the second ENAMETOOLONG
    ("replace", ("f", "d/inner"), {}),
    ("replace", ("f", "d"), {}),
    ("remove", ("f",), {}),
    ("remove", (OddStr("f"),), {}),
    ("rename", (OddBytes(b"f"), OddStr("g")), {}),
    ("remove", ("l",), {}),  # the link goes, not its target
    ("remove", ("d",), {}),  # EISDIR
    ("unlink", ("missing",), {}),
    ("rmdir", ("e",), {}),
    ("rmdir", ("d",), {}),  # ENOTEMPTY
    ("rmdir", ("f",), {}),  # ENOTDIR
    ("rmdir", ("ld",), {}),  # ENOTDIR
    ("mkdir", ("n",), {}),
    ("mkdir", ("n", 0o700), {}),
    ("mkdir", ("d",), {}),  # EEXIST
    ("mkdir", ("missing/n",), {}),
    ("mkdir", ("f/n",), {}),
    ("mkdir", ("n",), {"dir_fd": 2**40}),
    ("mkdir", ("n", 2**31), {}),  # OverflowError: the mode is a C int
    ("mkdir", ("n", 2**32 - 1), {}),
    ("mkdir", ("n", -1), {}),  # all mode bits (less the umask)
    ("mkdir", ("n", -(2**31)), {}),
    ("makedirs", ("x/y/z",), {}),
    ("makedirs", ("x/y/z", 0o750), {}),
    ("makedirs", ("d",), {}),
    ("makedirs", ("d",), {"exist_ok": True}),
    ("makedirs", ("d/new/",), {}),
    ("makedirs", ("f",), {"exist_ok": True}),  # a file is not an existing directory
    ("makedirs", ("f/x",), {"exist_ok": True}),
    ("makedirs", (b"p/q",), {}),
    ("makedirs", ("f/x/y",), {}),  # ENOTDIR from the level above, named as such
    ("makedirs", ("x/./y",), {}),  # "x/." is not made: it is there once "x" is
    ("makedirs", ("x/y/.",), {}),
    ("makedirs", ("x/../y",), {}),  # "x/.." exists once "x" is: that EEXIST is let pass
    ("makedirs", ("b/x",), {}),  # the broken link is there (EEXIST), "b/x" cannot be
    ("makedirs", ("b/x",), {"exist_ok": True}),
    ("makedirs", ("ld/x/y", 0o700), {}),
    ("makedirs", (pathlib.Path("x/y"),), {}),
    ("makedirs", (OddStr("d"),), {}),  # the filename is the object itself
    ("makedirs", ("x/y", "x"), {}),  # the levels above are made, then TypeError
    ("makedirs", ("x/y", 2**31), {}),
    ("makedirs", ("x/a\0b/c",), {}),  # "x" is made, then ValueError
    ("link", ("f", "h"), {}),
    ("link", ("f", "d"), {}),  # EEXIST
    ("link", ("missing", "h"), {}),
    ("link", ("l", "h"), {}),  # the link itself is linked, as os.link does here
    ("link", ("l", "h"), {"follow_symlinks": False}),
    # AT_FDCWD given is the default: link(2), which links the link itself.
    ("link", ("l", "h"), {"src_dir_fd": -100}),
    ("link", ("l", "h"), {"src_dir_fd": -100, "dst_dir_fd": -100}),
    ("link", ("d", "h"), {}),  # EPERM on directories
    ("link", ("missing/x", ""), {}),  # ENOENT for the first name
    ("link", ("f/x", "h" * 5000), {}),  # ENOTDIR, not the second's ENAMETOOLONG
    ("symlink", ("f", "s"), {}),
    ("symlink", ("anything", "s"), {}),
    ("symlink", ("f", "l"), {}),  # EEXIST
    ("symlink", ("f", "missing/s"), {}),
]


def case_id(case):
    name, args, kwargs = case
    return f"{name}{args!r}{kwargs!r}"


def test_every_call_is_in_all():
    calls = {
        name
        for name, value in vars(vos).items()
        if not name.startswith("_") and inspect.iscoroutinefunction(value)
    }
    assert sorted(vos.__all__) == sorted(calls)
    namespace: dict[str, object] = {}
    exec("from velorunda.os import *", namespace)
    assert {"fallocate", "fadvise", "stat"} <= namespace.keys()


@pytest.mark.parametrize("case", READING, ids=case_id)
def test_reading_calls_match_os(case, tmp_path, monkeypatch):
    name, args, kwargs = case
    make_tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    sync_func, async_func = FUNCTIONS[name]
    expected = outcome(lambda: sync_func(*args, **kwargs))
    actual = outcome(lambda: asyncio.run(async_func(*args, **kwargs)))
    assert actual == expected


@pytest.mark.parametrize("case", CHANGING, ids=case_id)
def test_changing_calls_match_os(case, tmp_path, monkeypatch):
    name, args, kwargs = case
    sync_root, async_root = tmp_path / "sync", tmp_path / "async"
    for root in (sync_root, async_root):
        root.mkdir()
        make_tree(root)
    sync_func, async_func = FUNCTIONS[name]
    monkeypatch.chdir(sync_root)
    expected = outcome(lambda: sync_func(*args, **kwargs))
    monkeypatch.chdir(async_root)
    actual = outcome(lambda: asyncio.run(async_func(*args, **kwargs)))
    assert actual == expected
    assert tree_state(async_root) == tree_state(sync_root)


def test_descriptor_and_directory_descriptor_forms(tmp_path):
    make_tree(tmp_path)

    async def main():
        fd = os.open(tmp_path / "f", os.O_RDONLY)
        dfd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            got = await vos.stat(fd)
            assert tuple(got) == tuple(os.stat(fd)) and got.st_mtime_ns == os.stat(fd).st_mtime_ns
            got = await vos.stat("l", dir_fd=dfd, follow_symlinks=False)
            assert tuple(got) == tuple(os.stat("l", dir_fd=dfd, follow_symlinks=False))
            assert sorted(await vos.listdir(dfd)) == sorted(os.listdir(dfd))
            await vos.mkdir("sub", dir_fd=dfd)
            await vos.symlink("sub", "lsub", dir_fd=dfd)
            assert await vos.readlink("lsub", dir_fd=dfd) == "sub"
            await vos.rename("sub", "sub2", src_dir_fd=dfd, dst_dir_fd=dfd)
            await vos.link("f", "f2", src_dir_fd=dfd, dst_dir_fd=dfd)
            assert os.stat(tmp_path / "f2").st_ino == os.stat(tmp_path / "f").st_ino
            await vos.rmdir("sub2", dir_fd=dfd)
            await vos.remove("lsub", dir_fd=dfd)
            assert sorted(os.listdir(tmp_path)) == ["b", "d", "e", "f", "f2", "far", "l", "ld"]
        finally:
            os.close(fd)
            os.close(dfd)
        closed = os.open(tmp_path / "f", os.O_RDONLY)
        os.close(closed)
        with pytest.raises(OSError) as caught:
            await vos.stat(closed)
        assert caught.value.errno == errno.EBADF and caught.value.filename == closed
        # A descriptor that only names the directory cannot be read: os.listdir
        # says so with the descriptor as the file name.
        path_fd = os.open(tmp_path, os.O_PATH)
        try:
            with pytest.raises(OSError) as caught:
                await vos.listdir(path_fd)
            assert (caught.value.errno, caught.value.filename) == (errno.EBADF, path_fd)
        finally:
            os.close(path_fd)

    asyncio.run(main())


LISTING_WITHOUT_PERMISSION = r"""
import asyncio, os, shutil, tempfile
import velorunda.os as vos

if os.geteuid() == 0:  # root's permission checks always pass: go on as nobody
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
root = tempfile.mkdtemp()
a = os.path.join(root, "a")
os.mkdir(a)
for name in ("x", "y"):
    open(os.path.join(a, name), "w").close()
fd = os.open(a, os.O_RDONLY | os.O_DIRECTORY)


def outcome(call):
    try:
        return sorted(call())
    except OSError as exc:
        return (type(exc).__name__, exc.errno, exc.filename)


async def ours():
    return [await vos.listdir(fd), await vos.listdir(fd)]


try:
    for mode in (0o000, 0o100, 0o400, 0o700):
        os.chmod(a, mode)
        expected = outcome(lambda: os.listdir(fd))
        got = [sorted(names) for names in asyncio.run(ours())]
        after = outcome(lambda: os.listdir(fd))  # the position is at the start again
        print(oct(mode), expected, got, after)
        assert got == [expected, expected] and after == expected == ["x", "y"]
    # The current directory unreadable: os.listdir() names no file in its error.
    os.chmod(a, 0o100)
    os.chdir(a)
    expected = outcome(lambda: os.listdir())
    got = outcome(lambda: asyncio.run(vos.listdir()))
    os.chdir(root)
    print("current directory", expected, got)
    assert got == expected == ("PermissionError", 13, None)
finally:
    os.chmod(a, 0o700)
    os.close(fd)
    shutil.rmtree(root)
"""


def test_listdir_where_permissions_count(run_python):
    """os.listdir reads an open directory descriptor whatever the directory's
    permissions now say, and fails to read an unreadable current directory
    without a file name: so does velorunda.os.listdir."""
    result = run_python(LISTING_WITHOUT_PERMISSION, cwd="/")
    assert result.returncode == 0, result.stdout + result.stderr


AUTOMOUNT_POINT = r"""
import asyncio, ctypes, os, sys, tempfile
import velorunda.os as vos

# A mount namespace of this process's own, so that nothing mounted here is seen
# (or left behind) outside it. debugfs mounts tracefs on its "tracing" directory
# the first time a lookup asks for automounts.
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000
if libc.unshare(CLONE_NEWNS) != 0:
    sys.exit(77)
if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
    sys.exit(77)
top = tempfile.mkdtemp()
try:
    if libc.mount(b"none", top.encode(), b"debugfs", 0, None) != 0:
        sys.exit(77)
    point = os.path.join(top, "tracing")
    if not os.path.lexists(point):
        sys.exit(77)

    def mounted():
        with open("/proc/self/mounts") as mounts:
            return any(line.split()[1] == point for line in mounts)

    async def ours():
        return [await vos.stat(point), await vos.lstat(point), await vos.stat(point, dir_fd=-100)]

    expected = os.stat(point)
    assert not mounted()
    got = asyncio.run(ours())
    assert not mounted(), "velorunda.os mounted the automount point"
    assert [(st.st_dev, st.st_ino) for st in got] == [(expected.st_dev, expected.st_ino)] * 3
finally:
    libc.umount2(top.encode(), 2)  # MNT_DETACH: with whatever is mounted below
    os.rmdir(top)
"""


def test_stat_leaves_automount_points_alone(run_python):
    """stat(2) and lstat(2), and so os.stat and os.lstat, do not mount an
    automount point: they tell about the point itself. Neither does velorunda.os."""
    result = run_python(AUTOMOUNT_POINT)
    if result.returncode == 77:
        pytest.skip("no mount namespace with debugfs here (needs CAP_SYS_ADMIN)")
    assert result.returncode == 0, result.stdout + result.stderr


def test_scandir_lists_the_entries_of_os_scandir(tmp_path):
    make_tree(tmp_path)

    async def main():
        return await vos.scandir(tmp_path)

    entries = asyncio.run(main())
    assert sorted((e.name, e.is_dir(), e.is_symlink()) for e in entries) == sorted(
        (e.name, e.is_dir(), e.is_symlink()) for e in os.scandir(tmp_path)
    )


def test_many_calls_at_once_all_complete(tmp_path):
    """Enough concurrent calls to fill a small ring: the rest go another way."""
    for i in range(300):
        (tmp_path / f"f{i}").write_bytes(b"x" * i)

    async def main():
        sizes = await asyncio.gather(*(vos.getsize(tmp_path / f"f{i}") for i in range(300)))
        await asyncio.gather(
            *(vos.rename(tmp_path / f"f{i}", tmp_path / f"g{i}") for i in range(300))
        )
        return sizes

    velorunda.configure({"io_uring_queue_depth": 32})
    try:
        assert asyncio.run(main()) == list(range(300))
    finally:
        velorunda.reset_config()
    assert sorted(os.listdir(tmp_path)) == sorted(f"g{i}" for i in range(300))


@pytest.mark.parametrize("exist_ok", [False, True])
def test_makedirs_cancelled_in_flight_still_makes_every_level(tmp_path, exist_ok):
    """As os.makedirs run on a thread: once started, every level is made, and the
    cancellation is raised after."""
    deepest = tmp_path / "a" / "b" / "c"

    async def main():
        await cancel_in_flight(vos.makedirs(deepest, exist_ok=exist_ok))

    asyncio.run(main())
    assert deepest.is_dir()


def test_calls_need_a_running_loop(tmp_path):
    coro = vos.stat(tmp_path)
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_fallocate_and_fadvise_on_an_open_file(tmp_path):
    path = tmp_path / "space"

    async def main():
        async with velorunda.open(path, "wb") as f:
            await vos.fallocate(f.fileno(), 0, 1 << 20)
            await vos.fadvise(f.fileno(), 0, 0, os.POSIX_FADV_SEQUENTIAL)
            with pytest.raises(OSError) as caught:
                await vos.fallocate(f.fileno(), 0, -1)
            assert caught.value.errno == errno.EINVAL
        with pytest.raises(OSError) as caught:
            await vos.fadvise(12345, 0, 0, os.POSIX_FADV_NORMAL)
        assert caught.value.errno == errno.EBADF

    asyncio.run(main())
    assert os.stat(path).st_size == 1 << 20


def test_the_ring_serves_the_calls_it_has_opcodes_for(uring, tmp_path):
    """On io_uring, stat/rename/mkdir/unlink/open start no worker thread of the
    module's pool (the ring's thread, the timer and the kernel's own io_uring
    workers aside); on the pool they do."""
    code = f"""
import asyncio, os, velorunda, velorunda.os as vos
root = {str(tmp_path)!r}
async def main():
    await vos.mkdir(os.path.join(root, "d"))
    await vos.stat(os.path.join(root, "d"))
    await vos.rename(os.path.join(root, "d"), os.path.join(root, "e"))
    await vos.symlink("e", os.path.join(root, "l"))
    await vos.unlink(os.path.join(root, "l"))
    await vos.rmdir(os.path.join(root, "e"))
    f = await velorunda.open(os.path.join(root, "n"), "wb")
    await f.close()
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{{task}}/comm") as c:
            names.append(c.read().strip())
    print(sum(1 for n in names if not n.startswith(("velorunda-", "iou-"))))
asyncio.run(main())
"""
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr
    plain_threads = int(result.stdout.strip())
    if uring:
        assert plain_threads == 1  # the main thread only
    else:
        assert plain_threads > 1  # the pool's workers ran the calls


@pytest.mark.parametrize("kind", ["reader", "no_reader"])
def test_calls_on_both_ways_back_to_the_loop(kind, tmp_path):
    """On a loop that watches the channel with add_reader and on one that
    refuses add_reader (completions through call_soon_threadsafe)."""
    from loops import run_on

    make_tree(tmp_path)

    async def main():
        root = str(tmp_path)
        results = await asyncio.gather(
            vos.stat(root + "/f"),
            vos.listdir(root + "/d"),
            vos.readlink(root + "/l"),
            vos.mkdir(root + "/n"),
            vos.access(root + "/f", os.R_OK),
            vos.exists(root + "/b"),
        )
        # Before the file is read below: that read may move its access time.
        expected = tuple(os.stat(root + "/f"))
        with pytest.raises(FileNotFoundError):
            await vos.rename(root + "/missing", root + "/g")
        f = await _velorunda_open_async(root + "/f")
        blocks = await f.read_many([(0, 3), (8, 5)])
        await f.close()
        return results, expected, blocks

    (st, names, target, made, readable, broken), expected, blocks = run_on(kind, main)
    assert tuple(st) == expected
    assert (names, target, made, readable, broken) == (["inner"], "f", None, True, False)
    assert blocks == [b"012", b"89"]
    assert (tmp_path / "n").is_dir()


def _velorunda_open_async(path):
    import _velorunda

    return _velorunda.open_async(path, "rb")


AT_THE_DESCRIPTOR_LIMIT = r"""
import asyncio, os, resource, sys, tempfile
sys.path.insert(0, {tests!r})
import event_loops
event_loops.install()
import velorunda.os as vos

os.chdir(tempfile.mkdtemp())
os.mkdir("d")
with open("d/f", "wb") as f:
    f.write(b"x")
os.symlink("f", "d/l")


def outcome(call):
    try:
        value = call()
    except OSError as exc:
        return (type(exc).__name__, exc.errno, exc.strerror, exc.filename, exc.filename2)
    return value if isinstance(value, (bool, str, type(None))) else "value"


CALLS = [
    ("scandir", lambda: [e.name for e in os.scandir("d")], lambda: vos.scandir("d")),
    ("listdir", lambda: os.listdir("d"), lambda: vos.listdir("d")),
    ("stat", lambda: os.stat("d/f"), lambda: vos.stat("d/f")),
    ("readlink", lambda: os.readlink("d/l"), lambda: vos.readlink("d/l")),
    ("access", lambda: os.access("d/f", os.R_OK), lambda: vos.access("d/f", os.R_OK)),
]


async def main():
    await vos.stat("d")  # the loop's ring, where there is one, exists from here on
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    lowest = os.open("/dev/null", os.O_RDONLY)
    os.close(lowest)
    differ = []
    for name, os_call, vos_call in CALLS:
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, old[1]))
        try:
            expected = outcome(os_call)
            try:
                value = await vos_call()
            except OSError as exc:
                got = (type(exc).__name__, exc.errno, exc.strerror, exc.filename, exc.filename2)
            else:
                got = value if isinstance(value, (bool, str, type(None))) else "value"
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old)
        if got != expected:
            differ.append((name, expected, got))
    print(differ)


asyncio.run(main())
"""


def test_calls_at_the_descriptor_limit_fail_as_os_does(run_python):
    """With no descriptor left, what needs one (listing a directory) fails with the
    os function's EMFILE and file name, and what needs none goes on; also for a
    first scandir, whose executor thread is then started for the first time."""
    tests = os.path.dirname(os.path.abspath(__file__))
    result = run_python(AT_THE_DESCRIPTOR_LIMIT.format(tests=tests))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "[]"
