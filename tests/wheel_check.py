"""Install the built wheel where no compiler can be found and run the README's quick start.

    python tests/wheel_check.py --python python3.11 --wheel-dir dist

Picks the manylinux wheel of that interpreter from the wheel directory, makes a
fresh venv in a temporary directory, and with PATH holding only that venv's bin
directory (so no compiler, no cmake, no pkg-config): installs the wheel from the
file alone (no index), runs every README example in an empty directory and
compares what it prints, and checks that the extension has not loaded a shared
liburing.  Exits non-zero on the first failure.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from readme_blocks import examples

COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "pkg-config")

LOADED_LIBRARIES = """
import _velorunda
with open("/proc/self/maps") as maps:
    print(sorted({line.split()[-1] for line in maps if ".so" in line}))
print(_velorunda.__file__)
"""


def fail(message: str) -> None:
    print(f"wheel_check: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


WHEEL_TAG_CODE = (
    "import sys; v = sys.version_info[:2]; "
    "print('cp312-abi3' if v >= (3, 12) else 'cp%d%d-cp%d%d' % (v + v))"
)


def run(cmd: list[str], env: dict[str, str], cwd: Path) -> str:
    print("+", " ".join(cmd), flush=True)
    result = subprocess.run(
        cmd, env=env, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300
    )
    if result.returncode != 0:
        fail(f"{' '.join(cmd)} exited with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True, help="interpreter the wheel is for")
    parser.add_argument("--wheel-dir", required=True)
    args = parser.parse_args()

    python = shutil.which(args.python) or args.python
    # One abi3 wheel serves Python 3.12 and later; older versions get their own.
    tag = subprocess.run(
        [python, "-c", WHEEL_TAG_CODE], capture_output=True, text=True, check=True
    ).stdout.strip()
    wheels = sorted(Path(args.wheel_dir).glob(f"velorunda-*-{tag}-*manylinux*.whl"))
    if len(wheels) != 1:
        fail(f"expected one {tag} manylinux wheel in {args.wheel_dir}, found {wheels}")
    wheel = wheels[0].resolve()
    print(f"wheel_check: {wheel.name}")

    with tempfile.TemporaryDirectory(prefix="velorunda-wheel-") as tmp:
        root = Path(tmp)
        venv = root / "venv"
        subprocess.run([python, "-m", "venv", str(venv)], check=True)
        bin_dir = venv / "bin"
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("PYTHON", "VIRTUAL_ENV", "PIP_", "CC", "CXX"))
        }
        env["PATH"] = str(bin_dir)
        found = {name: shutil.which(name, path=env["PATH"]) for name in COMPILERS}
        if any(found.values()):
            fail(f"build tools reachable on the test PATH: {found}")
        vpy = str(bin_dir / "python")
        run(
            [
                vpy,
                "-m",
                "pip",
                "install",
                "--disable-pip-version-check",
                "--no-index",
                "--no-deps",
                str(wheel),
            ],
            env,
            root,
        )

        work = root / "work"
        for example in examples():
            work.mkdir()
            out = run([vpy, "-c", example.code], env, work)
            if example.output is not None and out != example.output:
                fail(f"README.md:{example.line} printed {out!r}, expected {example.output!r}")
            print(
                f"wheel_check: README.md:{example.line} ran"
                + (" and printed what the README says" if example.output is not None else "")
            )
            shutil.rmtree(work)

        libs, module = run([vpy, "-c", LOADED_LIBRARIES], env, root).splitlines()
        if not module.startswith(str(venv)):
            fail(f"_velorunda came from {module}, not from the fresh venv")
        if "liburing" in libs:
            fail(f"the extension loaded a shared liburing: {libs}")
    print("wheel_check: passed")


if __name__ == "__main__":
    main()
