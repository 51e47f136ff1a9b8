"""Command line, orchestration and report of ``python -m velorunda.bench``."""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO

from . import _ops_workloads, _workloads
from ._workloads import MiB, Result, Spec


@dataclass(frozen=True)
class Scale:
    name: str
    rand_file: int  # bytes of the file read at random offsets
    rand_ops: int  # 4 KiB reads per timed run
    seq_file: int  # bytes read sequentially
    write_total: int  # bytes written
    small_count: int  # small files
    reps: int
    cold_ops: int  # 4 KiB reads per timed run with the file evicted from the page cache
    steady_ops: int  # 4 KiB reads of the steady-state run (memory measured around them)
    idle_ticks: int  # ticks of the idle-loop reference of the lag workload


SCALES = {
    "full": Scale("full", 256 * MiB, 20000, 1024 * MiB, 512 * MiB, 5000, 5, 4000, 1_000_000, 500),
    "quick": Scale("quick", 256 * MiB, 4000, 256 * MiB, 128 * MiB, 1000, 3, 2000, 200_000, 300),
    # For the test suite: the whole command in seconds.
    "tiny": Scale("tiny", 4 * MiB, 200, 8 * MiB, 4 * MiB, 40, 2, 100, 2000, 20),
}

SMALL_FILE_SIZE = 4096
SMALL_CONCURRENCY = 32
TICK = 0.001


@dataclass
class Contender:
    key: str
    label: str
    impl: str  # "velorunda", "to_thread", "aiofiles", "aiofile" or "sync"
    where: str = "main"  # "main" or "child" (the process where io_uring is refused)
    loop: str = "asyncio"  # "asyncio", "uvloop", or "" for the synchronous ceiling
    available: bool = True
    note: str | None = None
    backend: str | None = None
    column: str = ""  # header of its column in the table


@dataclass
class Workload:
    name: str
    kind: str
    description: str
    spec: Spec
    runs: dict[str, list[Result]] = field(default_factory=dict)
    errors: dict[str, str] = field(default_factory=dict)
    impls: tuple[str, ...] | None = None  # the contenders measured, by impl; None: all
    row: str = ""  # short label of the workload's row in the table


# -- setting up ------------------------------------------------------------------


def _help_epilog(workloads: list[Workload]) -> str:
    """The workloads' names (what --only takes) and how to read the table."""
    width = max(len(w.name) for w in workloads) + 2
    lines = ["workloads (the names --only takes; the table shows the row on the right):"]
    lines += [f"  {w.name:<{width}}{w.row}" for w in workloads]
    lines += [
        "",
        "The table gives each contender's speed divided by that of the synchronous",
        "calls (os.pread, os.pwrite, os.stat) made one after the other in the same run:",
        "0.5 is half as fast, 2.0 twice as fast; higher is better. The loop-lag row is",
        "the other way round: the p99 lag of a 1 ms ticker during a read, as a multiple",
        "of the idle loop's; lower is better.",
    ]
    return "\n".join(lines)


def _selected(workloads: list[Workload], only: Sequence[str]) -> list[Workload]:
    """The workloads --only names: each value is a whole name, or else a prefix."""
    names = {w.name for w in workloads}
    return [
        w
        for w in workloads
        if any(w.name == o if o in names else w.name.startswith(o) for o in only)
    ]


def _config_changes(items: Sequence[str]) -> dict[str, Any]:
    """The configuration asked for with --config, checked by applying it here."""
    import velorunda

    current = velorunda.get_config()
    changes: dict[str, Any] = {}
    for item in items:
        key, sep, text = item.partition("=")
        if not sep or key not in current:
            raise ValueError(
                f"--config {item}: expected KEY=VALUE with KEY one of " + ", ".join(current)
            )
        value: Any
        if isinstance(current[key], bool):
            if text.lower() not in ("true", "false", "1", "0"):
                raise ValueError(f"--config {item}: {key} takes true or false")
            value = text.lower() in ("true", "1")
        else:
            try:
                value = int(text)
            except ValueError:
                raise ValueError(f"--config {item}: {key} takes an integer") from None
        changes[key] = value
    try:
        velorunda.configure(changes)
    except (ValueError, RuntimeError) as exc:
        raise ValueError(f"--config: {exc} (velorunda refused {changes})") from None
    return changes


