"""Changes to files issued by tasks nobody awaits take place when the program ends
its event loop right after, however it ends it, as they do with the built-in file
and ``os`` calls.

Each case runs in a child process. The child opens what the case needs, then holds
the pool's one worker with a write whose data faults (tests/blocking_memory.py), so
that on the thread pool every change the case issues is still queued when the loop
ends. The held write is let go only once the loop's thread waits (in the loop's own
wait, or in the waits of the exit) or has ended. The parent then reads the results
on disk.
"""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

import pytest

TESTS_DIR = str(Path(__file__).resolve().parent)

CHILD = """
import asyncio, os, platform, sys, threading, time
sys.path.insert(0, {tests!r})
import event_loops
event_loops.install()
import velorunda
import velorunda.os as vos
from blocking_memory import BlockingMemory

os.chdir({where!r})
velorunda.set_worker_count(1)
velorunda.configure({{"close_timeout_ms": 1000}})
memory = BlockingMemory()
DATA = {data!r}
kept = []
ended = threading.Event()
loop_thread = []

# The blocking waits of the loop's thread once the loop has nothing to run: the
# loop's own wait (epoll, uvloop's included), the ring's, the exit's (the pool's
# join sleeps) and a thread's exit (the kernel lets the thread's I/O end first).
WAITS = {{
    "x86_64": {{"232", "281", "441", "426", "230", "35", "60"}},
    "aarch64": {{"22", "441", "426", "115", "101", "93"}},
}}[platform.machine()]

def waiting(tid):
    try:
        with open(f"/proc/self/task/{{tid}}/syscall") as s:
            return s.read().split()[0] in WAITS
    except (FileNotFoundError, ProcessLookupError):
        return True  # the thread has ended

def let_go():
    ended.wait()
    while not waiting(loop_thread[0]):
        time.sleep(0.0005)
    memory.release()

threading.Thread(target=let_go, daemon=True).start()

async def hold():
    # The pool's one worker (and the kernel's worker for that file) stays busy
    # with this write until let_go.
    blocker = await velorunda.open("blocker.bin", "wb")
    kept.append(blocker)
    asyncio.ensure_future(blocker.write_at(0, memory.view))
    await asyncio.to_thread(memory.wait_for_fault)

def spawn(coro):
    # Fire and forget: the task is never awaited.
    asyncio.get_running_loop().create_task(coro)

{setup}

async def main():
    loop_thread.append(threading.get_native_id())
{issue}
    ended.set()

{ending}
"""

ENDINGS = {
    "asyncio_run": "asyncio.run(main())",
    "run_until_complete": """
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()
    """,
    "thread": """
        def in_thread():
            loop = asyncio.new_event_loop()
            loop.run_until_complete(main())
            loop.close()

        worker = threading.Thread(target=in_thread)
        worker.start()
        worker.join()
    """,
    "uvloop_run": """
        import uvloop
        uvloop.run(main())
    """,
}

DIR = "<directory>"
DATA = bytes(range(256)) * 40  # 10240 bytes


def link_to(target: str) -> tuple[str, str]:
    return ("symlink", target)


