"""Long data compared by its first difference instead of a diff."""

from __future__ import annotations

from typing import Any

import pytest


def first_difference(got: Any, expected: Any) -> str:
    i = next(
        (i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
        min(len(got), len(expected)),
    )
    return (
        f"differs at {i} (lengths {len(got)}, {len(expected)}): "
        f"{got[i : i + 20]!r} != {expected[i : i + 20]!r}"
    )


def assert_same(got: Any, expected: Any, what: str = "") -> None:
    if got != expected:
        pytest.fail(f"{what} {first_difference(got, expected)}".lstrip())
