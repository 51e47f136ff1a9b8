"""Copy a file in 1 MiB blocks with several reads in flight, then check the copy.

python examples/copy_blocks.py SOURCE DESTINATION
"""

from __future__ import annotations

import asyncio
import sys

import velorunda
import velorunda.os

BLOCK = 1 << 20
IN_FLIGHT = 8


async def copy(source: str, destination: str) -> int:
    size = (await velorunda.os.stat(source)).st_size  # os.stat, off the loop's thread
    async with velorunda.open(source, "rb") as src, velorunda.open(destination, "wb") as dst:
        offsets = iter(range(0, size, BLOCK))

        async def worker() -> int:
            copied = 0
            for offset in offsets:  # shared: each block is taken by one worker
                data: bytes = await src.read_at(offset, BLOCK)
                copied += await dst.write_at(offset, data)
            return copied

        total = sum(await asyncio.gather(*(worker() for _ in range(IN_FLIGHT))))
        await dst.flush()
    return total


async def main(source: str, destination: str) -> int:
    total = await copy(source, destination)
    same = await velorunda.read_bytes(source) == await velorunda.read_bytes(destination)
    info = velorunda.get_backend_info()
    print(f"copied {total} bytes on the {info['backend']} backend; identical: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1], sys.argv[2])))
