"""The scripts of scripts/, each run in a scratch copy: install-dependencies.sh waits for apt's, dpkg's and
debconf's locks instead of dying (apt_locks.py holds them, in namespaces of its own), and figures.sh names the
commit it measured and whether the tree held other changes."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QUORVIN_TEST_SOURCE", Path(__file__).resolve().parents[2]))


def copy_script(tree: Path, name: str) -> Path:
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(SOURCE / "scripts" / name, tree / "scripts" / name)
    return tree / "scripts" / name


def needs_namespaces():
    if os.geteuid() != 0:
        pytest.skip("needs root: apt's, dpkg's and debconf's locks are root's, and so are the namespaces that keep "
                    "the machine's own apart")
    done = subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"no private mount and network namespace here: {done.stderr.strip()}")
    if subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tshark"], capture_output=True,
                      text=True).stdout != "install ok installed":
        pytest.skip("tshark, which the test asks for again, is not installed (the test command installs it)")


def test_install_dependencies_waits_for_the_locks_of_another_apt(tmp_path):
    """Another apt holds the package lists' lock, debconf's database and dpkg's lock: the script says that it
    waits for each, goes on when each is let go, preseeds debconf, and fails only where the private namespace
    has no network to fetch the package from."""
    needs_namespaces()
    script = copy_script(tmp_path / "tree", "install-dependencies.sh")
    (script.parent / "packages.txt").write_text("tshark  test  reads the USB device library's traces\n")
    done = subprocess.run(["unshare", "-m", "-n", sys.executable, str(Path(__file__).parent / "apt_locks.py"),
                           str(tmp_path / "scratch"), str(script), "tshark"],
                          capture_output=True, text=True, timeout=600)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines, done.stdout + done.stderr
    result = json.loads(lines[-1])
    said = "\n".join(lines[:-1])
    assert "Waiting for apt's package lists, which another apt, dpkg or debconf holds (held by process" in said, said
    assert "Waiting for debconf's database, which another apt, dpkg or debconf holds" in said, said
    assert "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend" in said, said
    assert result["still_held"] == [], said  # the script waited for every lock until it was let go
    assert result["answer"] == "false", said  # preseeded after the wait
    assert "is locked by another process" not in said.replace("(is locked by another process)", "")
    assert "Unable to fetch some archives" in said and result["status"] == 100, said  # no network, on purpose


def git(tree, *arguments):
    subprocess.run(["git", "-C", str(tree), "-c", "user.name=test", "-c", "user.email=test@example.org",
                    *arguments], check=True, capture_output=True, text=True)


def test_figures_names_the_commit_it_measured_and_other_changes(tmp_path):
    if not shutil.which("git"):
        pytest.skip("no git on PATH")
    tree = tmp_path / "tree"
    copy_script(tree, "figures.sh")
    (tree / "docs").mkdir()
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "a commit")
    head = subprocess.run(["git", "-C", str(tree), "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()

    def measured():
        subprocess.run(["bash", str(tree / "scripts" / "figures.sh"), "--no-bench"], check=True, capture_output=True,
                       timeout=120)
        page = (tree / "docs" / "figures.md").read_text()
        return [line for line in page.splitlines() if line.startswith("Measured: ")]

    clean = f"Measured: commit `{head}` (HEAD when the script ran), on a clean tree: nothing changed but this page."
    assert measured() == [clean]  # figures.md itself, new here, does not count
    (tree / "scripts" / "figures.sh").write_text((tree / "scripts" / "figures.sh").read_text() + "\n")
    (tree / "notes.txt").write_text("not committed\n")
    assert measured() == [f"Measured: commit `{head}` (HEAD when the script ran), on a tree with 2 changes besides "
                          "this page (git status: ` M scripts/figures.sh`, `?? notes.txt`)."]
