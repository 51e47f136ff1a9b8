"""The package surface: convenience functions, re-exports, atexit, typing marker."""

import asyncio
import pathlib

import pytest

import _velorunda
import velorunda


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "name",
    [
        "AsyncFile",
        "configure",
        "get_config",
        "reset_config",
        "get_backend_info",
        "drain_buffer_pool",
        "cleanup",
        "set_worker_count",
    ],
)
def test_native_names_are_reexported(name):
    assert getattr(velorunda, name) is getattr(_velorunda, name)
    assert name in velorunda.__all__


def test_importing_registers_cleanup_with_atexit(run_python):
    result = run_python(
        "import atexit\n"
        "registered = []\n"
        "real = atexit.register\n"
        "atexit.register = lambda f, *a, **k: (registered.append(f), real(f, *a, **k))[1]\n"
        "import velorunda, _velorunda\n"
        "print(registered.count(_velorunda.cleanup))\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


def test_the_version_is_the_distribution_version():
    from importlib.metadata import version

    assert velorunda.__version__ == version("velorunda")
    assert velorunda.__version__[0].isdigit()


def test_open_defaults_to_text_reading_like_the_builtin(tmp_path):
    path = tmp_path / "log.txt"
    path.write_bytes(b"started\r\nnext\n")
    with open(path) as f:
        expected = (f.mode, f.read())

    async def main():
        async with velorunda.open(path) as f:
            assert isinstance(f, velorunda.AsyncTextFile)
            return f.mode, await f.read()

    assert run(main()) == expected == ("r", "started\nnext\n")


def test_the_package_ships_a_typing_marker():
    assert (pathlib.Path(velorunda.__file__).parent / "py.typed").is_file()


def test_bytes_round_trip(tmp_path):
    path = tmp_path / "b.bin"
    payload = bytes(range(256)) * 1000

    async def main():
        assert await velorunda.write_bytes(path, payload) == len(payload)
        assert await velorunda.write_bytes(path, memoryview(payload)[:10]) == 10  # replaces
        return await velorunda.read_bytes(path)

    assert run(main()) == payload[:10]
    assert path.read_bytes() == payload[:10]


@pytest.mark.parametrize(
    "text, encoding, newline",
    [
        ("plain ascii\n", None, None),
        ("grüße\r\nzweite\rdritte\n", "utf-8", ""),
        ("grüße\nzweite\n", "utf-16", "\r\n"),
        ("naïve\n", "latin-1", None),
    ],
)
def test_text_round_trip_matches_the_builtin(tmp_path, text, encoding, newline):
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    with open(theirs, "w", encoding=encoding or "utf-8", newline=newline) as f:
        f.write(text)

    async def main():
        assert await velorunda.write_text(ours, text, encoding, newline=newline) == len(text)
        return await velorunda.read_text(ours, encoding, newline=newline)

    got = run(main())
    assert ours.read_bytes() == theirs.read_bytes()
    with open(theirs, encoding=encoding or "utf-8", newline=newline) as f:
        assert got == f.read()


def test_convenience_functions_reject_bad_input(tmp_path):
    async def main():
        with pytest.raises(TypeError):
            await velorunda.write_text(tmp_path / "t", b"bytes")
        with pytest.raises(TypeError):
            await velorunda.write_bytes(tmp_path / "b", "text")
        with pytest.raises(FileNotFoundError):
            await velorunda.read_bytes(tmp_path / "missing")
        with pytest.raises(LookupError):
            await velorunda.read_text(tmp_path / "missing", encoding="no-such-codec")

    run(main())
    assert not (tmp_path / "t").exists()
    assert not (tmp_path / "b").exists()


def test_configuration_reaches_the_native_module():
    before = velorunda.get_config()
    try:
        velorunda.configure({"buffer_size": 131072})
        assert _velorunda.get_config()["buffer_size"] == 131072
    finally:
        velorunda.reset_config()
    assert velorunda.get_config() == before