def _parse(argv: Sequence[str] | None) -> argparse.Namespace:
    workloads = _workloads_for(SCALES["full"], "")  # the names only: nothing is created
    p = argparse.ArgumentParser(
        prog="python -m velorunda.bench",
        description="Measure velorunda (io_uring and thread pool), asyncio.to_thread, "
        "aiofiles,\naiofile and the synchronous system calls on the same files, in one run.",
        epilog=_help_epilog(workloads),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    size = p.add_mutually_exclusive_group()
    size.add_argument(
        "--quick", action="store_true", help="smaller files and 3 repetitions (a few minutes)"
    )
    size.add_argument("--tiny", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--json", metavar="FILE", help="write the results as JSON")
    p.add_argument("--plot", metavar="FILE.png", help="draw the results (needs matplotlib)")
    p.add_argument(
        "--only",
        metavar="WORKLOAD",
        action="append",
        default=[],
        help="run only this workload, or those whose name starts with this when none has "
        "it as its whole name (repeatable; names below)",
    )
    p.add_argument("--reps", type=int, help="repetitions per contender and workload")
    p.add_argument("--dir", help="where to create the files (default: the temp directory)")
    p.add_argument("--keep", action="store_true", help="keep the files afterwards")
    p.add_argument("--no-progress", action="store_true", help="no progress line")
    p.add_argument(
        "--config",
        metavar="KEY=VALUE",
        action="append",
        default=[],
        help="run velorunda with this configuration key changed, in every process "
        "(repeatable; e.g. io_uring_sqpoll=true; the keys are velorunda.get_config()'s)",
    )
    p.add_argument(
        "--details",
        action="store_true",
        help="also print every figure, its range and the CPU time per operation",
    )
    args = p.parse_args(argv)
    if args.reps is not None and args.reps < 1:
        p.error("--reps must be at least 1")
    if args.only and not _selected(workloads, args.only):
        p.error(
            f"no workload matches {' or '.join(args.only)}; the workloads are "
            + ", ".join(w.name for w in workloads)
        )
    try:
        args.config = _config_changes(args.config)
    except ValueError as exc:
        p.error(str(exc))
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            p.error("--plot needs matplotlib: pip install 'velorunda[plot]'")
    # Where the run leaves its files is checked before it starts, not after minutes of it.
    if args.dir is not None and not os.path.isdir(args.dir):
        what = "not a directory" if os.path.exists(args.dir) else "no such directory"
        p.error(f"--dir {args.dir}: {what}")
    for option, path in (("--json", args.json), ("--plot", args.plot)):
        if path is None:
            continue
        parent = os.path.dirname(path) or "."
        if os.path.isdir(path):
            p.error(f"{option} {path}: is a directory")
        if not os.path.isdir(parent):
            what = "not a directory" if os.path.exists(parent) else "no such directory"
            p.error(f"{option} {path}: {what}: {parent}")
        if not os.access(parent, os.W_OK):
            p.error(f"{option} {path}: cannot write in {parent}")
    return args


def _fill_file(path: str, size: int) -> None:
    _workloads.write_file(path, size, os.urandom(4 * MiB))


def _workloads_for(scale: Scale, data: str) -> list[Workload]:
    rand = os.path.join(data, "rand.bin")
    seq = rand if scale.seq_file == scale.rand_file else os.path.join(data, "seq.bin")

    def chunk_text(label: str) -> str:
        return label.upper().replace("M", " MiB").replace("K", " KiB")

    def mib(n: int) -> str:
        return f"{n // MiB} MiB" if n < 1024 * MiB else f"{n // (1024 * MiB)} GiB"

    out = []
    for c in (1, 16, 64):
        out.append(
            Workload(
                f"rand4k-c{c}",
                "rand",
                f"4 KiB reads at random offsets in a {mib(scale.rand_file)} file, "
                f"{c} coroutine{'s' if c > 1 else ''}",
                {
                    "path": rand,
                    "file_size": scale.rand_file,
                    "block": 4096,
                    "ops": scale.rand_ops,
                    "concurrency": c,
                    "seed": 12345,
                },
                row=f"4 KiB random reads, {c} coroutine{'s' if c > 1 else ''}",
            )
        )
    out.append(
        Workload(
            "rand4k-cold-c64",
            "rand",
            f"4 KiB reads at random offsets in a {mib(scale.rand_file)} file evicted from the "
            "page cache, 64 coroutines",
            {
                "path": rand,
                "file_size": scale.rand_file,
                "block": 4096,
                "ops": scale.cold_ops,
                "concurrency": 64,
                "seed": 54321,
                "cold": True,
            },
            row="4 KiB random reads, cold cache, 64 cor.",
        )
    )
    out.append(
        Workload(
            "steady-c64",
            "steady",
            f"{scale.steady_ops:,} 4 KiB random reads by 64 coroutines after a warm-up; "
            "memory growth over them",
            {
                "path": rand,
                "file_size": scale.rand_file,
                "block": 4096,
                "ops": scale.steady_ops,
                "warmup": max(1000, scale.steady_ops // 10),
                "concurrency": 64,
                "seed": 777,
            },
            impls=("sync", "velorunda"),
            row=f"{scale.steady_ops:,} random reads, 64 cor.",
        )
    )
    for chunk, label in ((MiB, "1m"), (64 * 1024, "64k")):
        out.append(
            Workload(
                f"seq-{label}",
                "seq",
                f"{mib(scale.seq_file)} read sequentially in {chunk_text(label)} chunks",
                {"path": seq, "size": scale.seq_file, "chunk": chunk},
                row=f"sequential read, {'1 MiB' if chunk == MiB else '64 KiB'} chunks",
            )
        )
    out.append(
        Workload(
            "write-1m",
            "write",
            f"{mib(scale.write_total)} written in 1 MiB chunks, then flushed to disk",
            {"path": os.path.join(data, "write.bin"), "total": scale.write_total, "chunk": MiB},
            row=f"{mib(scale.write_total)} written + flushed",
        )
    )
    out.append(
        Workload(
            "small-files",
            "small",
            f"{scale.small_count} files of 4 KiB opened, read and closed by "
            f"{SMALL_CONCURRENCY} coroutines",
            {
                "dir": os.path.join(data, "small"),
                "count": scale.small_count,
                "file_size": SMALL_FILE_SIZE,
                "concurrency": SMALL_CONCURRENCY,
            },
            row=f"{scale.small_count:,} small files, {SMALL_CONCURRENCY} coroutines",
        )
    )
    out.append(
        Workload(
            "small-files-native",
            "small",
            f"the same {scale.small_count} files through the native module "
            "(_velorunda.open_async and AsyncFile.read)",
            {
                "dir": os.path.join(data, "small"),
                "count": scale.small_count,
                "file_size": SMALL_FILE_SIZE,
                "concurrency": SMALL_CONCURRENCY,
                "native": True,
            },
            impls=("sync", "velorunda"),
            row=f"{scale.small_count:,} small files, native AsyncFile",
        )
    )
    out.append(
        Workload(
            "loop-lag",
            "lag",
            f"event-loop lag of a 1 ms ticker during the {mib(scale.seq_file)} "
            "sequential read in 1 MiB chunks (lower is better)",
            {
                "path": seq,
                "size": scale.seq_file,
                "chunk": MiB,
                "tick": TICK,
                "idle_ticks": scale.idle_ticks,
            },
            row="loop lag p99 during a read, vs idle",
        )
    )
    for name, kind, description, spec, impls, row in _ops_workloads.workloads(
        scale.small_count, rand, scale.rand_file, scale.rand_ops, data
    ):
        out.append(Workload(name, kind, description, spec, impls=impls, row=row))
    for w in out:
        w.spec["name"] = w.name
        w.spec["kind"] = w.kind
    return out


def _create_files(workloads: list[Workload], progress: Progress) -> None:
    made = set()
    for w in workloads:
        s = w.spec
        if w.kind in ("rand", "steady", "seq", "lag"):
            size = s["file_size"] if w.kind in ("rand", "steady") else s["size"]
            if s["path"] not in made:
                progress.show(f"creating {s['path']} ({size // MiB} MiB)")
                _fill_file(s["path"], size)
                made.add(s["path"])
        elif w.kind == "small" and s["dir"] not in made:
            progress.show(f"creating {s['count']} small files")
            os.makedirs(s["dir"], exist_ok=True)
            payload = os.urandom(s["file_size"])
            for path in _workloads.small_paths(s):
                with open(path, "wb") as f:
                    f.write(payload)
            made.add(s["dir"])


class Progress:
    """One status line on standard error, rewritten in place on a terminal."""

    def __init__(self, enabled: bool, stream: TextIO = sys.stderr) -> None:
        self.enabled = enabled
        self.stream = stream
        self.tty = stream.isatty()
        self.width = 0

    def show(self, text: str) -> None:
        if not self.enabled:
            return
        if self.tty:
            # A line longer than the terminal would wrap, and "\r" would then rewrite
            # only its last part: the line is cut to the width instead.
            limit = _table_width(self.stream)
            if limit is not None:
                text = text[: max(1, limit - 1)]
            pad = max(0, self.width - len(text))
            self.stream.write("\r" + text + " " * pad)
            self.width = len(text)
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def done(self) -> None:
        if self.enabled and self.tty and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


class Child:
    """The process where io_uring is refused, running the thread-pool contender."""

    def __init__(self, config: dict[str, Any]) -> None:
        from .. import _noiouring

        cmd = [sys.executable, _noiouring.__file__, sys.executable, "-m", "velorunda.bench._child"]
        cmd.append(json.dumps(config))
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        hello = self._reply()
        self.backend = hello.get("backend")
        self.config = hello.get("config")

    def _reply(self) -> dict[str, Any]:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the thread-pool child exited (status {self.proc.wait()})")
        return json.loads(line)  # type: ignore[no-any-return]

    def run(self, impl: str, spec: Spec) -> Result:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps({"impl": impl, "spec": spec}) + "\n")
        self.proc.stdin.flush()
        reply = self._reply()
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply["result"]  # type: ignore[no-any-return]

    def close(self) -> None:
        if self.proc.stdin is not None:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _installed(module: str) -> bool:
    import importlib.util

    return importlib.util.find_spec(module) is not None


def _contenders(main_backend: str) -> list[Contender]:
    out = [
        Contender(
            "sync", "synchronous os calls (baseline)", "sync", loop="", column="sync baseline"
        ),
        Contender("velorunda-io_uring", "velorunda, io_uring", "velorunda", column="io_uring"),
        Contender(
            "velorunda-io_uring-uvloop",
            "velorunda, io_uring, uvloop",
            "velorunda",
            loop="uvloop",
            column="io_uring+uvloop",
        ),
        Contender(
            "velorunda-thread_pool",
            "velorunda, thread pool",
            "velorunda",
            "child",
            column="thread pool",
        ),
        Contender(
            "to_thread", "asyncio.to_thread(os.pread/os.write)", "to_thread", column="to_thread"
        ),
        Contender("aiofiles", "aiofiles", "aiofiles", column="aiofiles"),
        Contender("aiofile", "aiofile (caio)", "aiofile", column="aiofile"),
        Contender(
            "aiofile-uvloop",
            "aiofile (caio), uvloop",
            "aiofile",
            loop="uvloop",
            column="aiofile+uvloop",
        ),
    ]
    out.append(Contender("anyio", "anyio (anyio.Path)", "anyio", column="anyio"))
    for c in out:
        if c.impl == "velorunda" and c.where == "main":
            c.backend = main_backend
            if main_backend != "io_uring":
                c.available = False
                c.note = (
                    "io_uring is refused in this process; velorunda's thread pool "
                    "is measured in the child column"
                )
        for module in (c.impl, c.loop):
            if module in ("aiofiles", "aiofile", "uvloop", "anyio") and not _installed(module):
                c.available = False
                c.note = c.note or (f"{module} is not installed (pip install 'velorunda[bench]')")
    return out


def _environment(
    scale: Scale, reps: int, data: str, main_backend: str, config: dict[str, Any]
) -> dict[str, Any]:
    import importlib.metadata as md

    def version(name: str) -> str | None:
        try:
            return md.version(name)
        except md.PackageNotFoundError:
            return None

    return {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "kernel": platform.release(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "velorunda": version("velorunda"),
        "aiofiles": version("aiofiles"),
        "aiofile": version("aiofile"),
        "caio": version("caio"),
        "uvloop": version("uvloop"),
        "backend_in_main_process": main_backend,
        "velorunda_config_changes": config,
        "scale": scale.name,
        "repetitions": reps,
        "data_dir": data,
        "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
    }


# -- measuring and reporting -----------------------------------------------------


def _summary(w: Workload, key: str, baseline: float | None) -> dict[str, Any] | None:
    runs = w.runs.get(key)
    if not runs:
        return None
    values = [r["value"] for r in runs]
    med = _workloads.median(values)
    ops = [r["ops"] for r in runs]
    cpu_per_op = _workloads.median([r["cpu_seconds"] / o * 1e6 for r, o in zip(runs, ops) if o])
    out: dict[str, Any] = {
        "median": med,
        "min": min(values),
        "max": max(values),
        "unit": runs[0]["unit"],
        "cpu_us_per_op": cpu_per_op,
        "ratio": (med / baseline) if (baseline and w.kind != "lag") else None,
        "runs": runs,
    }
    if out["ratio"] is not None:
        assert baseline is not None
        out["ratio_min"], out["ratio_max"] = min(values) / baseline, max(values) / baseline
    if w.kind == "lag":
        for k in ("p50_ms", "p99_ms", "max_ms", "idle_p99_ms", "vs_idle"):
            out[k] = _workloads.median([r[k] for r in runs])
        out["vs_idle_min"] = min(r["vs_idle"] for r in runs)
        out["vs_idle_max"] = max(r["vs_idle"] for r in runs)
    if all("memory" in r for r in runs):
        out["memory"] = {
            k: _workloads.median([r["memory"][k] for r in runs]) for k in runs[0]["memory"]
        }
    return out


def _num(value: float, unit: str) -> str:
    return f"{value:,.0f}" if unit in ("ops/s", "files/s", "MiB/s") else f"{value:.3g}"


def _fmt(value: float, unit: str) -> str:
    return f"{_num(value, unit)} {unit}"


def _short(value: float, unit: str) -> str:
    """A figure in a few characters: 312k ops/s, 1,234 MiB/s."""
    if value >= 10_000:
        return f"{value / 1000:,.0f}k {unit}"
    return f"{value:,.0f} {unit}" if value >= 100 else f"{value:.3g} {unit}"


def _spread(median: float, low: float, high: float) -> str:
    return f"±{(high - low) / 2 / median * 100:.0f}%" if median > 0 else ""


def cell(workload: dict[str, Any], key: str) -> str:
    """What the table shows for one contender on one workload."""
    r = workload["results"].get(key)
    if r is None:
        return "-"
    if "error" in r:
        return "error"
    if workload["kind"] == "lag":
        return f"{r['vs_idle']:.1f}x {_spread(r['vs_idle'], r['vs_idle_min'], r['vs_idle_max'])}"
    if key == "sync":
        return _short(r["median"], r["unit"])
    ratio = f"{r['ratio']:.2f}" if r["ratio"] >= 0.1 else f"{r['ratio']:.3f}"
    return f"{ratio} {_spread(r['ratio'], r['ratio_min'], r['ratio_max'])}"


LEGEND = (
    "Ratio = the contender's median / the median of the synchronous baseline in the same run "
    "(plain os.pread/os.pwrite calls, one at a time: a baseline, not a ceiling; concurrent "
    "I/O can beat it, as on a cold cache). Higher is better on every row but the lag row, "
    "where the figure is the p99 lag of a 1 ms ticker / the idle loop's p99, and lower is "
    "better. ±N% is the spread: half the range from the lowest to the highest repetition, "
    "relative to the median. io_uring, io_uring+uvloop and thread pool are velorunda on "
    "that backend and loop (the thread pool in a child process where io_uring is refused); "
    "- = not measured."
)


def _collect(
    workloads: list[Workload], contenders: list[Contender], env: dict[str, Any]
) -> dict[str, Any]:
    doc: dict[str, Any] = {
        "environment": env,
        "contenders": [
            {
                "key": c.key,
                "label": c.label,
                "column": c.column,
                "available": c.available,
                "note": c.note,
                "backend": c.backend,
                "loop": c.loop or None,
            }
            for c in contenders
        ],
        "workloads": [],
    }
    for w in workloads:
        baseline_runs = w.runs.get("sync")
        baseline = _workloads.median([r["value"] for r in baseline_runs]) if baseline_runs else None
        entry: dict[str, Any] = {
            "name": w.name,
            "kind": w.kind,
            "row": w.row,
            "description": w.description,
            "results": {},
        }
        for c in contenders:
            if not c.available or (w.impls is not None and c.impl not in w.impls):
                continue
            if c.key in w.errors:
                entry["results"][c.key] = {"error": w.errors[c.key]}
                continue
            s = _summary(w, c.key, baseline)
            if s is not None:
                entry["results"][c.key] = s
        doc["workloads"].append(entry)
    return doc


def _wrap(text: str, width: int = 100, indent: str = "") -> list[str]:
    import textwrap

    # Words are never cut: a path or a kernel's name stays whole, even past the width.
    return textwrap.wrap(
        text, width, subsequent_indent=indent, break_long_words=False, break_on_hyphens=False
    )


def _table_width(out: TextIO) -> int | None:
    """The width the table must fit in: $COLUMNS when set, else the terminal's.
    None when the output is no terminal (a file, a pipe): one table, however wide."""
    columns = os.environ.get("COLUMNS", "")
    if columns.isdigit() and int(columns) > 0:
        return int(columns)
    try:
        return os.get_terminal_size(out.fileno()).columns
    except (AttributeError, OSError, ValueError):
        return None


def _column_parts(lead: int, widths: list[int], limit: int | None) -> list[list[int]]:
    """The contenders' columns (by index, in order) split into tables that each fit
    within ``limit`` beside the ``lead`` of the row labels; at least one column each."""
    if limit is None:
        return [list(range(len(widths)))]
    parts: list[list[int]] = [[]]
    used = lead
    for i, width in enumerate(widths):
        if parts[-1] and used + width > limit:
            parts.append([])
            used = lead
        parts[-1].append(i)
        used += width
    return parts


def _print_table(doc: dict[str, Any], out: TextIO) -> None:
    env = doc["environment"]
    shown = [c for c in doc["contenders"] if c["available"]]
    limit = _table_width(out)
    # The sentences around the table fit the terminal too; the legend is never wider
    # than 100, and into a file or a pipe the other lines come whole.
    prose = 100 if limit is None else min(limit, 100)

    def say(text: str) -> None:
        print(text if limit is None else "\n".join(_wrap(text, limit, "  ")), file=out)

    say(
        f"velorunda benchmark ({env['scale']}): Python {env['python']}, Linux "
        f"{env['kernel']}, {env['cpus']} CPUs, median of {env['repetitions']} "
        f"repetitions"
    )
    changes = env.get("velorunda_config_changes")
    if changes:
        say("velorunda configured with " + ", ".join(f"{k}={v}" for k, v in changes.items()))
    for line in _wrap(LEGEND, prose):
        print(line, file=out)
    print(file=out)
    rows = [
        (w["row"], "lower" if w["kind"] == "lag" else "higher", [cell(w, c["key"]) for c in shown])
        for w in doc["workloads"]
    ]
    row_w = max([len("workload")] + [len(r[0]) for r in rows]) + 2
    widths = [
        max([len(c["column"])] + [len(r[2][i]) for r in rows]) + 2 for i, c in enumerate(shown)
    ]
    for n, part in enumerate(_column_parts(row_w + 8, widths, limit)):
        if n:
            print(file=out)
        print(
            f"{'workload':<{row_w}}{'better':<8}"
            + "".join(f"{shown[i]['column']:>{widths[i]}}" for i in part),
            file=out,
        )
        for label, better, cells in rows:
            print(
                f"{label:<{row_w}}{better:<8}" + "".join(f"{cells[i]:>{widths[i]}}" for i in part),
                file=out,
            )
    print(file=out)
    for w in doc["workloads"]:
        for key, r in w["results"].items():
            if "memory" in r and key != "sync":
                m = r["memory"]
                label = next(c["label"] for c in shown if c["key"] == key)
                say(
                    f"{w['row']}, {label}: memory over the {r['runs'][0]['ops']:,} reads: "
                    f"resident {m['rss_bytes'] / 1024:+,.0f} KiB, C heap "
                    f"{m['heap_bytes'] / 1024:+,.0f} KiB, Python blocks "
                    f"{m['python_blocks']:+,.0f}"
                )
            if "error" in r:
                label = next(c["label"] for c in shown if c["key"] == key)
                say(f"{w['row']}, {label}: error: {r['error']}")
    for c in doc["contenders"]:
        if not c["available"]:
            say(f"not measured: {c['label']}: {c['note']}")


def _print_details(doc: dict[str, Any], out: TextIO) -> None:
    """Every figure with its range and the CPU time per operation, one block per workload."""
    shown = [c for c in doc["contenders"] if c["available"]]
    w_label = max(len(c["label"]) for c in shown) + 2
    print(
        "\nDetails: figure = median; range = lowest-highest repetition; "
        "CPU = process CPU time (all threads) per operation",
        file=out,
    )
    for w in doc["workloads"]:
        print(f"\n{w['name']}: {w['description']}", file=out)
        if w["kind"] == "lag":
            print(
                f"  {'contender':<{w_label}}{'p50':>10}{'p99':>10}{'max':>10}"
                f"{'idle p99':>10}{'p99/idle':>10}{'samples':>9}",
                file=out,
            )
        else:
            print(
                f"  {'contender':<{w_label}}{'figure':>18}{'range':>24}{'ratio':>8}{'CPU/op':>11}",
                file=out,
            )
        for c in shown:
            s = w["results"].get(c["key"])
            if s is None or "error" in s:
                continue
            if w["kind"] == "lag":
                samples = int(_workloads.median([r["samples"] for r in s["runs"]]))
                print(
                    f"  {c['label']:<{w_label}}{s['p50_ms']:>8.2f}ms{s['p99_ms']:>8.2f}ms"
                    f"{s['max_ms']:>8.1f}ms{s['idle_p99_ms']:>8.2f}ms"
                    f"{s['vs_idle']:>9.1f}x{samples:>9}",
                    file=out,
                )
            else:
                spread = f"{_num(s['min'], s['unit'])}-{_num(s['max'], s['unit'])}"
                ratio = f"{s['ratio']:.2f}" if s["ratio"] is not None else "-"
                print(
                    f"  {c['label']:<{w_label}}{_fmt(s['median'], s['unit']):>18}"
                    f"{spread:>24}{ratio:>8}{s['cpu_us_per_op']:>8.1f} us",
                    file=out,
                )


def _panels(doc: dict[str, Any]) -> list[tuple[str, list[dict[str, Any]]]]:
    """The plot's panels: (title, workloads), one per kind of figure."""
    hot = [w for w in doc["workloads"] if w["kind"] != "lag" and not w["name"].endswith("cold-c64")]
    cold = [w for w in doc["workloads"] if w["name"].endswith("cold-c64")]
    lag = [w for w in doc["workloads"] if w["kind"] == "lag"]
    panels = [
        ("Hot page cache: throughput", hot),
        ("Cold cache: throughput", cold),
        ("Event-loop lag", lag),
    ]
    return [(title, ws) for title, ws in panels if ws]


def _plot(doc: dict[str, Any], path: str) -> None:
    import textwrap

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, LogFormatter

    contenders = [c for c in doc["contenders"] if c["available"]]
    colours = {c["key"]: plt.get_cmap("tab10")(i) for i, c in enumerate(contenders)}
    panels = _panels(doc)
    fig, axes = plt.subplots(
        1,
        len(panels),
        figsize=(17, 6.8),
        squeeze=False,
        gridspec_kw={"width_ratios": [max(1.6, len(ws) + 0.6) for _, ws in panels]},
    )
    handles: dict[str, Any] = {}
    for ax, (title, ws) in zip(axes[0], panels):
        lag = ws[0]["kind"] == "lag"
        # The baseline is the 1.0 line of the throughput panels; on the lag panel it
        # is a bar like the others (it blocks the loop).
        keys = [
            c["key"]
            for c in contenders
            if (lag or c["key"] != "sync") and any(c["key"] in w["results"] for w in ws)
        ]
        width = 0.84 / max(1, len(keys))
        for i, key in enumerate(keys):
            xs, ys, lo, hi = [], [], [], []
            for j, w in enumerate(ws):
                r = w["results"].get(key)
                if not r or "error" in r:
                    continue
                if lag:
                    y, low, high = r["vs_idle"], r["vs_idle_min"], r["vs_idle_max"]
                else:
                    y, low, high = r["ratio"], r["ratio_min"], r["ratio_max"]
                xs.append(j + (i - (len(keys) - 1) / 2) * width)
                ys.append(y)
                lo.append(max(0.0, y - low))
                hi.append(max(0.0, high - y))
            handles[key] = ax.bar(
                xs,
                ys,
                width,
                color=colours[key],
                yerr=[lo, hi],
                capsize=2,
                error_kw={"linewidth": 0.8},
            )
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        # Where a panel spans less than a decade, its minor ticks are labelled too.
        ax.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False, minor_thresholds=(1, 0.5)))
        ax.axhline(1.0, color="black", linewidth=1.0, linestyle="--")
        ax.set_xticks(range(len(ws)))
        ax.set_xticklabels(["\n".join(textwrap.wrap(w["row"], 16)) for w in ws], fontsize=8)
        ax.set_title(title, fontsize=11)
        if lag:
            ax.set_ylabel("p99 lag / idle loop's p99 (1.0 = idle; lower is better)", fontsize=9)
        else:
            ax.set_ylabel("ratio to the synchronous baseline (1.0; higher is better)", fontsize=9)
        ax.grid(axis="y", which="major", linewidth=0.4, alpha=0.6)
    order = [c["key"] for c in contenders if c["key"] in handles]
    fig.legend(
        [handles[k] for k in order],
        [next(c["label"] for c in contenders if c["key"] == k) for k in order],
        loc="lower center",
        ncol=4,
        fontsize=9,
        frameon=False,
    )
    env = doc["environment"]
    fig.suptitle(
        f"velorunda benchmark ({env['scale']}), Python {env['python']}, Linux "
        f"{env['kernel']}, {env['cpus']} CPUs: median of {env['repetitions']}, "
        "error bars from the lowest to the highest repetition",
        fontsize=11,
    )
    fig.tight_layout(rect=(0, 0.08, 1, 0.96))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    args = _parse(argv)
    scale = SCALES["tiny" if args.tiny else "quick" if args.quick else "full"]
    reps = args.reps or scale.reps
    progress = Progress(not args.no_progress)

    import velorunda

    main_backend = velorunda.get_backend_info()["backend"]
    data = tempfile.mkdtemp(prefix="velorunda-bench-", dir=args.dir)
    workloads = _workloads_for(scale, data)
    if args.only:
        workloads = _selected(workloads, args.only)
    contenders = _contenders(main_backend)
    child: Child | None = None
    loops: dict[str, asyncio.AbstractEventLoop] = {}
    failed = False
    try:
        _create_files(workloads, progress)
        child_c = next(c for c in contenders if c.where == "child")
        try:
            child = Child(args.config)
            child_c.backend = child.backend
            if child.backend != "thread_pool":
                child_c.available = False
                child_c.note = f"the child got the {child.backend} backend, not the thread pool"
            elif child.config != velorunda.get_config():
                child_c.available = False
                child_c.note = f"the child runs with another configuration: {child.config}"
        except Exception as exc:
            child_c.available = False
            child_c.note = f"the child process where io_uring is refused failed: {exc}"
        loops["asyncio"] = asyncio.new_event_loop()
        if any(c.available and c.loop == "uvloop" for c in contenders):
            import uvloop

            loops["uvloop"] = uvloop.new_event_loop()
        active = [c for c in contenders if c.available]

        def measured(w: Workload) -> list[Contender]:
            # anyio is measured only where a workload names it.
            return [
                c
                for c in active
                if (w.impls is None and c.impl != "anyio")
                or (w.impls is not None and c.impl in w.impls)
            ]

        total = reps * sum(len(measured(w)) for w in workloads)
        step = 0
        started = time.perf_counter()
        for w in workloads:
            these = measured(w)
            for rep in range(reps):
                # Alternate the order so that no contender always runs first.
                order = these[rep % len(these) :] + these[: rep % len(these)]
                for c in order:
                    if c.key in w.errors:
                        continue
                    step += 1
                    progress.show(
                        f"[{step}/{total}] {w.name}: {c.label} "
                        f"(repetition {rep + 1}/{reps}, "
                        f"{time.perf_counter() - started:.0f} s)"
                    )
                    try:
                        if c.where == "child":
                            assert child is not None
                            result = child.run(c.impl, w.spec)
                        else:
                            result = _workloads.run(c.impl, w.spec, loops[c.loop or "asyncio"])
                    except Exception as exc:
                        w.errors[c.key] = f"{type(exc).__name__}: {exc}"
                        failed = True
                        continue
                    w.runs.setdefault(c.key, []).append(result)
        progress.done()
        env = _environment(scale, reps, data, main_backend, args.config)
        doc = _collect(workloads, contenders, env)
        _print_table(doc, sys.stdout)
        if args.details:
            _print_details(doc, sys.stdout)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(doc, f, indent=1)
            print(f"\nresults written to {args.json}")
        if args.plot:
            _plot(doc, args.plot)
            print(f"plot written to {args.plot}")
    finally:
        progress.done()
        if child is not None:
            child.close()
        for loop in loops.values():
            loop.close()
        if args.keep:
            print(f"files kept in {data}")
        else:
            shutil.rmtree(data, ignore_errors=True)
    return 1 if failed else 0
