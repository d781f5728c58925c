#!/usr/bin/python3
"""The commands of the Windows zip's README.txt, run as a user types them (Wine's cmd.exe for the Windows
programs), in the order the file gives them:

    windows_readme.py ROOT CC PYTHON PREFIX -- EMULATOR...

ROOT is the unpacked zip (copied first, so that what the commands write stays out of it), CC the mingw-w64
compiler that stands in for the README's gcc, PYTHON a host Python whose venv takes the zip's wheel. Every line
"  > COMMAND" of README.txt is a command:
  set NAME=VALUE        sets NAME for the commands after it (C:\\path\\to\\<zip> is the unpacked folder)
  bin\\quorvin.exe ...   run by cmd /c under Wine; with serve, started as in a second window, until the end
  copy, meter.exe       run by cmd /c under Wine
  gcc ...               run on the host with CC, the %VARIABLES% expanded and the names made the host's
  pip install ...       into a venv of PYTHON, from the zip's wheel
  python -c ...         quorvin.connect runs in that venv against the server; quorvin.open needs a 32-bit
                        Windows Python and is skipped, saying so
  cl ...                needs MSVC: skipped, saying so (install.msvc_import_library.caller links that way)
The section "C and C++" runs in a folder of its own, with examples\\meter.c copied there, as the README says.
The servers listen on the README's fixed ports: the test runs in a private network namespace (unshare -n,
which needs root); where none can be made, the server's commands are skipped with the reason. Wine's sockets
are made by its wineserver, so the programs run in a Wine prefix of the test's own, PREFIX (made at the first
run), whose wineserver starts inside the namespace and is ended when the test ends.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

PATIENCE = 120  # seconds: a guard against a hang, not a measure (a fresh Wine prefix starts slowly)
INSIDE = "QUORVIN_README_NETWORK_NAMESPACE"
PLACEHOLDER = re.compile(r"C:\\path\\to\\QuorvinDLL-[0-9.]+-win32")


def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host(name):
    """A Windows name of the form Z:\\... as the host's path; other names with / for \\."""
    name = name.replace("\\", "/")
    return name[2:] if re.match(r"^[Zz]:/", name) else name


def commands(readme):
    """(section, command) for every "  > " line of README.txt."""
    section, found, previous = "", [], ""
    with open(readme, encoding="utf-8", newline="") as text:
        for line in text.read().split("\r\n"):
            if re.match(r"^-{3,}$", line):
                section = previous
            elif line.startswith("  > "):
                found.append((section, line[4:]))
            previous = line
    return found


