"""Asynchronous file I/O for asyncio on io_uring, with a thread-pool fallback."""
