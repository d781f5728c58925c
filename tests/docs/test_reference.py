"""The reference documents made from the tool's own tables, held to the tool itself and to the sources: the man
page holds every command and option that the tool's --help shows and renders without a warning; every option and
command of the command line is in a page of the manual; the environment table of docs/tool.md names exactly the
variables that the sources read."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QUORVIN_TEST_SOURCE", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("QUORVIN_TEST_BUILD", "<QUORVIN_TEST_BUILD is not set: run the tests through ctest>"))
TOOL = os.environ.get("QUORVIN_TEST_TOOL", str(BUILD / "quorvin"))
REFERENCE = os.environ.get("QUORVIN_TEST_REFERENCE", str(BUILD / "tools/quorvin/reference/quorvin_reference"))
MAN_PAGE = BUILD / "man" / "quorvin.1"
# The folders of what is built and shipped (not the tests, which set variables of their own).
SHIPPED = ["commands", "data", "devices", "exports", "files", "python/quorvin", "tools", "transport"]


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{command}: {done.stderr}"
    return done.stdout


def help_tree(path=()):
    """(command path, its options) for the tool and every subcommand, as CLI11's --help lists them."""
    text = run(TOOL, *path, "--help")
    options = re.findall(r"^  (?:-\w,)?(--[\w-]+)", text.split("\nSubcommands:")[0], re.M)
    found = [(path, [option for option in options if option != "--help"])]
    if "\nSubcommands:\n" in text:
        listed = text.split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
        for name in re.findall(r"^  ([\w-]+)", listed, re.M):
            found += help_tree(path + (name,))
    return found


HELP = help_tree()


def man_sections():
    """The man page's sections: "OPTIONS" and the like, and "quorvin gen shape" for each command's."""
    sections = {}
    name = None
    for line in MAN_PAGE.read_text(encoding="utf-8").splitlines():
        heading = re.match(r'^\.S[HS] "?(.*?)"?$', line)
        if heading:
            name = heading.group(1).replace("\\-", "-")
            sections[name] = ""
        elif name:
            sections[name] += line.replace("\\-", "-") + "\n"
    return sections


@pytest.mark.parametrize("path, options", HELP, ids=[" ".join(path) or "quorvin" for path, _ in HELP])
def test_the_man_page_holds_every_command_and_its_options(path, options):
    sections = man_sections()
    section = sections["OPTIONS"] if not path else sections.get("quorvin " + " ".join(path))
    assert section is not None, f"the man page has no section for quorvin {' '.join(path)}"
    missing = [option for option in options if not re.search(re.escape(option) + r"\b", section)]
    assert not missing, f"quorvin {' '.join(path)}: the man page lacks {missing}"


def test_the_man_page_renders_without_a_warning_and_has_its_sections():
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(MAN_PAGE)], capture_output=True,
                          text=True, timeout=120,
                          env=dict(os.environ, MANWIDTH="80", MAN_DISABLE_SECCOMP="1", LC_ALL="C.UTF-8"))
    assert done.returncode == 0 and done.stderr == "", done.stderr
    headings = re.findall(r"^([A-Z][A-Z ]+)$", done.stdout, re.M)
    assert headings == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                        "FILES", "EXAMPLES", "SEE ALSO"]
    assert re.search(r"^NAME\n +quorvin - drive the Quorvin", done.stdout, re.M)
    assert "\n       129, 130, 143\n" in done.stdout  # the exit codes' table, from docs/tool.md
    assert "\n       QUORVIN_USB_TIMEOUT_MS\n" in done.stdout


def manual_text():
    return "\n".join(path.read_text(encoding="utf-8") for path in [SOURCE / "README.md", *(SOURCE / "docs").glob("*.md")])


INVENTORY = [line.split(" ", 1) for line in run(REFERENCE, "inventory").splitlines()]


@pytest.mark.parametrize("kind, what", [entry for entry in INVENTORY if entry[0] != "control"],
                         ids=[entry[1] for entry in INVENTORY if entry[0] != "control"])
def test_every_command_and_option_is_in_the_manual(kind, what):
    """An option by its name (`--cycles`), a command by its last word (`read-tdc`): cheap, and enough to catch
    one that no page mentions. The control commands are listed by their table, exports/controls.txt."""
    word = what.split()[-1]
    assert re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", manual_text()), \
        f"no page of the manual mentions {kind} {what}"


def read_variables():
    """The QUORVIN_ variables of the shipped sources: their string literals, but for the header's constants."""
    constants = set()
    for header in (SOURCE / "include").glob("*.h"):
        constants |= set(re.findall(r"#define (QUORVIN_\w+)", header.read_text()))
    names = set()
    for folder in SHIPPED:
        for file in (SOURCE / folder).rglob("*"):
            if file.suffix in (".c", ".cpp", ".h", ".py"):
                names |= set(re.findall(r"[\"'](QUORVIN_[A-Z0-9_]+)[\"']", file.read_text(errors="replace")))
    return names - constants


def environment_table():
    tool = (SOURCE / "docs" / "tool.md").read_text(encoding="utf-8")
    section = tool.split("\n## Environment\n", 1)[1].split("\n## ", 1)[0]
    return [re.match(r"\| `(\w+)`", row).group(1) for row in section.splitlines() if row.startswith("| `")]


def test_the_environment_table_is_what_the_sources_read():
    table = environment_table()
    assert len(table) == len(set(table))
    quorvin = {name for name in table if name.startswith("QUORVIN_")}
    assert quorvin == read_variables(), "docs/tool.md's table of variables (the man page's ENVIRONMENT)"
    for name in set(table) - quorvin:  # a variable of the system's, such as TMPDIR
        assert any(f'"{name}"' in file.read_text(errors="replace") for folder in SHIPPED
                   for file in (SOURCE / folder).rglob("*.cpp")), f"{name} is read nowhere"
