"""cleanup() and the lifecycles real programs put the module through."""

import mmap
import os
import textwrap
from pathlib import Path

import pytest

from long_data import first_difference

PRELUDE = textwrap.dedent(
    """
    import asyncio, gc, os, sys, threading, time, weakref
    import _velorunda as vr

    def settled(count, settle_to):
        # A joined thread stays listed for a moment while the kernel finishes
        # its exit, and a Python thread's native per-thread resources (its ring
        # for opens) go just after join() returns; with settle_to, wait (10 s
        # at most) for the count to fall to it.
        deadline = time.monotonic() + 10
        while True:
            now = count()
            if settle_to is None or now <= settle_to or time.monotonic() > deadline:
                return now
            time.sleep(0.001)

    def threads(settle_to=None):
        return settled(lambda: len(os.listdir("/proc/self/task")), settle_to)

    def fds(settle_to=None):
        return settled(lambda: len(os.listdir("/proc/self/fd")), settle_to)

    def no_other_thread_in_python(guard=60):
        # A thread that hands completions to a loop through
        # call_soon_threadsafe writes the loop's wake-up byte with the GIL
        # released, and holds the loop (in its frames) until it gets the GIL
        # back: the loop may run on, finish and be dropped meanwhile, and a
        # collection then finds it referred to from outside. Wait (the GIL
        # let go) until no thread but this one is inside Python code; the
        # guard only bounds a hang.
        me = threading.get_ident()
        deadline = time.monotonic() + guard
        while any(ident != me for ident in sys._current_frames()):
            assert time.monotonic() < deadline, "a thread stays inside Python code"
            time.sleep(0.001)

    path = sys.argv[1] if len(sys.argv) > 1 else None
    """
)


