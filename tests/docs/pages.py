"""The examples of the manual's pages (README.md and docs/*.md), as docs/testing.md ("Every example runs") says
they are written: fenced blocks labelled sh, bash, shell, console or python (an unlabelled block whose first line
starts with "$ " is a console session too), each optionally marked on the line before its fence with
<!-- example: skip (reason) -->."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

RUN = {"sh": "shell", "bash": "shell", "shell": "shell", "console": "console", "python": "python"}
FENCE = re.compile(r"^```([\w+-]*)\s*$")
MARKER = re.compile(r"^<!-- example: skip \((?P<reason>[^()]*(?:\([^()]*\)[^()]*)*)\) -->$")


@dataclass
class Block:
    page: str  # as the repository names it: "README.md", "docs/tool.md"
    line: int  # the line of its opening fence, from 1
    kind: str  # "shell", "console" or "python"
    text: str
    skip: str | None = None  # the reason, for a block marked to be skipped

    @property
    def name(self):
        return f"{self.page}:{self.line}"


@dataclass
class Page:
    name: str
    blocks: list = field(default_factory=list)
    problems: list = field(default_factory=list)  # markers that mark nothing, or say something else


def pages(source: Path):
    files = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    return [read_page(path, path.relative_to(source).as_posix()) for path in files]


def read_page(path: Path, name: str) -> Page:
    page = Page(name)
    lines = path.read_text(encoding="utf-8").splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.strip().startswith("<!-- example:"):
            following = lines[index + 1] if index + 1 < len(lines) else ""
            if not MARKER.match(line.strip()):
                page.problems.append(f"{name}:{index + 1}: a marker is written <!-- example: skip (reason) -->, "
                                     f"not {line.strip()}")
            elif not FENCE.match(following):
                page.problems.append(f"{name}:{index + 1}: the marker must stand on the line just before a fence")
        fence = FENCE.match(line)
        if not fence:
            index += 1
            continue
        start = index
        body = []
        index += 1
        while index < len(lines) and not lines[index].startswith("```"):
            body.append(lines[index])
            index += 1
        index += 1
        language = fence.group(1) or ("console" if body and body[0].startswith("$ ") else "")
        if language not in RUN:
            continue
        marker = MARKER.match(lines[start - 1].strip()) if start > 0 else None
        page.blocks.append(Block(name, start + 1, RUN[language], "\n".join(body) + "\n",
                                 marker.group("reason") if marker else None))
    return page


def session(text: str):
    """A console block as (command, expected output) pairs: a "$ " line is a command (a line ending in a
    backslash goes on on the next), the lines up to the next command its output."""
    steps = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("$ "):
            command = line[2:]
            while command.endswith("\\") and index + 1 < len(lines):
                index += 1
                command += "\n" + lines[index]
            steps.append([command, ""])
        elif steps:
            steps[-1][1] += line + "\n"
        elif line.strip():
            raise ValueError(f"output before any command: {line!r}")
        index += 1
    return [tuple(step) for step in steps]


def matches(expected: str, actual: str) -> bool:
    """Output as shown, where "..." stands for any text (lines included); blanks at the ends of lines and line
    ends at the end, which a terminal does not show, do not count."""
    def shown(text):
        return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))
    pattern = ".*?".join(re.escape(part) for part in shown(expected).split("..."))
    return re.fullmatch(pattern, shown(actual), re.S) is not None
