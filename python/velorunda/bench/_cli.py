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
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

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
    "full": Scale("full", 256 * MiB, 20000, 1024 * MiB, 512 * MiB, 5000, 5,
                  4000, 1_000_000, 500),
    "quick": Scale("quick", 256 * MiB, 4000, 256 * MiB, 128 * MiB, 1000, 3,
                   2000, 200_000, 300),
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
    impl: str  # "velorunda", "to_thread", "aiofiles" or "sync"
    where: str = "main"  # "main" or "child" (the process where io_uring is refused)
    loop: str = "asyncio"  # "asyncio", "uvloop", or "" for the synchronous ceiling
    available: bool = True
    note: Optional[str] = None
    backend: Optional[str] = None


@dataclass
class Workload:
    name: str
    kind: str
    description: str
    spec: Spec
    runs: Dict[str, List[Result]] = field(default_factory=dict)
    errors: Dict[str, str] = field(default_factory=dict)
    impls: Optional[Tuple[str, ...]] = None  # the contenders measured, by impl; None: all


# -- setting up ------------------------------------------------------------------


def _parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python -m velorunda.bench",
        description="Measure velorunda (io_uring and thread pool), asyncio.to_thread, "
        "aiofiles and the synchronous system calls on the same files, in one run.",
    )
    size = p.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true",
                      help="smaller files and 3 repetitions (a few minutes)")
    size.add_argument("--tiny", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--json", metavar="FILE", help="write the results as JSON")
    p.add_argument("--plot", metavar="FILE.png", help="draw the results (needs matplotlib)")
    p.add_argument("--only", metavar="WORKLOAD", action="append", default=[],
                   help="run only workloads whose name starts with this (repeatable)")
    p.add_argument("--reps", type=int, help="repetitions per contender and workload")
    p.add_argument("--dir", help="where to create the files (default: the temp directory)")
    p.add_argument("--keep", action="store_true", help="keep the files afterwards")
    p.add_argument("--no-progress", action="store_true", help="no progress line")
    args = p.parse_args(argv)
    if args.reps is not None and args.reps < 1:
        p.error("--reps must be at least 1")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            p.error("--plot needs matplotlib: pip install 'velorunda[plot]'")
    return args


def _fill_file(path: str, size: int) -> None:
    _workloads.write_file(path, size, os.urandom(4 * MiB))


def _workloads_for(scale: Scale, data: str) -> List[Workload]:
    rand = os.path.join(data, "rand.bin")
    seq = rand if scale.seq_file == scale.rand_file else os.path.join(data, "seq.bin")

    def mib(n: int) -> str:
        return f"{n // MiB} MiB" if n < 1024 * MiB else f"{n // (1024 * MiB)} GiB"

    out = []
    for c in (1, 16, 64):
        out.append(Workload(
            f"rand4k-c{c}", "rand",
            f"4 KiB reads at random offsets in a {mib(scale.rand_file)} file, "
            f"{c} coroutine{'s' if c > 1 else ''}",
            {"path": rand, "file_size": scale.rand_file, "block": 4096,
             "ops": scale.rand_ops, "concurrency": c, "seed": 12345}))
    out.append(Workload(
        "rand4k-cold-c64", "rand",
        f"4 KiB reads at random offsets in a {mib(scale.rand_file)} file evicted from the "
        "page cache, 64 coroutines",
        {"path": rand, "file_size": scale.rand_file, "block": 4096, "ops": scale.cold_ops,
         "concurrency": 64, "seed": 54321, "cold": True}))
    out.append(Workload(
        "steady-c64", "steady",
        f"{scale.steady_ops:,} 4 KiB random reads by 64 coroutines after a warm-up; "
        "memory growth over them",
        {"path": rand, "file_size": scale.rand_file, "block": 4096, "ops": scale.steady_ops,
         "warmup": max(1000, scale.steady_ops // 10), "concurrency": 64, "seed": 777},
        impls=("sync", "velorunda")))
    for chunk, label in ((MiB, "1m"), (64 * 1024, "64k")):
        out.append(Workload(
            f"seq-{label}", "seq",
            f"{mib(scale.seq_file)} read sequentially in {label.upper().replace('M', ' MiB').replace('K', ' KiB')} chunks",
            {"path": seq, "size": scale.seq_file, "chunk": chunk}))
    out.append(Workload(
        "write-1m", "write",
        f"{mib(scale.write_total)} written in 1 MiB chunks, then flushed to disk",
        {"path": os.path.join(data, "write.bin"), "total": scale.write_total, "chunk": MiB}))
    out.append(Workload(
        "small-files", "small",
        f"{scale.small_count} files of 4 KiB opened, read and closed by "
        f"{SMALL_CONCURRENCY} coroutines",
        {"dir": os.path.join(data, "small"), "count": scale.small_count,
         "file_size": SMALL_FILE_SIZE, "concurrency": SMALL_CONCURRENCY}))
    out.append(Workload(
        "loop-lag", "lag",
        f"event-loop lag of a 1 ms ticker during the {mib(scale.seq_file)} "
        "sequential read in 1 MiB chunks (lower is better)",
        {"path": seq, "size": scale.seq_file, "chunk": MiB, "tick": TICK,
         "idle_ticks": scale.idle_ticks}))
    for name, kind, description, spec, impls in _ops_workloads.workloads(
            scale.small_count, rand, scale.rand_file, scale.rand_ops, data):
        out.append(Workload(name, kind, description, spec, impls=impls))
    for w in out:
        w.spec["name"] = w.name
        w.spec["kind"] = w.kind
    return out


def _create_files(workloads: List[Workload], progress: "Progress") -> None:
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

    def __init__(self) -> None:
        from .. import _noiouring

        cmd = [sys.executable, _noiouring.__file__, sys.executable, "-m",
               "velorunda.bench._child"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        hello = self._reply()
        self.backend = hello.get("backend")

    def _reply(self) -> Dict[str, Any]:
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


def _contenders(main_backend: str) -> List[Contender]:
    out = [
        Contender("sync", "synchronous os calls (ceiling)", "sync", loop=""),
        Contender("velorunda-io_uring", "velorunda, io_uring", "velorunda"),
        Contender("velorunda-thread_pool", "velorunda, thread pool", "velorunda", "child"),
        Contender("to_thread", "asyncio.to_thread(os.pread/os.write)", "to_thread"),
        Contender("aiofiles", "aiofiles", "aiofiles"),
        Contender("velorunda-io_uring-uvloop", "velorunda, io_uring, uvloop", "velorunda",
                  loop="uvloop"),
    ]
    out.append(Contender("anyio", "anyio (anyio.Path)", "anyio"))
    for c in out:
        if c.impl == "velorunda" and c.where == "main":
            c.backend = main_backend
            if main_backend != "io_uring":
                c.available = False
                c.note = ("io_uring is refused in this process; velorunda's thread pool "
                          "is measured in the child column")
    try:
        import aiofiles  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
    except ImportError:
        out[4].available = False
        out[4].note = "aiofiles is not installed (pip install 'velorunda[bench]')"
    try:
        import anyio  # noqa: F401
    except ImportError:
        out[6].available = False
        out[6].note = "anyio is not installed (pip install 'velorunda[bench]')"
    try:
        import uvloop  # noqa: F401
    except ImportError:
        out[5].available = False
        out[5].note = out[5].note or "uvloop is not installed"
    return out


def _environment(scale: Scale, reps: int, data: str, main_backend: str) -> Dict[str, Any]:
    import importlib.metadata as md

    def version(name: str) -> Optional[str]:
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
        "uvloop": version("uvloop"),
        "backend_in_main_process": main_backend,
        "scale": scale.name,
        "repetitions": reps,
        "data_dir": data,
        "time": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
    }


# -- measuring and reporting -----------------------------------------------------


def _summary(w: Workload, key: str, ceiling: Optional[float]) -> Optional[Dict[str, Any]]:
    runs = w.runs.get(key)
    if not runs:
        return None
    values = [r["value"] for r in runs]
    med = _workloads.median(values)
    ops = [r["ops"] for r in runs]
    cpu_per_op = _workloads.median([r["cpu_seconds"] / o * 1e6 for r, o in zip(runs, ops) if o])
    out: Dict[str, Any] = {
        "median": med, "min": min(values), "max": max(values), "unit": runs[0]["unit"],
        "cpu_us_per_op": cpu_per_op,
        "ratio": (med / ceiling) if (ceiling and w.kind != "lag") else None,
        "runs": runs,
    }
    if w.kind == "lag":
        for k in ("p50_ms", "p99_ms", "max_ms", "idle_p99_ms", "vs_idle"):
            out[k] = _workloads.median([r[k] for r in runs])
    if all("memory" in r for r in runs):
        out["memory"] = {k: _workloads.median([r["memory"][k] for r in runs])
                         for k in runs[0]["memory"]}
    return out


def _num(value: float, unit: str) -> str:
    return f"{value:,.0f}" if unit in ("ops/s", "files/s", "MiB/s") else f"{value:.3g}"


def _fmt(value: float, unit: str) -> str:
    return f"{_num(value, unit)} {unit}"


def _report(workloads: List[Workload], contenders: List[Contender], env: Dict[str, Any],
            out: TextIO) -> Dict[str, Any]:
    w_label = max(len(c.label) for c in contenders) + 2
    print(f"velorunda benchmark ({env['scale']}): Python {env['python']}, Linux "
          f"{env['kernel']}, {env['cpus']} CPUs", file=out)
    print(f"median of {env['repetitions']} repetitions; ratio = figure / synchronous "
          f"ceiling measured in the same run; CPU = process CPU time per operation", file=out)
    for c in contenders:
        if not c.available:
            print(f"  not measured: {c.label}: {c.note}", file=out)
    doc: Dict[str, Any] = {
        "environment": env,
        "contenders": [{"key": c.key, "label": c.label, "available": c.available,
                        "note": c.note, "backend": c.backend, "loop": c.loop or None}
                       for c in contenders],
        "workloads": [],
    }
    for w in workloads:
        print(f"\n{w.name}: {w.description}", file=out)
        ceiling_runs = w.runs.get("sync")
        ceiling = _workloads.median([r["value"] for r in ceiling_runs]) if ceiling_runs else None
        entry: Dict[str, Any] = {"name": w.name, "kind": w.kind, "description": w.description,
                                 "results": {}}
        if w.kind == "lag":
            print(f"  {'contender':<{w_label}}{'p50':>10}{'p99':>10}{'max':>10}"
                  f"{'idle p99':>10}{'p99/idle':>10}{'samples':>9}", file=out)
        else:
            print(f"  {'contender':<{w_label}}{'figure':>18}{'spread':>24}{'ratio':>8}"
                  f"{'CPU/op':>11}", file=out)
        for c in contenders:
            if not c.available or (w.impls is not None and c.impl not in w.impls):
                continue
            if c.key in w.errors:
                print(f"  {c.label:<{w_label}}error: {w.errors[c.key]}", file=out)
                entry["results"][c.key] = {"error": w.errors[c.key]}
                continue
            s = _summary(w, c.key, ceiling)
            if s is None:
                continue
            entry["results"][c.key] = s
            if w.kind == "lag":
                samples = int(_workloads.median([r["samples"] for r in s["runs"]]))
                print(f"  {c.label:<{w_label}}{s['p50_ms']:>8.2f}ms{s['p99_ms']:>8.2f}ms"
                      f"{s['max_ms']:>8.1f}ms{s['idle_p99_ms']:>8.2f}ms"
                      f"{s['vs_idle']:>9.1f}x{samples:>9}", file=out)
            else:
                spread = f"{_num(s['min'], s['unit'])}-{_num(s['max'], s['unit'])}"
                ratio = f"{s['ratio']:.2f}" if s["ratio"] is not None else "-"
                print(f"  {c.label:<{w_label}}{_fmt(s['median'], s['unit']):>18}"
                      f"{spread:>24}{ratio:>8}{s['cpu_us_per_op']:>8.1f} us", file=out)
                if "memory" in s and c.impl != "sync":
                    m = s["memory"]
                    print(f"  {'':<{w_label}}memory over the {w.spec['ops']:,} reads: "
                          f"resident {m['rss_bytes'] / 1024:+,.0f} KiB, C heap "
                          f"{m['heap_bytes'] / 1024:+,.0f} KiB, Python blocks "
                          f"{m['python_blocks']:+,.0f}", file=out)
        doc["workloads"].append(entry)
    return doc


def _plot(doc: Dict[str, Any], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = {c["key"]: c["label"] for c in doc["contenders"] if c["available"]}
    keys = [k for k in labels if k != "sync"]
    tput = [w for w in doc["workloads"] if w["kind"] != "lag"]
    lag = [w for w in doc["workloads"] if w["kind"] == "lag"]
    fig, axes = plt.subplots(1, 2 if lag else 1, figsize=(13 if lag else 9, 5),
                             gridspec_kw={"width_ratios": [3, 1]} if lag else None,
                             squeeze=False)
    ax = axes[0][0]
    width = 0.8 / max(1, len(keys))
    for i, key in enumerate(keys):
        xs, ys = [], []
        for j, w in enumerate(tput):
            r = w["results"].get(key)
            if r and r.get("ratio") is not None:
                xs.append(j + (i - (len(keys) - 1) / 2) * width)
                ys.append(r["ratio"])
        ax.bar(xs, ys, width, label=labels[key])
    ax.axhline(1.0, color="black", linewidth=0.8, linestyle="--")
    ax.set_xticks(range(len(tput)))
    ax.set_xticklabels([w["name"] for w in tput], rotation=20)
    ax.set_ylabel("fraction of the synchronous ceiling (higher is better)")
    ax.set_title("Throughput relative to synchronous system calls")
    ax.legend(fontsize=8)
    if lag:
        ax2 = axes[0][1]
        results = lag[0]["results"]
        shown = [k for k in labels if k in results and "p99_ms" in results[k]]
        ys = [results[k]["p99_ms"] for k in shown]
        ax2.barh(range(len(shown)), ys)
        ax2.set_yticks(range(len(shown)))
        ax2.set_yticklabels([labels[k] for k in shown], fontsize=8)
        if ys and min(ys) > 0 and max(ys) / min(ys) > 20:
            from matplotlib.ticker import ScalarFormatter

            ax2.set_xscale("log")
            ax2.xaxis.set_major_formatter(ScalarFormatter())
        ax2.set_xlabel("p99 lag of a 1 ms ticker, ms (lower is better)")
        ax2.set_title("Event-loop lag during the read")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parse(argv)
    scale = SCALES["tiny" if args.tiny else "quick" if args.quick else "full"]
    reps = args.reps or scale.reps
    progress = Progress(not args.no_progress)

    import velorunda

    main_backend = velorunda.get_backend_info()["backend"]
    data = tempfile.mkdtemp(prefix="velorunda-bench-", dir=args.dir)
    workloads = _workloads_for(scale, data)
    if args.only:
        workloads = [w for w in workloads if any(w.name.startswith(o) for o in args.only)]
        if not workloads:
            print(f"no workload matches {args.only}", file=sys.stderr)
            return 2
    contenders = _contenders(main_backend)
    child: Optional[Child] = None
    loops: Dict[str, asyncio.AbstractEventLoop] = {}
    failed = False
    try:
        _create_files(workloads, progress)
        child_c = next(c for c in contenders if c.where == "child")
        try:
            child = Child()
            child_c.backend = child.backend
            if child.backend != "thread_pool":
                child_c.available = False
                child_c.note = f"the child got the {child.backend} backend, not the thread pool"
        except Exception as exc:
            child_c.available = False
            child_c.note = f"the child process where io_uring is refused failed: {exc}"
        loops["asyncio"] = asyncio.new_event_loop()
        if any(c.available and c.loop == "uvloop" for c in contenders):
            import uvloop

            loops["uvloop"] = uvloop.new_event_loop()
        active = [c for c in contenders if c.available]

        def measured(w: Workload) -> List[Contender]:
            # anyio is measured only where a workload names it.
            return [c for c in active if (w.impls is None and c.impl != "anyio")
                    or (w.impls is not None and c.impl in w.impls)]

        total = reps * sum(len(measured(w)) for w in workloads)
        step = 0
        started = time.perf_counter()
        for w in workloads:
            these = measured(w)
            for rep in range(reps):
                # Alternate the order so that no contender always runs first.
                order = these[rep % len(these):] + these[: rep % len(these)]
                for c in order:
                    if c.key in w.errors:
                        continue
                    step += 1
                    progress.show(f"[{step}/{total}] {w.name}: {c.label} "
                                  f"(repetition {rep + 1}/{reps}, "
                                  f"{time.perf_counter() - started:.0f} s)")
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
        env = _environment(scale, reps, data, main_backend)
        doc = _report(workloads, contenders, env, sys.stdout)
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
