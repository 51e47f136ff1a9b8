"""Completions reach the loop in batches, never later than the target latency."""

import asyncio
import os

import pytest

import _velorunda as vr
from blocking_memory import BlockingMemory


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


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the wake-ups that completions cost the loop."""

    def __init__(self):
        super().__init__()
        self.threadsafe_calls = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        self.threadsafe_calls += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def run_counting(coro_fn):
    loop = CountingLoop()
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
    vr.configure({"adaptive_batch": False, "iocp_batch_size": 256, "adaptive_target_latency_us": 10000})
    expected = data.read_bytes()

    async def main(loop):
        files = [vr.AsyncFile(str(data)) for _ in range(2)]
        futures = [files[i % 2].read_at(i * 4096, 4096) for i in range(200)]
        results = await asyncio.gather(*futures)
        for f in files:
            await f.close()
        return results

    results, wakeups = run_counting(main)
    assert results == [expected[i * 4096:(i + 1) * 4096] for i in range(200)]
    assert wakeups < 200


def test_cancelled_future_does_not_disturb_its_batch(data, capfd):
    expected = data.read_bytes()

    async def main():
        f = vr.AsyncFile(str(data))
        futures = [f.read_at(i * 1000, 1000) for i in range(10)]
        futures[3].cancel()
        others = [fut for i, fut in enumerate(futures) if i != 3]
        results = await asyncio.gather(*others)
        await f.close()
        return results

    results = asyncio.run(main())
    assert results == [expected[i * 1000:(i + 1) * 1000] for i in range(10) if i != 3]
    assert capfd.readouterr().err == ""  # the cancelled one was skipped silently


def test_completion_not_held_back_by_operation_that_never_ends(data):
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
        results = await asyncio.wait_for(asyncio.gather(*[other.read_at(i, 1) for i in range(3)]), 30)
        assert not blocked.done()
        memory.release()
        assert await blocked == memory.size
        await other.close()
        await blocked_file.close()
        memory.close()
        return results

    expected = data.read_bytes()
    assert asyncio.run(main()) == [expected[i:i + 1] for i in range(3)]


def test_two_loops_in_threads(data):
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
            assert got == [expected[j * 512:(j + 1) * 512] for j in range(50)]
            await f.close()

        try:
            asyncio.run(main())
        except BaseException as exc:  # reported to the main thread
            errors.append((index, exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert not any(t.is_alive() for t in threads)
