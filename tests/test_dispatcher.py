"""Completions reach the loop on its own thread: drained in batches of at most
iocp_batch_size per callback on a loop with readers; handed over in adaptive
batches, never later than the target latency, on a loop without."""

import asyncio
import os

import pytest

import _velorunda as vr
from blocking_memory import BlockingMemory
from loops import LOOP_KINDS, NoReaderLoop, run_on


@pytest.fixture(autouse=True)
def fresh_state():
    vr.cleanup()  # new dispatchers pick up the configuration of each test
    vr.reset_config()
    yield
    vr.cleanup()
    vr.reset_config()


@pytest.fixture
def data(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(os.urandom(1 << 20))
    return path


def counting(base):
    class CountingLoop(base):
        """Counts the wake-ups through call_soon_threadsafe that completions cost."""

        def __init__(self):
            super().__init__()
            self.threadsafe_calls = 0

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            self.threadsafe_calls += 1
            return super().call_soon_threadsafe(callback, *args, **kwargs)

    return CountingLoop


def run_counting(coro_fn, base=NoReaderLoop):
    loop = counting(base)()
    try:
        result = loop.run_until_complete(coro_fn(loop))
    finally:
        loop.close()
    return result, loop.threadsafe_calls


def test_lone_operation_completes_with_one_wakeup(data):
    async def main(loop):
        f = vr.AsyncFile(str(data))
        assert await f.read(10) == data.read_bytes()[:10]
        before = loop.threadsafe_calls
        assert await f.read_at(100, 5) == data.read_bytes()[100:105]
        await f.close()
        return loop.threadsafe_calls - before

    wakeups, _ = run_counting(main)
    assert wakeups == 1


def test_many_completions_share_wakeups(data):
    vr.configure(
        {"adaptive_batch": False, "iocp_batch_size": 256, "adaptive_target_latency_us": 10000}
    )
    expected = data.read_bytes()

    async def main(loop):
        files = [vr.AsyncFile(str(data)) for _ in range(2)]
        futures = [files[i % 2].read_at(i * 4096, 4096) for i in range(200)]
        results = await asyncio.gather(*futures)
        for f in files:
            await f.close()
        return results

    results, wakeups = run_counting(main)
    assert results == [expected[i * 4096 : (i + 1) * 4096] for i in range(200)]
    assert wakeups < 200


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_cancelled_future_does_not_disturb_its_batch(data, capfd, kind):
    expected = data.read_bytes()

    async def main():
        f = vr.AsyncFile(str(data))
        futures = [f.read_at(i * 1000, 1000) for i in range(10)]
        futures[3].cancel()
        others = [fut for i, fut in enumerate(futures) if i != 3]
        results = await asyncio.gather(*others)
        await f.close()
        return results

    results = run_on(kind, main)
    assert results == [expected[i * 1000 : (i + 1) * 1000] for i in range(10) if i != 3]
    assert capfd.readouterr().err == ""  # the cancelled one was skipped silently


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_completion_not_held_back_by_operation_that_never_ends(data, kind):
    """One read stays in flight; the others of the same loop still complete."""
    vr.configure({"adaptive_batch": False, "iocp_batch_size": 64})

    async def main():
        memory = BlockingMemory()
        blocked_file = vr.AsyncFile(str(data))
        blocked = blocked_file.readinto(memory.view)
        await asyncio.to_thread(memory.wait_for_fault)
        other = vr.AsyncFile(str(data))
        # Far fewer than a batch, and the loop never drains its in-flight count:
        # only the latency bound hands these over. wait_for is a hang guard.
        results = await asyncio.wait_for(
            asyncio.gather(*[other.read_at(i, 1) for i in range(3)]), 30
        )
        assert not blocked.done()
        memory.release()
        assert await blocked == memory.size
        await other.close()
        await blocked_file.close()
        memory.close()
        return results

    expected = data.read_bytes()
    assert run_on(kind, main) == [expected[i : i + 1] for i in range(3)]


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_two_loops_in_threads(data, kind):
    """Files on loops of different threads complete on their own loops."""
    import threading

    expected = data.read_bytes()
    errors = []

    def worker(index):
        async def main():
            f = vr.AsyncFile(str(data))
            futures = [f.read_at(j * 512, 512) for j in range(50)]
            for fut in futures:
                assert fut.get_loop() is asyncio.get_running_loop()
            got = await asyncio.gather(*futures)
            assert got == [expected[j * 512 : (j + 1) * 512] for j in range(50)]
            await f.close()

        try:
            run_on(kind, main)
        except BaseException as exc:  # reported to the main thread
            errors.append((index, exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert not any(t.is_alive() for t in threads)


def test_loop_with_readers_takes_completions_without_threadsafe_calls(data):
    expected = data.read_bytes()

    async def main(loop):
        f = vr.AsyncFile(str(data))
        got = [await f.read_at(i * 4096, 4096) for i in range(20)]
        got += await asyncio.gather(*[f.read_at(i * 4096, 4096) for i in range(20)])
        await f.close()
        return got

    results, wakeups = run_counting(main, base=asyncio.SelectorEventLoop)
    assert results == [expected[i * 4096 : (i + 1) * 4096] for i in range(20)] * 2
    assert wakeups == 0


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_completions_arrive_in_bounded_batches(data, kind):
    """With iocp_batch_size 4, one loop iteration completes at most a few
    batches (a reader callback and a scheduled drain may both run in it), so
    other tasks run between them."""
    vr.configure({"iocp_batch_size": 4, "adaptive_batch": False})
    expected = data.read_bytes()

    async def main():
        f = vr.AsyncFile(str(data))
        futures = [f.read_at(i * 512, 512) for i in range(64)]
        steps = []
        done = 0
        while done < len(futures):
            await asyncio.sleep(0)
            now = sum(fut.done() for fut in futures)
            steps.append(now - done)
            done = now
        results = [fut.result() for fut in futures]
        await f.close()
        return results, steps

    results, steps = run_on(kind, main)
    assert results == [expected[i * 512 : (i + 1) * 512] for i in range(64)]
    assert max(steps) <= 8, steps
    assert sum(1 for n in steps if n) >= 8, steps


def test_a_loop_class_with_its_own_create_future_makes_every_future(data):
    """Futures of asyncio's loops and uvloop are made as they make them; a loop class
    with a create_future of its own is asked for every one."""
    probe = asyncio.new_event_loop()  # the suite's kind of loop
    base = type(probe)
    probe.close()

    class OwnFutures(base):
        def create_future(self):
            fut = super().create_future()
            self.made.append(fut)
            return fut

    loop = OwnFutures()
    loop.made = []

    async def main():
        f = vr.AsyncFile(str(data))
        opening = vr.open_async(str(data))
        futures = [f.read_at(0, 10), f.read(5), opening]
        assert [any(fut is made for made in loop.made) for fut in futures] == [True] * 3
        await asyncio.gather(*futures)
        opening.result().close()
        closing = f.close()
        assert any(closing is made for made in loop.made)
        await closing

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


class Ticker:
    """Within ``async with``: a task counting the loop iterations it gets."""

    def __init__(self):
        self.ticks = 0
        self._stop = False
        self._task = None

    async def _run(self):
        while not self._stop:
            self.ticks += 1
            await asyncio.sleep(0)

    async def __aenter__(self):
        self._task = asyncio.ensure_future(self._run())
        await asyncio.sleep(0)  # let it start
        self.ticks = 0
        return self

    async def __aexit__(self, *exc_info):
        self._stop = True
        await self._task


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_cached_reads_in_a_tight_loop_let_other_tasks_run(tmp_path, kind):
    """Every read awaits the loop once, even when its data is cached."""
    path = tmp_path / "big.bin"
    chunk = 64 * 1024
    with open(path, "wb") as out:
        block = os.urandom(chunk)
        for _ in range(4096):  # 256 MiB
            out.write(block)
    with open(path, "rb") as warm:  # into the page cache
        while warm.read(1 << 24):
            pass

    async def main():
        f = vr.AsyncFile(str(path))
        reads = 0
        async with Ticker() as ticker:
            while True:
                got = await f.read(chunk)
                if not got:
                    break
                assert got == block
                reads += 1
        await f.close()
        return reads, ticker.ticks

    reads, ticks = run_on(kind, main)
    assert reads == 4096
    # One tick per loop iteration at least; every read took one or more.
    assert ticks >= 4000, ticks


@pytest.fixture(scope="module")
def cached_256m(tmp_path_factory):
    path = tmp_path_factory.mktemp("cached") / "big.bin"
    with open(path, "wb") as out:
        for _ in range(256):
            out.write(os.urandom(1 << 20))
    return path


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_a_large_cached_read_leaves_the_loop_free_while_it_is_copied(cached_256m, kind):
    """A cached read is copied on the loop's thread only while that stays short:
    other tasks run while a large one is copied elsewhere."""
    with open(cached_256m, "rb") as warm:  # into the page cache
        expected = warm.read()

    async def main():
        f = vr.AsyncFile(str(cached_256m))
        async with Ticker() as ticker:
            got = await f.read()
        await f.close()
        return got, ticker.ticks

    got, during = run_on(kind, main)
    assert got == expected
    # Copied on the loop's thread, all of it would take one loop iteration,
    # and the ticker would tick once or twice in all.
    assert during >= 20, during


def test_cached_reads_issued_at_once_are_copied_on_the_loop_thread_up_to_a_budget(
    cached_256m, tmp_path, uring
):
    """Reads issued in one loop iteration share one budget for copying there:
    the first megabyte is copied on the loop's thread, the rest waits for a
    worker. The pool's one worker is held here, so what was copied is what is
    done."""
    if uring:
        # The kernel starts workers of its own as others block (more than its
        # documented bound was seen): none can be held for certain.
        pytest.skip("only the pool's workers can all be held")
    hold = tmp_path / "hold.bin"
    hold.write_bytes(b"h" * 4096)
    vr.set_worker_count(1)
    memory = BlockingMemory()
    with open(cached_256m, "rb") as warm:  # into the page cache
        expected = warm.read(8 << 20)

    async def main():
        held = vr.AsyncFile(str(hold))
        stuck = held.readinto(memory.view)
        await asyncio.to_thread(memory.wait_for_fault)
        f = vr.AsyncFile(str(cached_256m))
        reads = [f.read_at(i << 20, 1 << 20) for i in range(8)]
        for _ in range(50):
            await asyncio.sleep(0)
        copied_here = sum(read.done() for read in reads)
        memory.release(b"h" * 4096)
        assert await stuck == 4096
        got = b"".join(await asyncio.gather(*reads))
        await held.close()
        await f.close()
        return copied_here, got

    try:
        copied_here, got = run_on("reader", main)
    finally:
        vr.set_worker_count(0)
        memory.close()
    assert got == expected
    assert copied_here == 1, copied_here


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_completion_reaching_a_closed_loop_is_dropped_quietly(data, capfd, kind):
    memory = BlockingMemory()
    loop = LOOP_KINDS[kind]()
    f = vr.AsyncFile(str(data))

    async def start():
        future = f.readinto(memory.view)
        await asyncio.to_thread(memory.wait_for_fault)
        return future

    future = loop.run_until_complete(start())
    loop.close()
    memory.release()
    f._close_impl()  # waits for the read to end
    vr.cleanup()  # and for whatever thread it ended on to be done with it
    assert not future.done()
    memory.close()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("kind", LOOP_KINDS)
def test_write_lets_go_of_its_buffer_before_its_future_completes(tmp_path, kind):
    """A bytearray can be resized as soon as its write has been awaited."""
    path = tmp_path / "out.bin"

    async def main():
        f = vr.AsyncFile(str(path), "w+b")
        buf = bytearray(b"x" * 4096)
        for _ in range(300):
            assert await f.write(buf) == 4096
            buf.append(0)  # BufferError while the write still exports it
            del buf[-1]
        await f.close()

    run_on(kind, main)
    assert path.stat().st_size == 300 * 4096
