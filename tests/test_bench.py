"""The benchmark command on tiny sizes: its output is parsed, never timed."""

import importlib.util
import io
import json
import os
import re
import subprocess
import sys

import pytest

import _velorunda
from velorunda import _noiouring
from velorunda.bench._cli import Progress, _panels, _print_table, cell

BACKEND = _velorunda.get_backend_info()["backend"]
WORKLOADS = [
    "rand4k-c1",
    "rand4k-c16",
    "rand4k-c64",
    "rand4k-cold-c64",
    "steady-c64",
    "seq-1m",
    "seq-64k",
    "write-1m",
    "small-files",
    "small-files-native",
    "loop-lag",
    "stat-c32",
    "read-many-c4",
]
# Measured on velorunda and the baseline only (the steady run's million reads would
# take the slow peers minutes; the native row measures velorunda's own module).
VELORUNDA_ONLY = {"steady-c64", "small-files-native"}
# Peers measured on some workloads only: read_many has no counterpart in
# aiofiles or aiofile, aiofile has no stat, and anyio is measured on the stat
# workload alone.
LEFT_OUT = {
    ("read-many-c4", "aiofiles"),
    ("read-many-c4", "aiofile"),
    ("read-many-c4", "aiofile-uvloop"),
    ("stat-c32", "aiofile"),
    ("stat-c32", "aiofile-uvloop"),
}
ONLY_ON = {"anyio": {"stat-c32"}}
HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def bench(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "velorunda.bench", "--tiny", "--no-progress", *args],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        # Output to a pipe, and no width asked for: the table comes whole.
        env={k: v for k, v in os.environ.items() if k != "COLUMNS"},
    )


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    where = tmp_path_factory.mktemp("bench")
    extra = ["--plot", str(where / "bench.png")] if HAVE_MATPLOTLIB else []
    result = bench(
        "--reps",
        "2",
        "--json",
        str(where / "bench.json"),
        "--dir",
        str(where),
        "--details",
        *extra,
        cwd=where,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    with open(where / "bench.json") as f:
        doc = json.load(f)
    return result, doc, where


def contender(doc, key):
    return next(c for c in doc["contenders"] if c["key"] == key)


def test_every_workload_is_measured_against_the_ceiling(tiny_run):
    _, doc, _ = tiny_run
    assert [w["name"] for w in doc["workloads"]] == WORKLOADS
    for w in doc["workloads"]:
        ceiling = w["results"]["sync"]
        assert "error" not in ceiling, w["name"]
        assert len(ceiling["runs"]) == 2
        assert ceiling["median"] > 0
        for key, r in w["results"].items():
            assert "error" not in r, (w["name"], key, r.get("error"))
            assert r["min"] <= r["median"] <= r["max"]
            assert r["cpu_us_per_op"] >= 0
            if w["kind"] == "lag":
                assert r["ratio"] is None
                assert 0 <= r["p50_ms"] <= r["p99_ms"] <= r["max_ms"]
                for run in r["runs"]:  # the idle loop is the lag's reference
                    assert run["idle_p99_ms"] >= 0
                    assert run["vs_idle"] == pytest.approx(
                        run["p99_ms"] / max(run["idle_p99_ms"], 0.001)
                    )
            else:
                assert r["ratio"] == pytest.approx(r["median"] / ceiling["median"])


def test_thread_pool_is_measured_in_a_process_without_io_uring(tiny_run):
    _, doc, _ = tiny_run
    pool = contender(doc, "velorunda-thread_pool")
    assert pool["available"] and pool["backend"] == "thread_pool"
    for w in doc["workloads"]:
        assert len(w["results"]["velorunda-thread_pool"]["runs"]) == 2


def test_io_uring_column_follows_this_machine(tiny_run):
    _, doc, _ = tiny_run
    uring = contender(doc, "velorunda-io_uring")
    assert doc["environment"]["backend_in_main_process"] == BACKEND
    assert uring["available"] == (BACKEND == "io_uring")
    for w in doc["workloads"]:
        assert ("velorunda-io_uring" in w["results"]) == (BACKEND == "io_uring")
    if BACKEND != "io_uring":
        assert "refused" in uring["note"]


@pytest.mark.parametrize(
    "key, modules",
    [
        ("aiofiles", ["aiofiles"]),
        ("aiofile", ["aiofile"]),
        ("aiofile-uvloop", ["aiofile", "uvloop"]),
        ("velorunda-io_uring-uvloop", ["uvloop"]),
        ("anyio", ["anyio"]),
    ],
)
def test_optional_peers_are_measured_or_explained(tiny_run, key, modules):
    _, doc, _ = tiny_run
    c = contender(doc, key)
    installed = all(importlib.util.find_spec(m) is not None for m in modules)
    if installed and (not key.startswith("velorunda") or BACKEND == "io_uring"):
        assert c["available"]
        assert all(
            key in w["results"]
            for w in doc["workloads"]
            if (w["name"] not in VELORUNDA_ONLY or key.startswith("velorunda"))
            and (w["name"], key) not in LEFT_OUT
            and w["name"] in ONLY_ON.get(key, {w["name"]})
        )
    else:
        assert not c["available"] and c["note"]


def table_rows(stdout):
    """The table's header and rows: the lines from the one starting with "workload"
    to the first empty line."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("workload "))
    end = lines.index("", start)
    return lines[start], lines[start + 1 : end]


def test_report_is_one_table_with_a_legend(tiny_run):
    result, doc, _ = tiny_run
    header, rows = table_rows(result.stdout)
    shown = [c for c in doc["contenders"] if c["available"]]
    assert header.split()[:2] == ["workload", "better"]
    positions = [header.index(c["column"]) for c in shown]
    assert positions == sorted(positions)  # the contenders' columns, in order
    assert len(rows) == len(doc["workloads"])
    for row, w in zip(rows, doc["workloads"]):
        assert row.startswith(w["row"] + " ")
        assert row[len(w["row"]) :].split()[0] == ("lower" if w["kind"] == "lag" else "higher")
        for c in shown:
            r = w["results"].get(c["key"])
            expected = "-" if r is None else cell(w, c["key"])
            assert expected in row, (w["name"], c["key"], row)
            if r is not None and w["kind"] != "lag" and c["key"] != "sync":
                assert abs(float(expected.split()[0]) - r["ratio"]) <= 0.005
    legend = " ".join(result.stdout.split("\n\n")[0].splitlines()[1:])
    for words in (
        "median of the synchronous baseline",
        "a baseline, not a ceiling",
        "lower is better",
        "Higher is better",
        "is the spread",
    ):
        assert words in legend
    assert "ceiling" not in header and "ceiling" not in " ".join(rows)


@pytest.mark.parametrize("columns", [None, "100", "1"])
def test_a_narrow_terminal_gets_the_table_in_parts_that_fit(tiny_run, monkeypatch, columns):
    """Cut by columns where $COLUMNS (or the terminal) is narrower than the table: every
    part has every row and fits, but for a single column wider than the width alone."""
    _, doc, _ = tiny_run
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    out = io.StringIO()  # no terminal: its width is not asked
    _print_table(doc, out)
    blocks = out.getvalue().split("\n\n")
    parts = [b.splitlines() for b in blocks if b.startswith("workload ")]
    shown = [c["column"] for c in doc["contenders"] if c["available"]]
    found = []
    for header, *rows in parts:
        columns_here = re.split(r"\s{2,}", header.strip())[2:]
        found += columns_here
        assert [r.split("  ")[0] for r in rows] == [w["row"] for w in doc["workloads"]]
        if columns is not None and len(columns_here) > 1:
            assert max(len(line) for line in [header, *rows]) <= int(columns)
    assert found == shown  # each contender once, in order
    if columns is None:
        assert len(parts) == 1
    elif columns == "1":
        assert len(parts) == len(shown)
    else:
        widest = max(len(line) for line in blocks[0].splitlines())
        assert len(parts) > 1 or widest <= 100


def test_the_lines_around_the_table_fit_a_narrow_terminal(tiny_run, monkeypatch):
    """The heading, the legend and the notes under the table are wrapped to $COLUMNS as
    the table is, and say the same words as into a pipe."""
    _, doc, _ = tiny_run
    monkeypatch.delenv("COLUMNS", raising=False)
    whole = io.StringIO()
    _print_table(doc, whole)
    monkeypatch.setenv("COLUMNS", "80")
    narrow = io.StringIO()
    _print_table(doc, narrow)
    lines = narrow.getvalue().splitlines()
    assert max(len(line) for line in lines) <= 80, max(lines, key=len)
    whole_blocks, narrow_blocks = whole.getvalue().split("\n\n"), narrow.getvalue().split("\n\n")
    assert narrow_blocks[0].split() == whole_blocks[0].split()  # heading and legend
    assert narrow_blocks[-1].split() == whole_blocks[-1].split()  # memory, errors, not measured


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_the_progress_line_is_cut_to_the_terminal_width(monkeypatch):
    """Rewritten in place with "\\r": a line that wrapped would leave its first rows behind."""
    monkeypatch.setenv("COLUMNS", "40")
    out = Terminal()
    progress = Progress(True, out)
    text = "[120/195] read-many-c4: asyncio.to_thread(os.pread/os.write) (repetition 5/5, 400 s)"
    progress.show(text)
    progress.show("[2/8] short")
    progress.done()
    shown = out.getvalue().split("\r")[1:]
    assert shown[0] == text[:39]
    assert shown[1] == "[2/8] short".ljust(39)  # the longer line before is blanked
    assert all(len(line) <= 39 for line in shown)


def test_details_list_each_workload_with_its_figures(tiny_run):
    result, doc, _ = tiny_run
    details = result.stdout[result.stdout.index("\nDetails:") :]
    blocks = {block.split(":", 1)[0]: block for block in details.split("\n\n")}
    for w in doc["workloads"]:
        block = blocks[w["name"]]
        assert block.splitlines()[0] == f"{w['name']}: {w['description']}"
        for key, r in w["results"].items():
            label = contender(doc, key)["label"]
            row = next(line for line in block.splitlines() if line.strip().startswith(label))
            if w["kind"] == "lag":
                assert f"{r['p50_ms']:.2f}ms" in row
            else:
                assert f"{r['ratio']:.2f}" in row and r["unit"] in row


def test_spread_is_the_range_of_the_repetitions(tiny_run):
    _, doc, _ = tiny_run
    for w in doc["workloads"]:
        for key, r in w["results"].items():
            if w["kind"] == "lag":
                low, mid, high = r["vs_idle_min"], r["vs_idle"], r["vs_idle_max"]
                assert (low, high) == (
                    min(x["vs_idle"] for x in r["runs"]),
                    max(x["vs_idle"] for x in r["runs"]),
                )
            else:
                low, mid, high = r["ratio_min"], r["ratio"], r["ratio_max"]
                assert low == pytest.approx(r["min"] / w["results"]["sync"]["median"])
            assert low <= mid <= high
            assert cell(w, key).endswith(f"±{(high - low) / 2 / mid * 100:.0f}%") or key == "sync"


def test_steady_state_reports_memory_growth_of_velorunda(tiny_run):
    result, doc, _ = tiny_run
    steady = next(w for w in doc["workloads"] if w["name"] == "steady-c64")
    assert "to_thread" not in steady["results"] and "aiofiles" not in steady["results"]
    assert result.stdout.count("memory over the 2,000 reads:") == len(steady["results"]) - 1
    for key, r in steady["results"].items():
        if key == "sync":
            continue
        assert set(r["memory"]) == {"rss_bytes", "heap_bytes", "python_blocks"}
        for run in r["runs"]:
            assert run["ops"] == 2000 and set(run["memory"]) == set(r["memory"])


def test_plot_panels_by_kind_of_figure(tiny_run):
    _, doc, _ = tiny_run
    panels = _panels(doc)
    assert [title for title, _ in panels] == [
        "Hot page cache: throughput",
        "Cold cache: throughput",
        "Event-loop lag",
    ]
    names = [[w["name"] for w in ws] for _, ws in panels]
    assert names[1] == ["rand4k-cold-c64"] and names[2] == ["loop-lag"]
    assert sorted(sum(names, [])) == sorted(w["name"] for w in doc["workloads"])


@pytest.mark.skipif(not HAVE_MATPLOTLIB, reason="matplotlib is an optional extra")
def test_plot_is_a_png(tiny_run):
    _, _, where = tiny_run
    assert (where / "bench.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_files_are_removed_afterwards(tiny_run):
    _, doc, where = tiny_run
    assert doc["environment"]["data_dir"].startswith(str(where))
    assert [p.name for p in where.iterdir() if p.is_dir()] == []


def test_only_selects_workloads_and_rejects_unknown_names(tmp_path):
    result = bench(
        "--reps",
        "1",
        "--only",
        "seq-64k",
        "--only",
        "loop",
        "--only",
        "rand4k-c1",  # a whole name: not rand4k-c16 too
        "--json",
        str(tmp_path / "b.json"),
        "--dir",
        str(tmp_path),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    doc = json.loads((tmp_path / "b.json").read_text())
    assert [w["name"] for w in doc["workloads"]] == ["rand4k-c1", "seq-64k", "loop-lag"]
    (tmp_path / "b.json").unlink()
    result = bench("--only", "no-such-workload", "--dir", str(tmp_path), cwd=tmp_path)
    assert result.returncode == 2
    assert "no workload matches no-such-workload" in result.stderr
    assert result.stderr.rstrip().endswith("the workloads are " + ", ".join(WORKLOADS))
    assert list(tmp_path.iterdir()) == []  # nothing created, nothing left behind


def test_config_reaches_every_process_and_is_reported(tmp_path):
    """--config changes velorunda's configuration in the main process and in the
    thread pool's child (which would otherwise not be measured), and the table and
    the JSON say so; a key or value velorunda does not take is refused up front."""
    result = bench(
        "--reps", "1", "--only", "rand4k-c1", "--json", str(tmp_path / "b.json"),
        "--config", "io_uring_queue_depth=8", "--config", "io_worker_count=3",
        "--dir", str(tmp_path), cwd=tmp_path,
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    doc = json.loads((tmp_path / "b.json").read_text())
    changes = {"io_uring_queue_depth": 8, "io_worker_count": 3}
    assert doc["environment"]["velorunda_config_changes"] == changes
    assert "velorunda-thread_pool" in doc["workloads"][0]["results"]
    assert "velorunda configured with io_uring_queue_depth=8, io_worker_count=3" in result.stdout
    (tmp_path / "b.json").unlink()
    for item, message in [
        ("no_such_key=1", "expected KEY=VALUE with KEY one of handle_pool_max_per_key"),
        ("io_uring_sqpoll", "expected KEY=VALUE"),
        ("io_uring_sqpoll=maybe", "io_uring_sqpoll takes true or false"),
        ("io_uring_queue_depth=deep", "io_uring_queue_depth takes an integer"),
        ("io_uring_queue_depth=0", "velorunda refused {'io_uring_queue_depth': 0}"),
    ]:
        result = bench("--config", item, "--dir", str(tmp_path), cwd=tmp_path)
        assert (result.returncode, message in result.stderr) == (2, True), result.stderr
    assert list(tmp_path.iterdir()) == []  # nothing created


def test_help_names_the_workloads_and_how_to_read_the_table(tmp_path):
    result = bench("--help", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    listed = result.stdout.split("workloads (the names --only takes")[1].splitlines()[1:]
    assert [line.split()[0] for line in listed[: len(WORKLOADS)]] == WORKLOADS
    assert listed[len(WORKLOADS)] == ""
    assert "higher is better" in result.stdout and "lower is better" in result.stdout
    # argparse wraps to the 80 columns of a terminal it cannot ask; the text below too.
    assert max(len(line) for line in result.stdout.splitlines()) <= 80


@pytest.mark.parametrize(
    "option, where",
    [
        ("--json", "missing/b.json"),
        ("--json", "."),
        ("--json", "file/b.json"),
        ("--dir", "missing"),
        ("--dir", "file"),
    ],
    ids=[
        "json-in-missing-dir",
        "json-is-a-dir",
        "json-under-a-file",
        "missing-dir",
        "dir-is-a-file",
    ],
)
def test_an_unusable_output_path_is_refused_before_the_run(tmp_path, option, where):
    (tmp_path / "file").write_bytes(b"")
    args = ["--only", "rand4k-c1", "--reps", "1", option, str(tmp_path / where)]
    if option != "--dir":
        args += ["--dir", str(tmp_path)]
    result = bench(*args, cwd=tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stdout == ""  # nothing was measured
    assert f"error: {option} {tmp_path / where}: " in result.stderr
    assert "Traceback" not in result.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["file"]  # nothing created


def test_launcher_refuses_io_uring_to_the_command(tmp_path):
    code = "import velorunda, sys; print(velorunda.get_backend_info()['backend'])"
    result = subprocess.run(
        [sys.executable, _noiouring.__file__, "-c", code],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "thread_pool"
    result = subprocess.run(
        [sys.executable, _noiouring.__file__],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=tmp_path,
    )
    assert result.returncode != 0 and "usage" in result.stderr
