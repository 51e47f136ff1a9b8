"""A text file dropped without close writes out the text it still holds, as the
built-in text file's finalizer does: mid-program and at the interpreter's exit."""

import asyncio
import gc
import textwrap
import warnings

import pytest

import velorunda

# mode, content before, what is done before the write, text written, content after
CASES = [
    ("w", b"old", "", "h\u00e9llo\nw\u00f6rld", "h\u00e9llo\nw\u00f6rld".encode()),
    ("a", b"abc", "", "d\u00e9f", "abcd\u00e9f".encode()),
    ("r+", b"abcdef", "read2", "XY", b"abXYef"),
    ("w+", b"", "", "\u20ac" * 3, ("\u20ac" * 3).encode()),
]


@pytest.mark.parametrize(
    ("mode", "before", "then", "text", "after"), CASES, ids=[c[0] for c in CASES]
)
def test_text_left_in_a_dropped_file_is_written(tmp_path, mode, before, then, text, after):
    path = tmp_path / "dropped.txt"
    path.write_bytes(before)

    async def main():
        f = await velorunda.open(path, mode, encoding="utf-8")
        if then == "read2":
            assert await f.read(2) == "ab"
        assert await f.write(text) == len(text)
        # Still held by the text file: nothing reached the file yet.
        assert path.read_bytes() == (b"" if mode.startswith("w") else before)
        del f
        gc.collect()

    with pytest.warns(ResourceWarning, match="unclosed file"):
        asyncio.run(main())
    assert path.read_bytes() == after


@pytest.mark.parametrize("written", ["", "held"])
def test_a_dropped_text_file_is_reported_once_by_its_own_name(tmp_path, written):
    path = tmp_path / "dropped.txt"
    path.write_bytes(b"abc")

    async def main():
        f = await velorunda.open(path, "a", encoding="utf-8")
        await f.write(written)
        described = repr(f)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del f
            gc.collect()
        return described, caught

    described, caught = asyncio.run(main())
    # As the built-in text file: the text file the program opened, not its buffer.
    assert described == f"<velorunda.AsyncTextFile name={str(path)!r} mode='a' encoding='utf-8'>"
    assert [(w.category, str(w.message)) for w in caught] == [
        (ResourceWarning, f"unclosed file {described}")
    ]
    assert path.read_bytes() == b"abc" + written.encode()


def test_text_left_in_an_open_file_at_exit_is_written(run_python, tmp_path):
    path = tmp_path / "at_exit.txt"
    code = textwrap.dedent(
        f"""
        import asyncio, velorunda
        kept = []

        async def main():
            f = await velorunda.open({str(path)!r}, "w", encoding="utf-8")
            kept.append(f)
            await f.write("written before exit\\n")

        asyncio.run(main())
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert path.read_text(encoding="utf-8") == "written before exit\n"


# The raised report is what the interpreter prints as ignored: expected here.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_text_is_written_also_when_the_warning_about_it_raises(tmp_path):
    """Run with ResourceWarning as an error (as test suites often are), the report of
    a dropped text file raises inside its finalizer: the text it held must be out
    by then."""
    path = tmp_path / "dropped.txt"

    async def main():
        f = await velorunda.open(path, "w", encoding="utf-8")
        await f.write("kept")
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            del f
            gc.collect()

    asyncio.run(main())
    assert path.read_bytes() == b"kept"


def test_text_in_an_open_file_never_finalized_is_written_at_exit(
    run_python, tmp_path, no_exit_leak_check
):
    """A daemon thread still running at the interpreter's end keeps the globals of
    its function's module alive (its frames are never cleared): the text file kept
    there is never finalized, and its text goes out all the same."""
    path = tmp_path / "kept.txt"
    finalized = tmp_path / "globals_finalized"
    code = textwrap.dedent(
        f"""
        import asyncio, threading, velorunda

        class Witness:
            def __del__(self, _open=open):
                _open({str(finalized)!r}, "w").close()

        witness = Witness()
        stay = threading.Event()

        def background():
            stay.wait()  # never set

        threading.Thread(target=background, daemon=True).start()
        kept = []

        async def main():
            f = await velorunda.open({str(path)!r}, "w", encoding="utf-8")
            kept.append(f)
            await f.write("h\\u00e9ld\\n")

        asyncio.run(main())
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    # What the case is about: nothing in the program's globals was finalized.
    assert not finalized.exists()
    assert path.read_text(encoding="utf-8") == "h\u00e9ld\n"


# how the file ends: dropped in the program, or kept to the interpreter's end
ENDS = {
    "dropped": "del f\n    gc.collect()",
    "at_exit": "kept.append(f)",
}


@pytest.mark.parametrize("end", list(ENDS))
def test_text_that_cannot_be_written_is_reported(run_python, tmp_path, end):
    """The file size limit lets 3 bytes of the held text out: the rest fails, and
    the failure is reported with the file's name rather than lost in silence."""
    path = tmp_path / "limited.txt"
    code = textwrap.dedent(
        f"""
        import asyncio, gc, resource, signal, velorunda
        kept = []

        async def main():
            f = await velorunda.open({str(path)!r}, "w", encoding="utf-8")
            await f.write("toolong")
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (3, resource.RLIM_INFINITY))
            {{end}}

        asyncio.run(main())
        """
    ).format(end=ENDS[end])
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert path.read_bytes() == b"too"
    assert "the text held could not be written: File too large" in done.stderr
    assert str(path) in done.stderr


def test_text_of_a_dropped_file_lands_when_the_filesystem_takes_nothing_once(faultfs_mounts):
    """The finalizer's write is tried again when the filesystem took nothing of it
    (FUSE may return 0 once), as the package's writes are: the text was lost."""
    fs = faultfs_mounts.get("direct_io")
    path = fs.create("dropped.txt", b"", zero_write=[0])
    text = "h\u00e9llo\n"

    async def main():
        f = await velorunda.open(path, "w", encoding="utf-8")
        assert await f.write(text) == len(text)
        del f
        gc.collect()

    with pytest.warns(ResourceWarning, match="unclosed file"):
        asyncio.run(main())
    with open(path, "rb") as g:
        assert g.read() == text.encode()
    assert fs.requests("dropped.txt").count(("write", 0, len(text.encode()))) == 2  # met
