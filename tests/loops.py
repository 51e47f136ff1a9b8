"""Event loops for the two ways completions come back to a loop.

A loop that offers ``add_reader`` takes its completions on its own thread
(an eventfd it watches; a ring it reaps itself). ``NoReaderLoop`` refuses
``add_reader`` as a loop without readers does, so its completions come back
through ``call_soon_threadsafe`` in batches, served by completion threads.
"""

import asyncio


class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


LOOP_KINDS = {"reader": asyncio.SelectorEventLoop, "no_reader": NoReaderLoop}


def run_on(kind, coro_fn, *args):
    """Runs coro_fn(*args) to completion on a new loop of the given kind."""
    loop = LOOP_KINDS[kind]()
    try:
        return loop.run_until_complete(coro_fn(*args))
    finally:
        loop.close()