class User:
    def __init__(self, root, cc, python, emulator, scratch, network):
        self.root, self.cc, self.python, self.emulator = root, cc, python, emulator
        self.scratch, self.network = scratch, network
        self.environment = dict(os.environ)
        self.folder = root
        self.servers = []
        self.venv = None
        self.ran, self.skipped, self.failed = 0, [], []

    def expand(self, command):
        return re.sub(r"%([A-Za-z_]+)%", lambda match: self.environment.get(match.group(1), match.group(0)), command)

    def run(self, section, command):
        # "Copy examples\meter.c where you like; in that folder ...": that section's commands run there, the
        # others in the zip's folder.
        self.folder = os.path.join(self.scratch, "my-program") if section.startswith("C and C++") else self.root
        if not os.path.isdir(self.folder):
            os.makedirs(self.folder)
            shutil.copy(os.path.join(self.root, "examples", "meter.c"), self.folder)
        program = command.split()[0]
        if program == "set":
            name, value = command[4:].split("=", 1)
            self.environment[name] = PLACEHOLDER.sub(lambda _: windows(self.root), value)
            return
        if program == "cl":
            return self.skip(command, "needs MSVC (test install.msvc_import_library.caller links that way)")
        if " serve" in command and not self.network:
            return self.skip(command, self.network_reason)
        if program == "gcc":
            arguments = [host(argument) for argument in shlex.split(self.expand(command).replace("\\", "/"))]
            return self.check(command, subprocess.run([self.cc] + arguments[1:], cwd=self.folder, env=self.environment,
                                                      capture_output=True, text=True, timeout=PATIENCE))
        if program in ("pip", "python"):
            return self.python_command(command)
        # As cmd.exe runs a typed line: from a batch file, so that the quotes reach it as typed.
        batch = os.path.join(self.scratch, f"command-{self.ran + len(self.skipped)}.bat")
        with open(batch, "w", newline="\r\n") as stream:
            stream.write(f"@echo off\n{command}\nexit /b %errorlevel%\n")
        line = self.emulator + ["cmd", "/c", windows(batch)]
        if " serve" in command:
            return self.start_server(command, line)
        done = subprocess.run(line, cwd=self.folder, env=self.environment, capture_output=True, timeout=PATIENCE)
        self.check(command, done)
        if program == "meter.exe" and b"saved the screen to screen.bmp" not in done.stdout:
            self.failed.append(f"{command}: no screen saved:\n{done.stdout.decode(errors='replace')}")

    def python_command(self, command):
        arguments = shlex.split(self.expand(command).replace("\\", "/"))
        if arguments[0] == "python" and "quorvin.connect" not in command:
            return self.skip(command, "needs a 32-bit Windows Python, which none runs here (the wheel's calls "
                                      "run through quorvin.connect, and python_remote_wine runs its tests so)")
        if arguments[0] == "python" and not self.network:
            return self.skip(command, self.network_reason)
        if self.venv is None:
            self.venv = os.path.join(self.scratch, "venv")
            subprocess.run([self.python, "-m", "venv", self.venv], check=True, timeout=PATIENCE)
        executable = os.path.join(self.venv, "bin", "python")
        if arguments[0] == "pip":
            arguments = [executable, "-m", "pip", "install", "--no-index", "--quiet"] + \
                        [os.path.join(self.folder, host(argument)) for argument in arguments[2:]]
        else:
            arguments = [executable] + arguments[1:]
        done = subprocess.run(arguments, cwd=self.folder, env=self.environment, capture_output=True, text=True,
                              timeout=PATIENCE)
        self.check(command, done)
        if arguments[0] == executable and "connect" in command and not re.match(r"^[-0-9.]+ ", done.stdout):
            self.failed.append(f"{command}: no reading: {done.stdout}")

    def start_server(self, command, line):
        out = open(os.path.join(self.scratch, f"server-{len(self.servers)}.txt"), "w+b")
        server = subprocess.Popen(line, cwd=self.folder, env=self.environment, stdout=out, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        self.servers.append(server)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and server.poll() is None:
            out.seek(0)
            printed = out.read()
            if re.search(rb"http://127\.0\.0\.1:\d+/#code=", printed) and \
                    ("--scpi" not in command or b"SCPI for VISA clients at" in printed):
                self.ran += 1
                print("ran:", command)
                return
            time.sleep(0.1)
        out.seek(0)
        self.failed.append(f"{command}: the server did not start:\n{out.read().decode(errors='replace')}")

    def check(self, command, done):
        self.ran += 1
        print("ran:", command)
        if done.returncode != 0:
            out = done.stdout if isinstance(done.stdout, str) else done.stdout.decode(errors="replace")
            errors = done.stderr if isinstance(done.stderr, str) else done.stderr.decode(errors="replace")
            self.failed.append(f"{command}: exit {done.returncode}\n{out}{errors}")

    def skip(self, command, reason):
        print(f"skipped: {command}: {reason}")
        self.skipped.append(command)

    def stop(self):
        for server in self.servers:
            os.killpg(server.pid, 9)  # under Wine no signal reaches the server: its group ends
            server.wait(PATIENCE)


def main():
    separator = sys.argv.index("--")
    root, cc, python, prefix = sys.argv[1:separator]
    emulator = [f"WINEPREFIX={prefix}" if item.startswith("WINEPREFIX=") else item
                for item in sys.argv[separator + 1:]]
    network = os.environ.get(INSIDE) == "1"
    reason = ""
    if not network:
        # The servers' fixed ports only in a private network namespace, with its own loopback.
        try:
            attempt = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
        except OSError as error:
            attempt = subprocess.CompletedProcess([], 1, "", str(error))
        if attempt.returncode == 0:
            script = 'ip link set lo up && exec "$@"'
            environment = dict(os.environ, **{INSIDE: "1"})
            return subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", sys.executable] + sys.argv,
                                  env=environment).returncode
        reason = ("needs a private network namespace for the README's fixed ports (unshare -n: " +
                  (attempt.stderr.strip() or "refused") + ")")
    # The test's own prefix, its wineserver started here (inside the namespace) and ended at the end.
    subprocess.run(emulator + ["wineboot", "--init"], capture_output=True, timeout=PATIENCE * 3)
    try:
        return run_commands(root, cc, python, emulator, network, reason)
    finally:
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), capture_output=True,
                       timeout=PATIENCE)


def run_commands(root, cc, python, emulator, network, reason):
    readme = os.path.join(root, "README.txt")
    with tempfile.TemporaryDirectory(prefix="windows-readme-") as scratch:
        copy = os.path.join(scratch, os.path.basename(root.rstrip("/")))
        shutil.copytree(root, copy)
        user = User(copy, cc, python, emulator, scratch, network)
        user.network_reason = reason
        try:
            for section, command in commands(readme):
                user.run(section, command)
        finally:
            user.stop()
    print(f"{user.ran} commands ran, {len(user.skipped)} skipped, {len(user.failed)} failed")
    for failure in user.failed:
        print("FAILED:", failure)
    if user.ran == 0:
        print("FAILED: README.txt has no command ('  > ' lines)")
        return 1
    return 1 if user.failed else 0


if __name__ == "__main__":
    sys.exit(main())
