"""The README's runnable examples.

Every block fenced as ```python in README.md is a whole program; a ```text block
right after it is the output it prints.  Fragments that are not meant to run are
fenced otherwise (```py, or no language).
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import NamedTuple

README = Path(__file__).resolve().parent.parent / "README.md"

_BLOCK = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


class Example(NamedTuple):
    line: int  # where the block starts in the README
    code: str
    output: str | None  # what it prints, when the README says


def examples(path: Path = README) -> list[Example]:
    text = path.read_text(encoding="utf-8")
    blocks = [
        (m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1, m.end())
        for m in _BLOCK.finditer(text)
    ]
    found = []
    for i, (lang, body, line, end) in enumerate(blocks):
        if lang != "python":
            continue
        output = None
        if i + 1 < len(blocks) and blocks[i + 1][0] == "text":
            between = text[end : text.index("```text", end)]
            if between.strip() == "" or between.strip().endswith(":"):
                output = blocks[i + 1][1]
        found.append(Example(line, body, output))
    return found
