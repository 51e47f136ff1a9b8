"""Search files for a word, reading them line by line without blocking the event loop.

python examples/grep.py WORD FILE [FILE...]
"""

from __future__ import annotations

import asyncio
import sys

import velorunda


async def grep(word: str, path: str) -> list[tuple[str, int, str]]:
    hits: list[tuple[str, int, str]] = []
    async with velorunda.open(path, encoding="utf-8", errors="replace") as f:
        number = 0
        async for line in f:
            number += 1
            if word in line:
                hits.append((path, number, line.rstrip("\n")))
    return hits


async def main(word: str, paths: list[str]) -> int:
    results = await asyncio.gather(*(grep(word, p) for p in paths))
    found = 0
    for hits in results:
        for path, number, line in hits:
            print(f"{path}:{number}: {line}")
            found += 1
    return 0 if found else 1


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2:])))
