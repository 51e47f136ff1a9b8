"""Tasks cancelled while their operation is in flight.

A task that has just submitted a native operation is cancelled before the event
loop runs again; native futures complete only on the loop, so the operation is
still in flight when the cancellation reaches the task.
"""

from __future__ import annotations

import asyncio
from collections.abc import Coroutine
from typing import Any

import pytest


async def started(*coros: Coroutine[Any, Any, Any]) -> Any:
    """Tasks that have submitted their operations (each reached its first real wait)."""
    tasks = [asyncio.ensure_future(coro) for coro in coros]
    await asyncio.sleep(0)
    assert not any(task.done() for task in tasks)
    return tasks if len(tasks) > 1 else tasks[0]


async def cancelled(*tasks: asyncio.Future[Any]) -> None:
    """Cancel the tasks and see each end with CancelledError."""
    for task in tasks:
        task.cancel()
    for task in tasks:
        with pytest.raises(asyncio.CancelledError):
            await task


async def cancel_in_flight(coro: Coroutine[Any, Any, Any]) -> None:
    """Start coro, let it submit its operation, cancel it, and wait for the outcome."""
    await cancelled(await started(coro))