def run_snippet(run_python, tmp_path, body, timeout=120):
    data = tmp_path / "data.bin"
    data.write_bytes(bytes(range(256)) * 64)
    # The snippet may import the tests' helpers (blocking_memory, say).
    tests_dir = str(Path(__file__).resolve().parent)
    code = (
        PRELUDE
        + f"sys.path.insert(0, {tests_dir!r})\npath = {str(data)!r}\n"
        + textwrap.dedent(body)
    )
    proc = run_python(code, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_cleanup_in_fresh_process_twice(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        base = threads()
        assert vr.cleanup() is None
        assert vr.cleanup() is None
        assert threads(settle_to=base) == base, (base, threads())
        print("ok")
    """,
    )
    assert out.strip() == "ok"


def test_cleanup_stops_every_thread_and_module_keeps_working(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        base = threads()

        async def use(f=None):
            f = f or vr.AsyncFile(path)
            got = await asyncio.gather(*[f.read_at(i * 100, 100) for i in range(50)])
            assert b"".join(got) == open(path, "rb").read()[:5000]
            return f

        kept = asyncio.run(use())      # bound before cleanup
        # The pool starts workers; a ring is reaped on the loop's own thread.
        if vr.get_backend_info()["backend"] == "io_uring":
            assert threads() == base, (base, threads())
        else:
            assert threads() > base
        vr.cleanup()
        assert threads(settle_to=base) == base, (base, threads())
        asyncio.run(use())             # new file, new loop: rebuilt on demand
        asyncio.run(use(kept))         # the file bound before cleanup binds again
        vr.cleanup()
        assert threads(settle_to=base) == base, (base, threads())
        kept._close_impl()
        print("ok")
    """,
    )
    assert out.strip() == "ok"


def test_atexit_cleanup_with_open_files_exits(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        import atexit
        atexit.register(vr.cleanup)
        files = [vr.AsyncFile(path) for _ in range(5)]

        async def main():
            for f in files:
                await f.read(10)

        asyncio.run(main())
        print("exiting")
    """,
        timeout=60,
    )
    assert out.strip() == "exiting"


def test_exit_without_cleanup_does_not_hang(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        f = vr.AsyncFile(path)

        async def main():
            await f.read(10)

        asyncio.run(main())
        print("exiting")
    """,
        timeout=60,
    )
    assert out.strip() == "exiting"


def test_thousand_asyncio_runs_stay_bounded(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        f_shared = vr.AsyncFile(path)

        async def once(i):
            f = vr.AsyncFile(path)
            assert await f.read_at(i % 256, 1) == bytes([i % 256])
            assert await f_shared.read_at(i % 256, 1) == bytes([i % 256])
            await f.close()

        asyncio.run(once(0))
        base_threads, base_fds = threads(), fds()
        loops = []
        for i in range(1000):
            asyncio.run(once(i))
        assert threads(settle_to=base_threads + 2) <= base_threads + 2, (base_threads, threads())
        assert fds(settle_to=base_fds + 8) <= base_fds + 8, (base_fds, fds())
        f_shared._close_impl()
        print("ok")
    """,
        timeout=300,
    )
    assert out.strip() == "ok"


def test_closed_loops_are_released(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        refs = []

        async def once():
            refs.append(weakref.ref(asyncio.get_running_loop()))
            f = vr.AsyncFile(path)
            await f.read(5)
            await f.close()

        for _ in range(5):
            asyncio.run(once())
        gc.collect()
        # Every loop but the most recent is released once a newer loop binds.
        alive = [r for r in refs if r() is not None]
        assert len(alive) <= 1, len(alive)
        vr.cleanup()
        gc.collect()
        assert all(r() is None for r in refs)
        print("ok")
    """,
    )
    assert out.strip() == "ok"


def test_cleanup_while_a_completion_thread_collects_a_loop(run_python, tmp_path):
    """A completion thread may be running Python when cleanup() stops it (it
    delivers through call_soon_threadsafe), and what it runs may collect another
    loop, whose ring then leaves the registry. cleanup() returns all the same,
    instead of waiting for that thread while holding what the thread waits for."""
    out = run_snippet(
        run_python,
        tmp_path,
        """
        import loops

        # The loop's thread gives up the GIL only where it blocks: the completion
        # thread resumes, below, only once cleanup() has begun to stop things.
        sys.setswitchinterval(1000)
        main = threading.get_ident()
        reached, go = threading.Event(), threading.Event()

        async def use_once():
            f = vr.AsyncFile(path)
            assert await f.read_at(0, 2) == bytes([0, 1])
            await f.close()

        first = asyncio.new_event_loop()
        first.run_until_complete(use_once())
        kept = [first]  # left open, referred to by nothing else
        first_ref = weakref.ref(first)
        del first

        class Delivering(loops.NoReaderLoop):
            def call_soon_threadsafe(self, *args, **kwargs):
                if threading.get_ident() != main and not reached.is_set():
                    reached.set()
                    go.wait()
                    kept.clear()
                    gc.collect()  # the first loop goes, on this thread
                return super().call_soon_threadsafe(*args, **kwargs)

        async def clean_up_while_delivering():
            g = vr.AsyncFile(path)
            g.read_at(2, 2)  # its completion comes through call_soon_threadsafe
            reached.wait()
            go.set()
            vr.cleanup()

        second = Delivering()
        second.run_until_complete(clean_up_while_delivering())
        second.close()
        gc.collect()
        print("collected" if first_ref() is None else "kept")
    """,
        timeout=60,
    )
    assert out.strip() == "collected"


@pytest.mark.parametrize("kind", ["reader", "no_reader"])
@pytest.mark.parametrize("where", ["thread", "main"])
def test_loops_dropped_unclosed_are_released(run_python, tmp_path, where, kind):
    """A loop the program drops without closing it (a thread that runs one and
    ends, a script that makes one per job) is collected as it would be without
    velorunda, and what velorunda kept for it (its completion channel, its ring
    and the ring's thread) goes with it: nothing piles up, however many there are."""
    out = run_snippet(
        run_python,
        tmp_path,
        f"""
        import event_loops, loops
        event_loops.install()
        import velorunda, velorunda.os as vos

        kind, where = {kind!r}, {where!r}

        def new_loop():
            return loops.NoReaderLoop() if kind == "no_reader" else asyncio.new_event_loop()

        # Some loop classes never let go of a loop left open, with or without
        # velorunda (uvloop's): nothing to check on those.
        control = new_loop()
        control.run_until_complete(asyncio.sleep(0))
        control_ref = weakref.ref(control)
        del control
        gc.collect()
        if control_ref() is not None:
            print("skip: this loop class keeps loops left open alive by itself")
            sys.exit(0)

        async def work(i):
            async with velorunda.open(path, "rb") as f:
                assert await f.read_at(i % 256, 1) == bytes([i % 256])
                assert await f.read_many([(0, 2), (258, 2)]) == [b"\\x00\\x01", b"\\x02\\x03"]
            assert (await vos.stat(path)).st_size == 16384
            g = vr.AsyncFile(path)
            assert await g.read(3) == b"\\x00\\x01\\x02"
            await g.close()

        refs = []

        def once(i):
            loop = new_loop()
            loop.run_until_complete(work(i))
            refs.append(weakref.ref(loop))  # dropped without being closed

        def run(i):
            if where == "thread":
                t = threading.Thread(target=once, args=(i,))
                t.start()
                t.join()
            else:
                once(i)

        for i in range(3):
            run(i)
        gc.collect()
        base_threads, base_fds = threads(), fds()
        for i in range(150):
            run(i)
        # Every operation has been delivered: what still refers to a loop from
        # outside it is a delivering thread on its way out.
        no_other_thread_in_python()
        gc.collect()
        alive = [r for r in refs if r() is not None]
        # The last loop bound may stay cached until another one binds.
        assert len(alive) <= 1, len(alive)
        assert fds(settle_to=base_fds) <= base_fds, (base_fds, fds())
        assert threads(settle_to=base_threads) <= base_threads, (base_threads, threads())
        vr.cleanup()
        gc.collect()
        assert all(r() is None for r in refs)
        print("ok")
    """,
        timeout=240,
    )
    if out.startswith("skip:"):
        pytest.skip(out[len("skip:") :].strip())
    assert out.strip() == "ok"


def test_cleanup_with_operations_in_flight(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        async def main():
            f = vr.AsyncFile(path)
            futures = [f.read_at(i * 64, 64) for i in range(200)]
            vr.cleanup()                      # returns; no crash
            await asyncio.sleep(0.05)
            done = [fut for fut in futures if fut.done()]
            for fut in done:
                assert fut.exception() is not None or len(fut.result()) == 64
            g = vr.AsyncFile(path)
            assert await g.read_at(0, 4) == bytes(range(4))   # works after cleanup
            assert await f.read_at(4, 4) == bytes(range(4, 8))  # and so does the old file
            await g.close()
            f._close_impl()

        base = threads()
        asyncio.run(main())
        vr.cleanup()
        print("ok")
    """,
    )
    assert out.strip() == "ok"


def test_stress_threads_loops_files_cancellations(run_python, tmp_path):
    out = run_snippet(
        run_python,
        tmp_path,
        """
        import random
        expected = open(path, "rb").read()
        base_fds = fds()
        errors = []

        def worker(seed):
            rng = random.Random(seed)

            async def main():
                files = [vr.AsyncFile(path) for _ in range(8)]
                for _ in range(20):
                    futures = []
                    for _ in range(50):
                        f = rng.choice(files)
                        off = rng.randrange(len(expected))
                        futures.append((off, f.read_at(off, 100)))
                    for off, fut in futures:
                        if rng.random() < 0.2:
                            fut.cancel()
                    for off, fut in futures:
                        if fut.cancelled():
                            continue
                        assert await fut == expected[off:off + 100]
                for f in files[:4]:
                    await f.close()
                # the rest are left to garbage collection

            try:
                asyncio.run(main())
            except BaseException as exc:
                errors.append(exc)

        ts = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in ts: t.start()
        for t in ts: t.join(240)
        assert not errors, errors
        gc.collect()
        vr.cleanup()
        assert fds(settle_to=base_fds) <= base_fds, (base_fds, fds())
        print("ok")
    """,
        timeout=300,
    )
    assert out.strip() == "ok"


def test_forked_children_start_afresh_and_leave_the_parent_alone(
    run_python, tmp_path, uring, no_exit_leak_check
):
    """A child forked while the parent has rings, workers and a read in flight
    makes its own, works, and exits either way (cleanup at exit included)
    without touching the parent's: the parent's read still completes."""
    if "ASAN_OPTIONS" in os.environ:
        # The sanitizer's own allocator is not fork-safe: a child of a process
        # whose other threads are busy can wait for ever on a lock one of them
        # held at the fork. Every other run of the suite covers this test.
        pytest.skip("AddressSanitizer's allocator is not safe across fork() with threads")
    out = run_snippet(
        run_python,
        tmp_path,
        f"""
        import atexit
        atexit.register(vr.cleanup)  # as the package does
        uring = {uring!r}
        data = open(path, "rb").read()

        async def use(n):
            f = vr.AsyncFile(path)
            try:
                return await f.read_at(0, n)
            finally:
                await f.close()

        async def start_pipe_read():
            r, w = os.pipe()
            f = vr.AsyncFile(r, "rb", True)
            return f, f.read(5), w

        loop = asyncio.new_event_loop()
        assert loop.run_until_complete(use(4)) == data[:4]
        # A read that stays in flight in the parent across the forks.
        pipe_file, pending, w = loop.run_until_complete(start_pipe_read())
        for how in ("exit", "_exit"):
            pid = os.fork()
            if pid == 0:
                ok = asyncio.run(use(8)) == data[:8]
                if how == "exit":
                    sys.exit(0 if ok else 3)
                os._exit(0 if ok else 3)
            _, status = os.waitpid(pid, 0)
            print(how, os.waitstatus_to_exitcode(status))
        assert loop.run_until_complete(use(4)) == data[:4]
        os.write(w, b"hello")
        got = loop.run_until_complete(asyncio.wait_for(pending, 30))
        assert got == b"hello", got
        loop.run_until_complete(pipe_file.close())
        os.close(w)
        loop.close()
        print("parent ok")
    """,
        timeout=90,
    )
    assert out.split("\n")[:3] == ["exit 0", "_exit 0", "parent ok"]


def test_a_forked_child_writes_without_waiting_for_the_parents_writes(
    run_python, tmp_path, faultfs_mounts, no_exit_leak_check
):
    """Writes of the parent still waiting, over the same bytes, when it forks
    never end in the child: a write of the child over those bytes goes on at
    once there, and the parent's land after it, in their order."""
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer's allocator is not safe across fork() with threads")
    fs = faultfs_mounts.get("page_cache")
    hold = fs.create("hold", b"h" * 4096)
    target = fs.create("target", bytes(4096))
    out = run_snippet(
        run_python,
        tmp_path,
        f"""
        from blocking_memory import BlockingMemory
        # Files on FUSE are served by the pool on both backends; its one worker
        # is held by a read into memory that faults until released, so the
        # parent's two writes wait: the first queued, the second behind it.
        vr.set_worker_count(1)
        memory = BlockingMemory()
        loop = asyncio.new_event_loop()
        held, f = vr.AsyncFile({hold!r}), vr.AsyncFile({target!r}, "r+b")

        async def start():
            stuck = held.readinto(memory.view)
            await asyncio.to_thread(memory.wait_for_fault)
            return stuck, f.write_at(0, b"A" * 4096), f.write_at(0, b"B" * 4096)

        stuck, a, b = loop.run_until_complete(start())
        pid = os.fork()
        if pid == 0:
            code = 3

            async def write():
                return await asyncio.wait_for(f.write_at(0, b"C" * 4096), 60)

            try:
                wrote = asyncio.run(write())
                with open({target!r}, "rb") as t:
                    code = 0 if wrote == 4096 and t.read() == b"C" * 4096 else 2
            except BaseException as exc:
                print("child failed:", repr(exc), flush=True)  # and the first line says so
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        memory.release()
        print(loop.run_until_complete(asyncio.gather(stuck, a, b)))
    """,
        timeout=120,
    )
    assert out.split("\n")[:2] == ["child 0", "[4096, 4096, 4096]"]
    with open(target, "rb") as t:
        assert t.read() == b"B" * 4096


def test_a_forked_child_uses_and_closes_files_the_parent_has_reads_in_flight_on(
    run_python, tmp_path, no_exit_leak_check
):
    """Reads of the parent held in flight when it forks (into memory that faults
    until released) never end in the child. There, the stream the parent is
    reading serves the child's own read at once, and closing the regular file
    closes the child's descriptor without waiting for the parent's read; the
    parent's reads then complete as issued."""
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer's allocator is not safe across fork() with threads")
    out = run_snippet(
        run_python,
        tmp_path,
        """
        import event_loops
        from blocking_memory import BlockingMemory
        event_loops.install()
        # A close waiting for the parent's read would give up after this long,
        # leaving the descriptor open behind it.
        vr.configure({"close_timeout_ms": 100})
        data = open(path, "rb").read()
        many, zeros = BlockingMemory(), BlockingMemory()
        loop = asyncio.new_event_loop()

        async def start():
            f, z = vr.AsyncFile(path), vr.AsyncFile("/dev/zero")
            held = f.readinto_many([(0, many.view[:100])]), z.readinto(zeros.view)
            for memory in (many, zeros):
                await asyncio.to_thread(memory.wait_for_fault)
            return f, z, held

        f, z, held = loop.run_until_complete(start())
        fd = f.fileno()
        pid = os.fork()
        if pid == 0:
            code = 3

            async def child():
                got = await asyncio.wait_for(z.read(8), 60), await f.read_at(0, 4)
                await f.close()
                await z.close()
                return got

            try:
                got = asyncio.run(child())
                closed = not os.path.exists(f"/proc/self/fd/{fd}")
                print("child", got == (bytes(8), data[:4]), closed, flush=True)
                code = 0
            except BaseException as exc:
                print("child failed:", repr(exc), flush=True)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("exit", os.waitstatus_to_exitcode(status))
        many.release(b"m" * 100)
        zeros.release(b"z")
        got = loop.run_until_complete(asyncio.gather(*held))
        print(got, many.view[:100] == data[:100], zeros.view[:4096] == bytes(4096))
        loop.run_until_complete(f.close())
        loop.run_until_complete(z.close())
    """,
        timeout=120,
    )
    assert out.split("\n")[:3] == ["child True True", "exit 0", "[[100], 4096] True True"]


def test_a_forked_child_does_not_wait_for_the_parents_writes_and_reads_on_a_package_file(
    run_python, tmp_path, faultfs_mounts, no_exit_leak_check
):
    """A write, a cancelled read through the position and a readline waiting
    for it, which the parent has in flight on a binary file when it forks, end
    in the parent only: in the child flush, read and close go on without them,
    and in the parent the write lands once and the readline returns the
    cancelled read's bytes, then the rest of its line."""
    if "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer's allocator is not safe across fork() with threads")
    fs = faultfs_mounts.get("page_cache")
    hold = fs.create("hold", b"h" * 4096)
    content = bytes(range(256)) * 16
    target = fs.create("target", content)
    out = run_snippet(
        run_python,
        tmp_path,
        f"""
        import event_loops, velorunda
        from blocking_memory import BlockingMemory
        event_loops.install()
        # The pool's one worker is held by a read into memory that faults until
        # released: the file's write and read (served by the pool on both
        # backends, being on FUSE) wait behind it.
        vr.set_worker_count(1)
        memory = BlockingMemory()
        loop = asyncio.new_event_loop()
        held = vr.AsyncFile({hold!r})

        async def start():
            f = await velorunda.open({target!r}, "r+b")
            stuck = held.readinto(memory.view)
            await asyncio.to_thread(memory.wait_for_fault)
            write = asyncio.ensure_future(f.write(b"A" * 100))
            read = asyncio.ensure_future(f.read(50))
            await asyncio.sleep(0)
            read.cancel()
            await asyncio.wait({{read}})
            line = asyncio.ensure_future(f.readline())  # its turn waits for that read
            await asyncio.sleep(0)
            return f, stuck, write, line

        f, stuck, write, line = loop.run_until_complete(start())
        pid = os.fork()
        if pid == 0:
            code = 3

            async def child():
                async def steps():
                    return await f.flush(), await f.read(10)

                task = asyncio.ensure_future(steps())
                await asyncio.wait({{task}}, timeout=30)  # for ever if they wait for the parent's
                if not task.done():
                    return "stuck"
                closing = asyncio.ensure_future(f.close())
                for _ in range(10):
                    await asyncio.sleep(0)
                return task.result() == (None, {content[150:160]!r}), closing.done()

            try:
                # Not asyncio.run: a stuck task would keep its end waiting.
                print("child", asyncio.new_event_loop().run_until_complete(child()), flush=True)
                code = 0
            except BaseException as exc:
                print("child failed:", repr(exc), flush=True)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("exit", os.waitstatus_to_exitcode(status))
        memory.release()
        print(loop.run_until_complete(asyncio.gather(stuck, write)))
        print(loop.run_until_complete(line) == {content[100:267]!r})
        loop.run_until_complete(f.close())
    """,
        timeout=120,
    )
    assert out.split("\n")[:4] == ["child (True, True)", "exit 0", "[4096, 100]", "True"]
    with open(target, "rb") as t:
        assert t.read() == b"A" * 100 + content[100:]


def test_cleanup_and_exit_leave_stalled_operations_behind(run_python, tmp_path, no_exit_leak_check):
    """cleanup() and the interpreter's exit wait at most close_timeout_ms for an
    operation stuck in the kernel or on a worker (its memory faults until the
    test lets it go), then leave it to end on its own."""
    out = run_snippet(
        run_python,
        tmp_path,
        """
        import atexit
        from blocking_memory import BlockingMemory
        atexit.register(vr.cleanup)  # as the package does
        vr.configure({"close_timeout_ms": 100})
        first, second = BlockingMemory(), BlockingMemory()

        async def stall(memory):
            f = vr.AsyncFile(path)
            future = f.readinto(memory.view)
            await asyncio.to_thread(memory.wait_for_fault)
            return f, future

        async def main():
            f, future = await stall(first)
            vr.cleanup()  # would wait for ever: only this thread lets the read go
            print("cleanup returned", flush=True)
            first.release()
            again = vr.AsyncFile(path)
            assert await again.read_at(0, 4) == open(path, "rb").read(4)
            await again.close()
            return (f, future) + await stall(second)

        keep = asyncio.run(main())
        print("exiting", flush=True)  # with the second read stuck
    """,
        timeout=60,
    )
    assert out.split() == ["cleanup", "returned", "exiting"]


EXIT_WRITES = {
    # Left to run behind a write whose data faults until the exiting thread
    # waits for it: the same file's writes queue behind it (on the one worker
    # of the pool; on the kernel's worker for that file, on io_uring).
    "held": """
        memory = BlockingMemory()
        vr.set_worker_count(1)

        async def main():
            f = await velorunda.open(target, "wb")
            asyncio.ensure_future(f.write_at(0, memory.view))
            for i in range(1, COUNT):
                asyncio.ensure_future(f.write_at(i * BLOCK, bytes([i]) * BLOCK))
            await asyncio.to_thread(memory.wait_for_fault)
            return f

        kept = asyncio.run(main())
        let_go_once_exit_waits(memory, bytes(BLOCK))
    """,
    # Each over bytes of an earlier write whose data faults until the exiting
    # thread waits for it: they wait for it, and go on after the loop has ended.
    "overlapping": """
        memory = BlockingMemory(pages=COUNT * BLOCK // mmap.PAGESIZE)

        async def main():
            f = await velorunda.open(target, "wb")
            asyncio.ensure_future(f.write_at(0, memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            for i in range(COUNT):
                asyncio.ensure_future(f.write_at(i * BLOCK, bytes([i]) * BLOCK))
            return f

        kept = asyncio.run(main())
        let_go_once_exit_waits(memory, b"\\xff" * memory.size)
    """,
    # The same behind a write held until the thread that ran the loop is
    # ending: the kernel cancels what a thread submitted to a ring when that
    # thread has gone, so it waits for its writes on its way out.
    "held_in_thread": """
        memory = BlockingMemory()
        vr.set_worker_count(1)
        loop_thread = []
        kept = []

        async def main():
            loop_thread.append(threading.get_native_id())
            f = await velorunda.open(target, "wb")
            kept.append(f)
            asyncio.ensure_future(f.write_at(0, memory.view))
            for i in range(1, COUNT):
                asyncio.ensure_future(f.write_at(i * BLOCK, bytes([i]) * BLOCK))
            await asyncio.to_thread(memory.wait_for_fault)

        def let_go_once_the_thread_ends():
            exits = {"x86_64": ("60",), "aarch64": ("93",)}[platform.machine()]
            task = f"/proc/self/task/{loop_thread[0]}"
            while True:
                try:
                    with open(f"{task}/syscall") as s, open(f"{task}/stat") as st:
                        call = s.read().split()[0]
                        # Waiting for the writes on its way out, in the package
                        # (as the main thread's exit does) or in the kernel.
                        if call in WAITS[platform.machine()]:
                            break
                        if call in exits and st.read().rsplit(")", 1)[1].split()[0] == "D":
                            break
                except OSError:
                    break  # ended
                time.sleep(0.0005)
            memory.release(bytes(BLOCK))

        def in_thread():
            loop = asyncio.new_event_loop()
            loop.run_until_complete(main())
            loop.close()
            threading.Thread(target=let_go_once_the_thread_ends, daemon=True).start()

        worker = threading.Thread(target=in_thread)
        worker.start()
        worker.join()
    """,
    # Issued in the loop's last iteration: a loop closed without
    # asyncio.run's shutdown never submitted them.
    "unsubmitted": """
        async def write(f, i):
            await f.write_at(i * BLOCK, bytes([i]) * BLOCK)

        async def main():
            f = await velorunda.open(target, "wb")
            for i in range(COUNT):
                asyncio.ensure_future(write(f, i))
            return f

        loop = asyncio.new_event_loop()
        kept = loop.run_until_complete(main())
        loop.close()
    """,
}


def exit_snippet(target, count, block, body):
    """A program that writes to target and exits; let_go_once_exit_waits(memory,
    fill), called last, releases memory once the exiting thread waits in the
    package's exit handler (and nowhere else: from there on it only exits)."""
    setup = f"""
        import mmap, platform
        import velorunda
        from blocking_memory import BlockingMemory
        # The exiting thread's blocking waits: the pool's join (a sleep) and the ring's.
        WAITS = {{"x86_64": ("230", "426"), "aarch64": ("115", "426")}}

        def in_syscall(tid):
            with open(f"/proc/self/task/{{tid}}/syscall") as s:
                return s.read().split()[0]

        def let_go_once_exit_waits(memory, fill):
            exiting = threading.get_native_id()

            def watch():
                while in_syscall(exiting) not in WAITS[platform.machine()]:
                    time.sleep(0.0005)
                memory.release(fill)

            threading.Thread(target=watch, daemon=True).start()

        vr.configure({{"close_timeout_ms": 30000}})
        target, COUNT, BLOCK = {str(target)!r}, {count}, {block}
        """
    return textwrap.dedent(setup) + textwrap.dedent(body)


@pytest.mark.parametrize("how", list(EXIT_WRITES))
def test_writes_issued_before_exit_take_place(run_python, tmp_path, how, no_exit_leak_check):
    """Writes issued and never awaited, with the file left open, land before the
    process exits (the exit's cleanup waits for them), as the built-in file's do."""
    target = tmp_path / "written.bin"
    count, block = 30, 4096
    run_snippet(run_python, tmp_path, exit_snippet(target, count, block, EXIT_WRITES[how]))
    written = target.read_bytes()
    expected = b"".join(bytes([i]) * block for i in range(count))
    assert len(written) == len(expected)
    assert written == expected, first_difference(written, expected)


def test_a_write_split_in_parts_takes_place_whole_at_exit(run_python, tmp_path, no_exit_leak_check):
    """A write larger than one native transfer (1 GiB), which the package splits,
    issued and never awaited, lands whole at exit: not only its first part."""
    target = tmp_path / "large.bin"
    body = """
        memory = BlockingMemory(pages=(1 << 30) // mmap.PAGESIZE + 1)

        async def main():
            f = await velorunda.open(target, "wb")
            asyncio.ensure_future(f.write(memory.view))
            await asyncio.to_thread(memory.wait_for_fault)
            return f

        kept = asyncio.run(main())
        let_go_once_exit_waits(memory, b"")
    """
    run_snippet(run_python, tmp_path, exit_snippet(target, 1, 4096, body))
    assert target.stat().st_size == (1 << 30) + mmap.PAGESIZE


@pytest.mark.parametrize("kind", ["reader", "no_reader"])
def test_one_file_written_from_loops_in_several_threads_at_once(run_python, tmp_path, kind):
    """Each of four threads runs a loop of its own and writes through the same
    file at once. Binding the file to one thread's loop, dropping the binding of
    another, and making futures all run Python code that lets the GIL go: none
    of that may free what another thread is still using (a crash), or wait for
    a lock with the GIL held while the lock's holder waits for the GIL (a hang).
    A write whose future belongs to another thread's loop raises RuntimeError
    when awaited, but is made: every byte lands. Raced over many rounds."""
    out = run_snippet(
        run_python,
        tmp_path,
        f"""
        import event_loops, loops
        event_loops.install()

        kind = {kind!r}
        THREADS, WRITES = 4, 32
        want = b"".join(bytes([i + 1]) * 64 for i in range(THREADS * WRITES))

        def new_loop():
            return loops.NoReaderLoop() if kind == "no_reader" else asyncio.new_event_loop()

        def writer(f, n, start):
            async def writes():
                start.wait()
                futures = [
                    f.write_at((n * WRITES + i) * 64, bytes([n * WRITES + i + 1]) * 64)
                    for i in range(WRITES)
                ]
                for future in futures:
                    try:
                        assert await future == 64
                    except RuntimeError:  # a future of another thread's loop
                        pass

            loop = new_loop()
            try:
                loop.run_until_complete(writes())
            finally:
                loop.close()

        for round in range(300):
            f = vr.AsyncFile(path, "w+b")
            start = threading.Barrier(THREADS)
            workers = [threading.Thread(target=writer, args=(f, n, start)) for n in range(THREADS)]
            for t in workers:
                t.start()
            for t in workers:
                t.join()
            async def close():
                await f.close()

            loop = new_loop()
            try:
                loop.run_until_complete(close())
            finally:
                loop.close()
            with open(path, "rb") as g:
                assert g.read() == want, round
        print("all rounds")
        """,
    )
    assert out.strip() == "all rounds"


def test_a_daemon_thread_back_from_a_wait_while_the_interpreter_finalizes(run_python, tmp_path):
    """A daemon thread whose call waited without the GIL (an open of a FIFO with
    no writer) and returns once the interpreter is finalizing asks for the GIL
    back there: CPython ends such a thread, and the process goes on to exit
    normally, as with the built-in calls that release the GIL."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    code = textwrap.dedent(
        f"""
        import os, platform, sys, threading, time, types
        import _velorunda

        path = {str(fifo)!r}
        # The opener's waits: openat, io_uring_enter, and poll or ppoll (a ring's
        # open of a FIFO's read end waits there for a writer); then pause, or
        # ppoll on aarch64, once it is kept from the GIL for good.
        OPEN_WAITS, KEPT = {{
            "x86_64": (("257", "426", "7", "271"), ("34",)),
            "aarch64": (("56", "426", "73"), ("73",)),
        }}[platform.machine()]
        tid = []
        started = threading.Event()

        def opener():
            tid.append(threading.get_native_id())
            started.set()
            _velorunda.AsyncFile(path, "rb")  # waits for a writer, without the GIL

        def call():
            try:
                fd = os.open(f"/proc/self/task/{{tid[0]}}/syscall", os.O_RDONLY)
            except FileNotFoundError:
                return None  # the thread has ended
            try:
                return os.read(fd, 100).split()[0].decode()
            finally:
                os.close(fd)

        threading.Thread(target=opener, daemon=True).start()
        started.wait()
        while call() not in OPEN_WAITS:
            time.sleep(0.001)

        class AtFinalization:
            def __del__(self):
                # The interpreter finalizes: a writer comes, and the opener
                # returns and asks for the GIL, which each sleep lets go.
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                left = False
                for _ in range(20000):  # bounds a hang only
                    now = call()
                    left = left or now not in OPEN_WAITS
                    if left and (now is None or now in KEPT):
                        break
                    time.sleep(0.001)
                os.write(1, f"finalizing {{sys.is_finalizing()}} left {{left}}\\n".encode())
                os.close(fd)

        # Cleared with the modules, once the interpreter is finalizing.
        holder = types.ModuleType("holder")
        sys.modules["holder"] = holder
        holder.at_finalization = AtFinalization()
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "finalizing True left True\n", done.stdout + done.stderr
