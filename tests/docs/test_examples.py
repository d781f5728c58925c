"""Every example of README.md and docs/*.md, run as a reader would run it, against the virtual instrument; the
rules a page is written by are docs/testing.md's ("Every example runs"). A page's blocks run in order as one
terminal session, in the checkout (an overlay, whose build/linux is the tested build tree), with HOME a scratch
folder, the built quorvin and the tests' Python first on PATH, in a network namespace of the page's own (loopback
only, so that 8080, 5025 and 111 are free, and any account may bind them). What a block leaves (files, the folder
it went to, exported variables, processes in the background) the next one finds; the page's last step stops its
processes and checks that nothing landed in the checkout. A block marked <!-- example: skip (reason) --> is
skipped with its reason."""

from __future__ import annotations

import fnmatch
import os
import shlex
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from pages import matches, pages, session

SOURCE = Path(os.environ.get("QUORVIN_TEST_SOURCE", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("QUORVIN_TEST_BUILD", "<QUORVIN_TEST_BUILD is not set: run the tests through ctest>"))
TOOL = Path(os.environ.get("QUORVIN_TEST_TOOL", BUILD / "quorvin"))
PATIENCE = 600  # seconds a block may take at most: a guard against a hang, not a measure

PAGES = pages(SOURCE)
STEPS = [(page, block) for page in PAGES for block in page.blocks] + [(page, None) for page in PAGES]
STEPS.sort(key=lambda step: PAGES.index(step[0]))  # each page's blocks, then its end


# The page's namespaces, held by this script: a network of its own with loopback up; the checkout and the build
# tree as overlays whose changes land in the scratch folder (so that no example can change either); as root, the
# system's folders read-only. For a normal user, a user namespace inside them in which the user is himself again,
# so that the examples run as the user who runs the test.
HOLDER = textwrap.dedent("""
    import fcntl, os, signal, socket, struct, subprocess, sys
    source, build, folder = sys.argv[1:4]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS: IFF_UP
    # Any account may bind any port of this loopback (the portmapper's 111 among them), as root may.
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as start:
        start.write("0")
    def mount(*arguments):
        subprocess.run(["mount", *arguments], check=True)
    def overlay(lower, name, target):
        for part in ("upper", "work"):
            os.makedirs(f"{folder}/{name}-{part}", exist_ok=True)
        os.makedirs(target, exist_ok=True)
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir={lower},upperdir={folder}/{name}-upper,workdir={folder}/{name}-work", target)
    mount("--make-rprivate", "/")
    overlay(source, "checkout", f"{folder}/checkout")
    overlay(build, "build", f"{folder}/checkout/build/linux")
    if len(sys.argv) == 4:
        for system in ("/usr", "/etc", "/var", "/opt", "/boot", "/srv"):
            if os.path.isdir(system) and not os.path.islink(system):
                mount("--bind", "-o", "ro", system, system)
    inner = None
    if len(sys.argv) > 4:
        inner = subprocess.Popen(["unshare", "--user", "--map-user=" + sys.argv[4], "--map-group=" + sys.argv[5],
                                  sys.executable, "-c", "import signal; signal.pause()"])
    print(inner.pid if inner else "", flush=True)
    signal.pause()
""")

# What git leaves out (.gitignore): an example may leave it in the checkout, as scripts/demo.sh leaves its
# screenshot.bmp.
IGNORED = [line.strip() for line in (SOURCE / ".gitignore").read_text().splitlines()
           if line.strip() and not line.startswith("#")]


def ignored(path: str) -> bool:
    parts = path.split("/")
    for end in range(1, len(parts) + 1):
        for pattern in IGNORED:
            if pattern.startswith("/"):
                if fnmatch.fnmatchcase("/".join(parts[:end]), pattern.strip("/")):
                    return True
            elif fnmatch.fnmatchcase(parts[end - 1], pattern.strip("/")):
                return True
    return False


class Terminal:
    """One page's session: its scratch folders, its namespaces, its environment and its processes."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.home = folder / "home"
        self.checkout = folder / "checkout"
        self.state = folder / "state"
        bin_folder = folder / "bin"
        for made in (self.home, self.state, bin_folder, self.checkout):
            made.mkdir(parents=True)
        (bin_folder / "quorvin").symlink_to(TOOL)
        # python3 is the tests' Python, which has the modules the examples import (Debian's PyVISA, say).
        (bin_folder / "python3").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
        (bin_folder / "python3").chmod(0o755)
        self.environment = {key: value for key, value in os.environ.items()
                            if not key.startswith(("QUORVIN_", "PYTHON", "VIRTUAL_ENV"))}
        self.environment.update(HOME=str(self.home), PATH=f"{bin_folder}:{os.environ['PATH']}", PWD=str(self.checkout))
        self.cwd = self.checkout
        self.groups = []  # process groups of the blocks, whose background processes live until the page ends
        self.holder = None
        self.enter, self.inner, self.unavailable = self.make_namespaces()
        self.count = 0

    def make_namespaces(self):
        arguments = [sys.executable, "-c", HOLDER, str(SOURCE), str(BUILD), str(self.folder)]
        if os.geteuid() == 0:
            command = ["unshare", "--net", "--mount"] + arguments
        else:
            command = ["unshare", "--user", "--map-root-user", "--net", "--mount"] + arguments + [
                str(os.getuid()), str(os.getgid())]
        try:
            self.holder = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                           start_new_session=True)
            inner = self.holder.stdout.readline().strip()
        except OSError as error:
            return None, None, f"no private network and mount namespace can be made here ({error})"
        if self.holder.poll() is not None:
            reason = self.holder.stderr.read().strip().splitlines()
            return None, None, f"no private network and mount namespace can be made here: {reason[-1:]}"
        outer = ["nsenter", "-t", str(self.holder.pid)]
        if os.geteuid() == 0:
            return outer + ["-n", "-m"], None, None
        return outer + ["-U", "-n", "-m", "--preserve-credentials"], inner, None

    def command(self, *words):
        """The words run in the page's namespaces."""
        if self.inner is None:
            return self.enter + list(words)
        return self.enter + ["nsenter", "-t", self.inner, "-U", "--preserve-credentials", *words]

    def run(self, script: str):
        """Runs a bash script in the session; its folder and exported variables are the session's afterwards."""
        self.count += 1
        file = self.state / f"block-{self.count}.sh"
        # The folder by its name, in the page's mount namespace (where the checkout is the overlay).
        file.write_text(f"__state={shlex.quote(str(self.state))}\ncd -- {shlex.quote(str(self.cwd))} || exit\n"
                        "trap 'pwd > \"$__state/cwd\"; env -0 > \"$__state/env\"' EXIT\n" + script)
        process = subprocess.Popen(self.command("bash", str(file)), env=self.environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        self.groups.append(process.pid)
        try:
            output = process.communicate(timeout=PATIENCE)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output = process.communicate()[0].decode(errors="replace") + f"\n(stopped after {PATIENCE} s)"
        if (self.state / "env").exists():
            pairs = (self.state / "env").read_bytes().split(b"\0")
            self.environment = dict(pair.decode(errors="replace").split("=", 1) for pair in pairs if b"=" in pair)
            self.cwd = Path((self.state / "cwd").read_text().strip())
            (self.state / "env").unlink()
        return process.returncode, output

    def changes(self):
        """What the examples made or changed in the checkout that git does not leave out."""
        upper = self.folder / "checkout-upper"
        changed = []
        for root, folders, files in os.walk(upper):
            for name in folders + files:
                relative = (Path(root) / name).relative_to(upper).as_posix()
                if not ignored(relative) and not (Path(root) / name).is_dir():
                    changed.append(relative)
        return sorted(changed)

    def close(self):
        for group in self.groups + ([self.holder.pid] if self.holder else []):
            for sent in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(group, sent)
                except ProcessLookupError:
                    break
                time.sleep(0.2)  # a server saves its state and ends on SIGTERM
        if self.holder:
            self.holder.wait()


def console_script(text: str) -> tuple[str, list]:
    """The session as one script: each command's output in a file of its own, its status beside it. A command
    that ends in & runs in the background, and the script waits for its first output (a server says where it
    listens) or its end."""
    steps = session(text)
    script = "exec </dev/null\n"
    for number, (command, _) in enumerate(steps):
        out, status = f'"$__state/out.{number}"', f'"$__state/status.{number}"'
        if command.rstrip().endswith("&"):
            script += (f"{{ {command}\n}} >{out} 2>&1\n__job=$!\n"
                       f"for __i in $(seq {PATIENCE * 10}); do [ -s {out} ] && break; "
                       f"kill -0 $__job 2>/dev/null || break; sleep 0.1; done\necho 0 >{status}\n")
        else:
            script += f"{{ {command}\n}} >{out} 2>&1\necho $? >{status}\n"
    return script, steps


TERMINALS = {}


@pytest.fixture(scope="session", autouse=True)
def every_terminal_closed():
    """A run of some cases (-k, a failure with -x, Ctrl-C) skips the pages' end steps: their servers and
    namespace holders end with the run all the same."""
    yield
    for session_ in TERMINALS.values():
        session_.close()


def terminal(page, tmp_path_factory):
    if page.name not in TERMINALS:
        TERMINALS[page.name] = Terminal(tmp_path_factory.mktemp(page.name.replace("/", "-")))
    return TERMINALS[page.name]


def test_the_markers_are_well_formed():
    problems = [problem for page in PAGES for problem in page.problems]
    assert problems == []


@pytest.mark.parametrize("page, block", STEPS,
                         ids=[block.name if block else f"{page.name}:end" for page, block in STEPS])
def test_example(page, block, tmp_path_factory):
    session_ = terminal(page, tmp_path_factory)
    if block is None:
        session_.close()
        if session_.enter is None:
            pytest.skip(f"{page.name}: {session_.unavailable}")
        left = session_.changes()
        assert not left, f"{page.name}'s examples leave {left} in the checkout: work in a folder of your own"
        return
    if block.skip:
        pytest.skip(f"{block.name}: {block.skip}")
    if session_.enter is None:
        pytest.skip(f"{block.name}: {session_.unavailable}")
    if block.kind == "shell":
        status, output = session_.run("set -eo pipefail\n" + block.text)
        assert status == 0, f"{block.name} failed with status {status}:\n{block.text}\n{output}"
    elif block.kind == "python":
        file = session_.state / f"example-{block.line}.py"
        file.write_text(block.text)
        status, output = session_.run(f'python3 "{file}"\n')
        assert status == 0, f"{block.name} failed with status {status}:\n{block.text}\n{output}"
    else:
        script, steps = console_script(block.text)
        _, output = session_.run(script)
        for number, (command, expected) in enumerate(steps):
            out = session_.state / f"out.{number}"
            status_file = session_.state / f"status.{number}"
            assert status_file.exists(), f"{block.name}: the session ended before $ {command}\n{output}"
            actual = out.read_text(errors="replace")
            if command.rstrip().endswith("&"):
                # A process in the background: what it has said by the block's end, where the page shows it.
                assert not expected.strip() or matches(expected, actual), \
                    f"{block.name}: $ {command}\nexpected:\n{expected}\nprinted so far:\n{actual}"
                continue
            status = int(status_file.read_text())
            shown = f"{block.name}: $ {command}\nexpected:\n{expected}\nprinted (status {status}):\n{actual}"
            assert matches(expected, actual), shown
            assert expected.strip() or status == 0, shown  # a command shown without output must succeed
            out.unlink()
            status_file.unlink()
