"""What a binary file holds between the native position and the caller's.

``ReadAhead`` keeps the bytes read past the position the caller sees, and the reads
through the position whose waiting task was cancelled while they were in flight
("orphans").  A native read cannot be withdrawn once submitted; the range it reserved
belongs to the caller's next reads, so its bytes join the read-ahead when it ends:

* orphans are adopted in the order their reads were issued, whatever order they end
  in, so the read-ahead stays the run of bytes just before the native position;
* an orphan only ever reads into memory of its own (a ``bytes`` result): the caller
  may reuse its buffers as soon as the cancellation reaches it;
* the failure of an orphan is kept and raised by the next read (``settle``); the
  range it reserved is consumed, as for any failed read;
* an orphan whose event loop was closed while it was in flight never ends here (a
  closed loop takes no outcome): it counts as failed with ECANCELED (``lost``).

A task waits for the native future itself (no future in between: that would cost
every read a turn of the loop), so cancelling the task cancels the native future too.
The native file then hands the read's outcome, when it ends, to ``landed`` (set as
the file's orphan sink), which completes a future of our own standing for it.

Every read through the position waits for its native future with ``wait``, and
every method that needs the read-ahead complete first calls ``settle`` when
``unsettled`` is true.  Only the event loop's thread uses this object.

Turns.  Most calls take their place at the position at once, when they are issued,
and never wait for one another.  A call that cannot, because it waits first (for
cancelled reads to land, for a write to end), or because what it reads changes the
read-ahead only when it ends (``readline``, a read that starts in the read-ahead),
holds a turn (``close_gate``) until it has taken its place, and every call through
the position issued meanwhile waits behind it for a turn of its own: the turns are
given in the order they were asked for, so the calls take their places in the order
they were issued.

The binary file's hottest paths (a plain ``read``, closing an idle file) read the
state behind ``unsettled``, ``buffered`` and ``issue`` directly: a property or method
call there costs more than the rest of the check.
"""

from __future__ import annotations

import asyncio
import bisect
import errno
import os
import weakref
from functools import partial
from typing import Any, TypeVar

__all__ = ["ReadAhead", "lost", "relay"]

T = TypeVar("T")


def lost(fut: asyncio.Future[Any]) -> bool:
    """True for a future left pending by a closed event loop: it never ends."""
    return not fut.done() and fut.get_loop().is_closed()


def relay(outer: asyncio.Future[Any], inner: asyncio.Future[Any]) -> None:
    """Copy the outcome of a native future to the future a task waits on."""
    if outer.done():
        # The task stopped waiting (cancelled): nobody is left to take a failure,
        # which asyncio would otherwise report as never retrieved.
        if not inner.cancelled():
            inner.exception()
        return
    if inner.cancelled():
        outer.cancel()
        return
    exc = inner.exception()
    if exc is not None:
        outer.set_exception(exc)
    else:
        outer.set_result(inner.result())


async def wait_uncancelled(fut: asyncio.Future[T]) -> T:
    """Await a native future without letting a cancellation of the task reach it."""
    if fut.done():
        return fut.result()
    outer: asyncio.Future[T] = fut.get_loop().create_future()
    fut.add_done_callback(partial(relay, outer))
    return await outer


# The read-ahead objects of this process that have held a turn or a cancelled read
# and are not yet collected: a forked child forgets, in each, what belongs to its
# parent.  One is listed when it first holds either, not when it is made: a file that
# only reads and closes pays nothing for this.
_holding: weakref.WeakSet[ReadAhead] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for ra in list(_holding):
        ra.forget_parents_reads()


os.register_at_fork(after_in_child=_after_fork_in_child)


