"""Random trees and random calls: velorunda.os against the os module.

Each example builds a small tree twice, once for velorunda.os and once for os:
files, directories, FIFOs, symbolic links to files, to directories, to nothing,
to themselves and in loops; names with bytes that are not UTF-8, spaces,
newlines, non-ASCII text, names of NAME_MAX bytes and one byte more; a directory
without write, read or search permission, and maybe a root without write or read
permission (made so after descriptors of them were opened).  Then it draws a
sequence of calls whose paths are relative (so the names in errors are the same
on both copies) and given as str, bytes, os.PathLike, str and bytes subclasses or
an odd value, with "." and "..", doubled and trailing slashes, lengths around
PATH_MAX, descriptors, directory descriptors and odd option values.

The sequence runs through velorunda.os on one copy and through os on the other.
Results, exceptions (class, errno, strerror, filename, filename2, message) and
at the end the two trees must agree.  Two copies differ in their inode numbers
and time stamps, so a stat result is compared across the copies without those,
and in full against os.stat on the velorunda copy right after the call.

Each copy lives at <private dir>/r and the calls run from r: paths hold at most
one "..", and no symbolic link target holds one, so no call reaches above the
private directory.  Both backend runs of the suite run this file.  As root, it
runs once more in a process without the capabilities that pass permission
checks, so that the restricted directories and the modes given to mkdir count.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velorunda.os as vos
from os_parity import odd_path_types, stat_fields

# ---------------------------------------------------------------- names

LONG = "n" * 255  # NAME_MAX bytes
TOO_LONG = "m" * 256
WIDE = "\u00e9" * 127  # 254 bytes of UTF-8
TOO_WIDE = "\u00e9" * 128  # 256 bytes
NOT_UTF8 = os.fsdecode(b"\xff\xfe")  # surrogate escapes as str
PLAIN = ["f", "g", "d", "e", "l", "k"]
ODD = ["s p", "new\nline", "-x", ".h", "\u65e5\u672c", NOT_UTF8, LONG, WIDE]
NAMES = PLAIN + ODD + [TOO_LONG, TOO_WIDE]
# Plain names two times in three: calls meet what the tree holds more often.
creatable = st.one_of(st.sampled_from(PLAIN), st.sampled_from(PLAIN), st.sampled_from(ODD))

kinds = st.one_of(
    st.tuples(st.just("file"), st.integers(0, 3)),
    st.tuples(st.just("dir")),
    # A directory whose mode, set once the descriptors are open, takes away
    # writing, reading or searching.
    st.tuples(st.just("rodir"), st.sampled_from([0o555, 0o500, 0o300, 0o100, 0o000])),
    st.tuples(
        st.just("link"),
        st.lists(st.one_of(creatable, st.just(".")), min_size=1, max_size=2).map("/".join),
    ),
    st.tuples(st.just("selflink")),
    st.tuples(st.just("fifo")),
)


@st.composite
def trees(draw):
    """{name: kind} at the top; a directory holds {name: kind} of its own."""
    top = draw(st.dictionaries(creatable, kinds, max_size=7))
    tree = {}
    for name, kind in top.items():
        if kind[0] in ("dir", "rodir"):
            inner = draw(st.dictionaries(creatable, kinds, max_size=3))
            inner = {k: v for k, v in inner.items() if v[0] not in ("dir", "rodir")}
            tree[name] = (kind[0], inner, *kind[1:])
        else:
            tree[name] = kind
    return tree


def build(root: bytes, tree: dict) -> None:
    os.mkdir(root)
    for name, kind in tree.items():
        path = os.path.join(root, os.fsencode(name))
        if kind[0] == "file":
            with open(path, "wb") as f:
                f.write(b"x" * kind[1])
        elif kind[0] in ("dir", "rodir"):
            build(path, kind[1])
        elif kind[0] == "fifo":
            os.mkfifo(path)
        elif kind[0] == "link":
            os.symlink(os.fsencode(kind[1]), path)
        else:
            os.symlink(os.fsencode(name), path)


def restrict(root: bytes, tree: dict, root_mode: int | None) -> None:
    for name, kind in tree.items():
        if kind[0] == "rodir":
            os.chmod(os.path.join(root, os.fsencode(name)), kind[2])
    if root_mode is not None:
        os.chmod(root, root_mode)


def tree_state(top: bytes) -> list:
    """Names, kinds, modes, link counts, link targets and sizes below top."""
    state = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st_ = os.lstat(path)
            state.append(
                (
                    os.path.relpath(path, top),
                    stat.S_IFMT(st_.st_mode),
                    stat.S_IMODE(st_.st_mode),
                    st_.st_nlink if stat.S_ISREG(st_.st_mode) else None,
                    os.readlink(path) if stat.S_ISLNK(st_.st_mode) else None,
                    st_.st_size if stat.S_ISREG(st_.st_mode) else None,
                )
            )
    return sorted(state)


def unlock(top: bytes) -> None:
    """Make every directory below top writable again, so that it can be removed."""
    for dirpath, dirnames, _ in os.walk(top):
        for name in dirnames:
            with contextlib.suppress(OSError):
                os.chmod(os.path.join(dirpath, name), 0o755)


# ---------------------------------------------------------------- arguments


class Fspath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value

    def __repr__(self):
        return f"Fspath({self.value!r})"


# The str and bytes subclasses that name "g" in every other way.
StrPath, BytesPath = odd_path_types("g")


FORMS = ["str", "bytes", "fspath-str", "fspath-bytes", "str-subclass", "bytes-subclass"]


def given_as(text: str, form: str):
    if form == "str":
        return text
    if form == "bytes":
        return os.fsencode(text)
    if form == "fspath-str":
        return Fspath(text)
    if form == "fspath-bytes":
        return Fspath(os.fsencode(text))
    if form == "str-subclass":
        return StrPath(text)
    return BytesPath(os.fsencode(text))


class Fd:
    """A descriptor of the copy's own table, by position (different numbers on
    the two copies)."""

    def __init__(self, index: int) -> None:
        self.index = index

    def __repr__(self):
        return f"Fd({self.index})"


components = st.one_of(
    creatable, st.sampled_from(NAMES), st.sampled_from([".", "..", "missing", "inner"])
)


@st.composite
def path_texts(draw, existing, up=True):
    """A relative path: most often one the tree holds, as it is or with more after
    it; otherwise a few components of any kind."""
    if existing and draw(st.integers(0, 2)) > 0:
        parts = [draw(st.sampled_from(existing))]
        if draw(st.booleans()):
            parts += draw(st.lists(components, max_size=2))
    else:
        parts = draw(st.lists(components, max_size=3))
    if not up or parts.count("..") > 1:
        parts = [p for p in parts if p != ".."]
    text = draw(st.sampled_from(["/", "/", "//"])).join(parts)
    text += draw(st.sampled_from(["", "", "", "", "/", "/."]))
    if draw(st.integers(0, 9)) == 0:
        # "./" repeated up to lengths around PATH_MAX (4096 with the NUL).
        text = "./" * draw(st.integers(2040, 2050)) + (text or "f")
    return text


ODD_PATHS = [None, 1.5, "a\0b", b"a\0b", bytearray(b"f"), Fspath(1.5), "\ud800", -1, 12345, True]


@st.composite
def paths(draw, existing, up=True):
    choice = draw(st.integers(0, 14))
    if choice == 0:
        return draw(st.sampled_from(ODD_PATHS))
    if choice == 1:
        return Fd(draw(st.integers(0, 5)))
    return given_as(draw(path_texts(existing, up)), draw(st.sampled_from(FORMS)))


dir_fds = st.one_of(
    st.none(),
    st.builds(Fd, st.integers(0, 5)),
    st.just(-100),  # AT_FDCWD: the default given explicitly
    st.sampled_from([-1, 12345, 2**40, "x", True]),
)
flags = st.sampled_from([True, False, None, 0, 1, "x"])
modes = st.sampled_from(
    [0o777, 0o755, 0o700, 0, -1, 0o7777, 2**31 - 1, 2**31, 2**32 - 1, 2**32, "x"]
)
access_modes = st.sampled_from(
    [os.F_OK, os.R_OK, os.W_OK, os.X_OK, 7, 8, -1, 2**31, 2**32 + 4, 2**40, 1.5]
)


def call(name, *args, **kwargs):
    return st.tuples(st.just(name), st.tuples(*args), st.fixed_dictionaries({}, optional=kwargs))


def calls(existing):
    def path(up=True):
        return paths(existing, up)

    def path_or_fd():  # for the calls that take a descriptor too
        return st.one_of(path(), st.builds(Fd, st.integers(0, 5)))

    return st.one_of(
        call("stat", path_or_fd(), dir_fd=dir_fds, follow_symlinks=flags),
        call("lstat", path(), dir_fd=dir_fds),
        call("exists", path_or_fd()),
        call("isfile", path_or_fd()),
        call("isdir", path_or_fd()),
        call("getsize", path_or_fd()),
        call(
            "access",
            path(),
            access_modes,
            dir_fd=dir_fds,
            effective_ids=flags,
            follow_symlinks=flags,
        ),
        call("readlink", path(), dir_fd=dir_fds),
        call("listdir", path_or_fd()),
        st.just(("listdir", (), {})),
        call("scandir", path_or_fd()),
        st.just(("scandir", (), {})),
        call("rename", path(), path(), src_dir_fd=dir_fds, dst_dir_fd=dir_fds),
        call("replace", path(), path(), src_dir_fd=dir_fds, dst_dir_fd=dir_fds),
        call("remove", path(), dir_fd=dir_fds),
        call("unlink", path(), dir_fd=dir_fds),
        call("rmdir", path(), dir_fd=dir_fds),
        call("mkdir", path(), modes, dir_fd=dir_fds),
        call("mkdir", path()),
        call("makedirs", path(), modes, flags),
        call("makedirs", path(), exist_ok=flags),
        call(
            "link",
            path(),
            path(),
            src_dir_fd=dir_fds,
            dst_dir_fd=dir_fds,
            follow_symlinks=flags,
        ),
        # No target with "..": links never point above the directory they are in.
        call("symlink", path(up=False), path(), flags, dir_fd=dir_fds),
    )


def names_in(tree: dict) -> list[str]:
    names = []
    for name, kind in tree.items():
        names.append(name)
        if kind[0] in ("dir", "rodir"):
            names.extend(f"{name}/{inner}" for inner in kind[1])
    return names


def os_scandir(*args):
    with os.scandir(*args) as entries:
        return list(entries)


OS_FUNCTIONS = {
    "scandir": os_scandir,
    "exists": os.path.exists,
    "isfile": os.path.isfile,
    "isdir": os.path.isdir,
    "getsize": os.path.getsize,
}


def os_function(name):
    return OS_FUNCTIONS.get(name) or getattr(os, name)


def open_table(root: bytes, tree: dict) -> list[int]:
    """Descriptors the calls may name (in the same order on both copies): the
    root, its directories, its files, and an O_PATH descriptor of the root."""
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    for wanted, flags in (("dir", os.O_DIRECTORY), ("rodir", os.O_DIRECTORY), ("file", 0)):
        for name, kind in tree.items():
            if kind[0] == wanted:
                fds.append(os.open(os.path.join(root, os.fsencode(name)), os.O_RDONLY | flags))
    fds.append(os.open(root, os.O_PATH))
    return fds


def resolve(value, fds):
    if isinstance(value, Fd):
        return fds[value.index % len(fds)]
    return value


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def describe_error(exc, fds):
    def name(value):
        # A descriptor of the table is named by its position: the copies differ.
        if type(value) is int and value in fds:
            return ("fd", fds.index(value))
        return value

    return (
        "raised",
        type(exc),
        getattr(exc, "errno", None),
        getattr(exc, "strerror", None),
        name(getattr(exc, "filename", None)),
        name(getattr(exc, "filename2", None)),
        ADDRESS.sub("", str(exc)) if not isinstance(exc, OSError) else None,
    )


def entry_kind(entry):
    def safely(method, **kwargs):
        try:
            return method(**kwargs)
        except OSError as exc:
            return ("raised", type(exc), exc.errno)

    return (
        entry.name,
        safely(entry.is_symlink),
        safely(entry.is_dir),
        safely(entry.is_dir, follow_symlinks=False),
        safely(entry.is_file),
        safely(entry.is_file, follow_symlinks=False),
    )


def comparable(name, value):
    """What must be equal across the copies."""
    if isinstance(value, os.stat_result):
        # Inode numbers and times belong to each copy.
        return (
            "stat",
            value.st_mode,
            value.st_nlink,
            value.st_uid,
            value.st_gid,
            value.st_size,
            value.st_dev,
            value.st_blksize,
            value.st_blocks,
            value.st_rdev,
        )
    if name == "scandir":
        return ("entries", sorted(entry_kind(e) for e in value))
    if isinstance(value, list):
        return ("list", sorted(value))
    return ("value", type(value), value)


def run_os(sequence, fds):
    results = []
    for name, args, kwargs in sequence:
        args = [resolve(a, fds) for a in args]
        kwargs = {k: resolve(v, fds) for k, v in kwargs.items()}
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                value = os_function(name)(*args, **kwargs)
                results.append(comparable(name, value))
        except Exception as exc:  # compared field by field
            results.append(describe_error(exc, fds))
    return results


async def run_velorunda(sequence, fds):
    results, mismatches = [], []
    for name, args, kwargs in sequence:
        args = [resolve(a, fds) for a in args]
        kwargs = {k: resolve(v, fds) for k, v in kwargs.items()}
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                value = await asyncio.wait_for(getattr(vos, name)(*args, **kwargs), 60)
                results.append(comparable(name, value))
                if isinstance(value, os.stat_result):
                    # Right after, on this very copy: every field, times included.
                    again = os_function(name)(*args, **kwargs)
                    if stat_fields(value) != stat_fields(again):
                        mismatches.append((name, args, kwargs, value, again))
        except Exception as exc:  # compared field by field
            results.append(describe_error(exc, fds))
    return results, mismatches


@settings(
    max_examples=300,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(data=st.data())
def test_calls_agree_with_os_on_random_trees(data):
    tree = data.draw(trees(), label="tree")
    # The current directory too may take away writing or reading (not searching:
    # the calls start there).
    root_mode = data.draw(st.sampled_from([None, None, None, 0o500, 0o300, 0o100]), label="mode")
    sequence = data.draw(st.lists(calls(names_in(tree)), min_size=1, max_size=8), label="calls")
    here = os.getcwd()
    top = tempfile.mkdtemp(prefix="vos-").encode()
    ours_top, theirs_top = os.path.join(top, b"ours"), os.path.join(top, b"theirs")
    ours_fds, theirs_fds = [], []
    try:
        for side in (ours_top, theirs_top):
            os.mkdir(side)
            build(os.path.join(side, b"r"), tree)
        ours_fds = open_table(os.path.join(ours_top, b"r"), tree)
        theirs_fds = open_table(os.path.join(theirs_top, b"r"), tree)
        for side in (ours_top, theirs_top):
            restrict(os.path.join(side, b"r"), tree, root_mode)
        os.chdir(os.path.join(ours_top, b"r"))
        ours, mismatches = asyncio.run(run_velorunda(sequence, ours_fds))
        os.chdir(os.path.join(theirs_top, b"r"))
        theirs = run_os(sequence, theirs_fds)
        os.chdir(here)
        for step, a, b in zip(sequence, ours, theirs):
            assert a == b, f"{step}: velorunda {a!r}, os {b!r} (calls: {sequence}, tree: {tree})"
        assert not mismatches, f"stat results differ from os.stat: {mismatches}"
        assert tree_state(ours_top) == tree_state(theirs_top), f"calls: {sequence}, tree: {tree}"
    finally:
        os.chdir(here)
        for fd in ours_fds + theirs_fds:
            os.close(fd)
        unlock(top)
        shutil.rmtree(top)


# Root without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER: permission
# checks count, and the files of the interpreter (root's own) can still be read.
# Dropped before the first thread starts: every thread of the process (and the
# kernel's io_uring workers, made from them) inherits the set.
WITHOUT_BYPASS = r"""
import ctypes, sys

class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

class Data(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("effective", "permitted", "inheritable")]

libc = ctypes.CDLL(None, use_errno=True)
header, data = Header(0x20080522, 0), (Data * 2)()
if libc.capget(ctypes.byref(header), data) != 0:
    sys.exit(f"capget: errno {ctypes.get_errno()}")
bypass = (1 << 1) | (1 << 2) | (1 << 3)
for name in ("effective", "permitted", "inheritable"):
    setattr(data[0], name, getattr(data[0], name) & ~bypass)
if libc.capset(ctypes.byref(header), data) != 0:
    sys.exit(f"capset: errno {ctypes.get_errno()}")

import pytest
sys.exit(pytest.main(sys.argv[1:]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="permission checks already count")
def test_calls_agree_with_os_where_permissions_count():
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_BYPASS, __file__, "-q", "-p", "no:cacheprovider"]
        + ["-k", "test_calls_agree_with_os_on_random_trees"],
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
        cwd=Path(__file__).resolve().parent.parent,
    )
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-3000:]
    assert "1 passed" in result.stdout