# name: (setup run before the loop, body of main, the names it leaves and what they hold).
# A body opens its files, calls hold(), then issues its changes with spawn().
CASES: dict[str, tuple[str, str, dict[str, object]]] = {
    "write": (
        "",
        """
        f = await velorunda.open("f", "wb")
        kept.append(f)
        await hold()
        spawn(f.write(b"A" * 5000))
        spawn(f.write(b"B" * 3000))
        """,
        {"f": b"A" * 5000 + b"B" * 3000},
    ),
    "write_at": (
        "open('f', 'wb').write(DATA)",
        """
        f = await velorunda.open("f", "r+b")
        kept.append(f)
        await hold()
        spawn(f.write_at(8192, b"Z" * 100))
        spawn(f.write_at(20000, b"Y" * 10))
        """,
        {"f": DATA[:8192] + b"Z" * 100 + DATA[8292:] + bytes(20000 - len(DATA)) + b"Y" * 10},
    ),
    "append": (
        "open('f', 'wb').write(b'abc')",
        """
        f = await velorunda.open("f", "ab")
        kept.append(f)
        await hold()
        spawn(f.write(b"def"))
        spawn(f.write(b"ghi"))
        """,
        {"f": b"abcdefghi"},
    ),
    "truncate": (
        "open('f', 'wb').write(DATA)",
        """
        f = await velorunda.open("f", "r+b")
        kept.append(f)
        await hold()
        spawn(f.truncate(100))
        """,
        {"f": DATA[:100]},
    ),
    "fallocate": (
        "open('f', 'wb').write(b'abc')",
        """
        f = await velorunda.open("f", "r+b")
        kept.append(f)
        await hold()
        spawn(f.fallocate(0, 70000))
        """,
        {"f": b"abc" + bytes(70000 - 3)},
    ),
    # The hole is punched after the write, which the pool's one worker still holds.
    "write_then_punch": (
        "",
        """
        f = await velorunda.open("f", "wb")
        kept.append(f)
        await hold()
        spawn(f.write(DATA))
        spawn(f.fallocate(0, 4096, 3))
        """,
        {"f": bytes(4096) + DATA[4096:]},
    ),
    "write_then_close": (
        "",
        """
        f = await velorunda.open("f", "wb")
        await hold()
        spawn(f.write(DATA))
        spawn(f.close())
        """,
        {"f": DATA},
    ),
    "write_then_truncate": (
        "",
        """
        f = await velorunda.open("f", "wb")
        kept.append(f)
        await hold()
        spawn(f.write(DATA))
        spawn(f.truncate(100))
        """,
        {"f": DATA[:100]},
    ),
    # The last write waits for the truncate, which waits for the first write: on
    # io_uring the truncate runs on a worker, and the ring may have stopped with its
    # loop by the time the last write's turn comes.
    "write_truncate_write": (
        "",
        """
        f = await velorunda.open("f", "wb")
        kept.append(f)
        await hold()
        spawn(f.write(DATA))
        spawn(f.truncate(100))
        spawn(f.write_at(200, b"Z"))
        """,
        {"f": DATA[:100] + bytes(100) + b"Z"},
    ),
    "rename": (
        "open('a', 'wb').write(b'moved')",
        """
        await hold()
        spawn(vos.rename("a", "b"))
        """,
        {"a": None, "b": b"moved"},
    ),
    "replace": (
        "open('a', 'wb').write(b'new'); open('b', 'wb').write(b'old')",
        """
        await hold()
        spawn(vos.replace("a", "b"))
        """,
        {"a": None, "b": b"new"},
    ),
    "remove_unlink": (
        "open('a', 'wb').write(b'1'); open('b', 'wb').write(b'2')",
        """
        await hold()
        spawn(vos.remove("a"))
        spawn(vos.unlink("b"))
        """,
        {"a": None, "b": None},
    ),
    "mkdir_rmdir": (
        "os.mkdir('gone')",
        """
        await hold()
        spawn(vos.mkdir("made"))
        spawn(vos.rmdir("gone"))
        """,
        {"made": DIR, "gone": None},
    ),
    "makedirs": (
        "os.mkdir('top')",
        """
        await hold()
        spawn(vos.makedirs("top/x/y/z"))
        """,
        {"top/x": DIR, "top/x/y": DIR, "top/x/y/z": DIR},
    ),
    "link_symlink": (
        "open('a', 'wb').write(b'shared')",
        """
        await hold()
        spawn(vos.link("a", "hard"))
        spawn(vos.symlink("a", "soft"))
        """,
        {"a": b"shared", "hard": b"shared", "soft": link_to("a")},
    ),
    # Text: held by the file until a chunk's worth gathers, or the file closes.
    "text_left_open": (
        "",
        """
        t = await velorunda.open("t", "w", encoding="utf-8")
        kept.append(t)
        await hold()
        spawn(t.write("h\\u00e9llo\\n"))
        spawn(t.write("w\\u00f6rld\\n"))
        """,
        {"t": "h\u00e9llo\nw\u00f6rld\n".encode()},
    ),
    "text_async_with": (
        "",
        """
        t = await velorunda.open("t", "w", encoding="utf-8")

        async def write_in_block():
            async with t:
                await t.write("h\\u00e9llo\\n")

        await hold()
        spawn(write_in_block())
        """,
        {"t": "h\u00e9llo\n".encode()},
    ),
    "text_then_close": (
        "",
        """
        t = await velorunda.open("t", "w", encoding="utf-8")
        await hold()
        spawn(t.write("h\\u00e9llo\\n"))
        spawn(t.close())
        """,
        {"t": "h\u00e9llo\n".encode()},
    ),
    "text_then_truncate": (
        "",
        """
        t = await velorunda.open("t", "w", encoding="utf-8")
        kept.append(t)
        await hold()
        spawn(t.write("hello"))
        spawn(t.truncate(2))
        """,
        {"t": b"he"},
    ),
    "text_chunk": (
        "",
        """
        t = await velorunda.open("t", "w", encoding="utf-8")
        kept.append(t)
        await hold()
        spawn(t.write("\\u00e9" * 40000))
        """,
        {"t": ("\u00e9" * 40000).encode()},
    ),
}


def on_disk(path: Path) -> object:
    """What a name holds: None (no such name), a directory, a link's target, or bytes."""
    if path.is_symlink():
        return link_to(os.readlink(path))
    if not path.exists():
        return None
    if path.is_dir():
        return DIR
    return path.read_bytes()


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("case", list(CASES))
def test_changes_issued_before_the_loop_ends_take_place(
    run_python, tmp_path, case, ending, no_exit_leak_check
):
    if ending == "uvloop_run":
        pytest.importorskip("uvloop")
    setup, issue, expected = CASES[case]
    where = tmp_path / "case"
    where.mkdir()
    code = CHILD.format(
        tests=TESTS_DIR,
        data=DATA,
        where=str(where),
        setup=textwrap.dedent(setup),
        issue=textwrap.indent(textwrap.dedent(issue), "    "),
        ending=textwrap.dedent(ENDINGS[ending]),
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    found = {name: on_disk(where / name) for name in expected}
    assert found == expected, done.stderr