class ReadAhead:
    __slots__ = (
        "buf", "pos", "_orphans", "_issued", "_error", "_landing", "turns", "_listed",
        "__weakref__",
    )  # fmt: skip

    def __init__(self) -> None:
        # The read-ahead is self.buf[self.pos:].
        self.buf = b""
        self.pos = 0
        # (issue number, native future), in issue order.
        self._orphans: list[tuple[int, asyncio.Future[bytes]]] = []
        self._issued = 0
        self._error: BaseException | None = None
        # Orphans whose cancellation reached the native read: their outcome comes
        # through `landed` (the file's orphan sink) into a future of our own, made by
        # whichever of `orphan` and `landed` comes first and kept here until the other.
        self._landing: dict[asyncio.Future[bytes], asyncio.Future[bytes]] = {}
        # The turns asked for and not given back, in the order asked: one future
        # each, done once it is the first (`close_gate`). While any is, a call
        # through the position waits its turn (read directly on hot paths).
        self.turns: list[asyncio.Future[None]] = []
        self._listed = False  # in _holding

    # -- the bytes ------------------------------------------------------------------

    @property
    def buffered(self) -> int:
        return len(self.buf) - self.pos

    @property
    def unsettled(self) -> bool:
        """True while an orphan is in flight or its failure waits to be raised, or a
        turn is held or waited for: a call through the position waits its turn."""
        return bool(self._orphans) or self._error is not None or bool(self.turns)

    def take(self, n: int) -> bytes:
        """Consume and return up to n bytes."""
        pos = self.pos
        data = self.buf[pos : pos + n] if pos or n < len(self.buf) else self.buf
        self.pos = pos + len(data)
        if self.pos >= len(self.buf):
            self.buf, self.pos = b"", 0
        return data

    def peek(self, n: int) -> bytes:
        return self.buf[self.pos : self.pos + n]

    def replace(self, data: bytes) -> None:
        """Make data the whole read-ahead (it was empty)."""
        self.buf, self.pos = data, 0

    def append(self, data: bytes) -> None:
        if data:
            self.buf = self.buf[self.pos :] + data
            self.pos = 0

    def prepend(self, data: bytes) -> None:
        if data:
            self.buf = data + self.buf[self.pos :]
            self.pos = 0

    def clear(self) -> int:
        """Forget the read-ahead; return how many bytes it held."""
        n = self.buffered
        self.buf, self.pos = b"", 0
        return n

    # -- reads in flight --------------------------------------------------------------

    async def wait(self, fut: asyncio.Future[bytes]) -> bytes:
        """Wait for a native read through the position; never lose its bytes.

        Must be awaited right after the read is submitted, so that issue numbers
        follow the order of the reads.
        """
        issued = self.issue()
        try:
            return await fut
        except asyncio.CancelledError:
            self.orphan(issued, fut)
            raise

    def issue(self) -> int:
        """Number a read through the position, right after it was submitted."""
        issued = self._issued
        self._issued = issued + 1
        return issued

    def orphan(self, issued: int, fut: asyncio.Future[bytes]) -> None:
        """The task waiting for read number `issued` was cancelled: adopt its bytes."""
        if not self._listed:
            self._list()
        if fut.cancelled():
            # The cancellation reached the read in flight, whose outcome the file
            # hands to `landed` when it ends.
            fut = self._meet(fut)
        bisect.insort(self._orphans, (issued, fut))  # issue numbers are unique
        fut.add_done_callback(self._adopt_ready)

    def landed(self, fut: asyncio.Future[bytes], outcome: Any, failed: bool) -> None:
        """The file's orphan sink: a read through the position whose future was
        cancelled has ended with `outcome` (its bytes, or its exception if failed)."""
        landing = self._meet(fut)
        if failed:
            landing.set_exception(outcome)
        else:
            landing.set_result(outcome)

    def _meet(self, fut: asyncio.Future[bytes]) -> asyncio.Future[bytes]:
        """The future standing for the cancelled read `fut`."""
        landing = self._landing.pop(fut, None)
        if landing is None:
            landing = self._landing[fut] = fut.get_loop().create_future()
        return landing

    def _adopt_ready(self, _: Any = None) -> None:
        """Adopt the ended orphans at the head of the queue, in issue order."""
        orphans = self._orphans
        while orphans and orphans[0][1].done():
            fut = orphans.pop(0)[1]
            if fut.cancelled():
                continue
            exc = fut.exception()
            if exc is not None:
                if self._error is None:
                    self._error = exc
                continue
            self.append(fut.result())

    @staticmethod
    async def wait_turn(turn: asyncio.Future[None]) -> None:
        """Wait until turn is the first (cancellable; the turn is not cancelled)."""
        if not turn.done():
            await asyncio.wait((turn,))

    def close_gate(self) -> asyncio.Future[None]:
        """Ask for a turn, behind every turn asked for before: the caller waits for
        it with `settle(behind=...)`, and the calls through the position issued
        after this wait until `open_gate` gives it back."""
        gate: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        if not self._listed:
            self._list()
        self.turns.append(gate)
        if len(self.turns) == 1:
            gate.set_result(None)
        return gate

    def open_gate(self, gate: asyncio.Future[None]) -> None:
        """Give a turn back (also one never reached: the caller was cancelled)."""
        turns = self.turns
        if gate in turns:
            first = turns[0] is gate
            turns.remove(gate)
            if first and turns and not turns[0].done():
                turns[0].set_result(None)
        if not gate.done():
            gate.set_result(None)

    async def settle(
        self, raise_error: bool = True, behind: asyncio.Future[None] | None = None
    ) -> None:
        """Wait for the turns asked for before this call (before `behind`, this
        caller's own turn, if given: never for one asked for after), then for every
        orphan; then raise the failure one left (if raise_error)."""
        if behind is not None:
            await self._reach(behind, raise_error)
            return
        turn = self.close_gate()
        try:
            await self._reach(turn, raise_error)
        finally:
            self.open_gate(turn)

    async def _reach(self, turn: asyncio.Future[None], raise_error: bool) -> None:
        await self.wait_turn(turn)
        while self._orphans:
            fut = self._orphans[0][1]
            if lost(fut):
                del self._orphans[0]
                if self._error is None:
                    self._error = OSError(
                        errno.ECANCELED, "a cancelled read was in flight when its event loop closed"
                    )
                continue
            if not fut.done():
                await asyncio.wait((fut,))  # never cancels fut
            self._adopt_ready()
        if raise_error and self._error is not None:
            exc, self._error = self._error, None
            raise exc

    def _list(self) -> None:
        self._listed = True
        _holding.add(self)

    def forget_parents_reads(self) -> None:
        """In a forked child: the turns held and the cancelled reads still in flight
        are the parent's, and end in the parent only, which keeps their bytes (as it
        keeps those of its reads still awaited).  The turns are given up and those
        reads forgotten; orphans already ended are adopted as usual."""
        self.turns.clear()
        self._landing.clear()
        self._orphans[:] = [orphan for orphan in self._orphans if orphan[1].done()]

    def in_flight(self) -> list[asyncio.Future[bytes]]:
        """The native futures of the orphans still running."""
        return [fut for _, fut in self._orphans if not fut.done() and not lost(fut)]

    def reset(self) -> None:
        """Forget everything (the file is closed)."""
        if self._orphans or self._landing:
            self._orphans.clear()
            self._landing.clear()
        self._error = None
        self.buf, self.pos = b"", 0
        if self.turns:
            for turn in self.turns:
                if not turn.done():
                    turn.set_result(None)
            self.turns.clear()
