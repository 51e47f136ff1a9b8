"""The benchmark's thread-pool side: a child process in which io_uring is refused.

The main process starts it through ``velorunda._noiouring`` and sends it one workload
at a time as a JSON line on standard input; it answers each with one JSON line on
standard output.  Its first line tells which backend velorunda got, and its
configuration (the main process's ``--config`` changes come as the one argument).
"""

from __future__ import annotations

import asyncio
import json
import sys
import traceback
from typing import Any


def main() -> None:
    out = sys.stdout
    sys.stdout = sys.stderr  # nothing but protocol lines on the real stdout
    import velorunda

    from . import _workloads

    if len(sys.argv) > 1:  # the configuration changes the main process was given
        velorunda.configure(json.loads(sys.argv[1]))

    backend = velorunda.get_backend_info()["backend"]
    hello = {"ready": True, "backend": backend, "config": velorunda.get_config()}
    out.write(json.dumps(hello) + "\n")
    out.flush()
    loop = asyncio.new_event_loop()
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            request = json.loads(line)
            reply: dict[str, Any]
            try:
                reply = {"result": _workloads.run(request["impl"], request["spec"], loop)}
            except Exception as exc:  # reported to the main process, which shows it
                reply = {
                    "error": f"{type(exc).__name__}: {exc}",
                    "traceback": traceback.format_exc(),
                }
            out.write(json.dumps(reply) + "\n")
            out.flush()
    finally:
        loop.close()


if __name__ == "__main__":
    main()
