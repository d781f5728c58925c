"""Shared fixtures: the shipped library bound to the virtual instrument, fresh for every test."""

import os
import re
import secrets
import shlex
import socket
import threading
import subprocess
from pathlib import Path

import pytest

import quorvin
from quorvin import lib, remote


def _path(variable: str) -> Path:
    """A file the build names through ctest (python/CMakeLists.txt); the tests that use it fail without."""
    value = os.environ.get(variable)
    return Path(value) if value else Path(f"<{variable} is not set: run the tests through ctest>")


LIBRARY = _path("QUORVIN_TEST_LIBRARY")
SIM = _path("QUORVIN_TEST_SIM")
TOOL = _path("QUORVIN_TEST_TOOL")
LAYOUT = _path("QUORVIN_TEST_LAYOUT")
SOURCE = _path("QUORVIN_TEST_SOURCE")
STAGED = Path(quorvin.__file__).parent
# How the tool is run: through the emulator of a cross build (Wine for quorvin.exe), else as it is.
TOOL_COMMAND = [*shlex.split(os.environ.get("QUORVIN_TEST_EMULATOR", "")), str(TOOL)]
# The backends the instrument fixture runs through: both, or "remote" alone where the library cannot be loaded
# here (the Windows build, whose server runs under Wine).
BACKENDS = os.environ.get("QUORVIN_TEST_BACKENDS", "local,remote").split(",")


def _private_mounts():
    """How this process makes a private mount namespace, decided once for the whole run: (command, None) or
    (None, reason). As root `unshare -m`; as a normal user inside a user namespace of its own where the
    system allows one (`unshare -r -m`, where it is root over its own mounts only)."""
    tried = []
    for command in (["unshare", "-m", "--propagation", "private"],
                    ["unshare", "-r", "-m", "--propagation", "private"]):
        try:
            done = subprocess.run(command + ["true"], capture_output=True, text=True, timeout=30)
        except OSError as error:
            return None, f"cannot run unshare: {error}"
        if done.returncode == 0:
            return command, None
        tried.append(f"{' '.join(command[:-2])}: {done.stderr.strip() or f'exit {done.returncode}'}")
    return None, "no private mount namespace can be made here (" + "; ".join(tried) + ")"


@pytest.fixture(scope="session")
def private_mounts():
    """The command that runs a program in a private mount namespace (append the program and its arguments);
    a test that needs one is skipped, with the system's reason, where none can be made."""
    command, reason = _private_mounts()
    if command is None:
        pytest.skip(reason)
    return command


# ---- The two backends: the library in this process, and a `quorvin --sim serve` over loopback ---------------


class Server:
    """`quorvin --sim serve` on a free loopback port with a token file, for the remote backend's tests."""

    def __init__(self, folder: Path) -> None:
        self.token = secrets.token_urlsafe(24)
        token_file = folder / "token"
        token_file.write_text(self.token + "\n")
        token_file.chmod(0o600)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_")}
        environment.setdefault("WINEDEBUG", "-all")
        self.process = subprocess.Popen(
            [*TOOL_COMMAND, "--sim", "serve", "--listen", "127.0.0.1:0", "--token-file", str(token_file),
             "--scpi", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment, cwd=folder)
        self.line = first_line(self.process, 120)  # the server prints its URL once it listens, then SCPI's
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", self.line)
        scpi = re.search(r"TCPIP::127\.0\.0\.1::(\d+)::SOCKET", first_line(self.process, 120) if match else "")
        if not match or not scpi:
            self.stop()
            raise RuntimeError(f"quorvin --sim serve did not start: {self.line!r} {self.process.stderr.read()!r}")
        self.url = f"http://127.0.0.1:{match.group(1)}"
        self.scpi_port = int(scpi.group(1))
        self.hooks = remote.Remote(self.url, self.token)
        self.hooks.handshake()

    def scpi(self, command: str) -> str:
        """What SYST:ERR? says after `command` on a SCPI connection of its own (with the token)."""
        with socket.create_connection(("127.0.0.1", self.scpi_port), timeout=60) as link:
            link.sendall(f'SYST:TOK "{self.token}"\n{command}\nSYST:ERR?\n'.encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = link.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().rstrip("\n")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.process.stdout.close()
        self.process.stderr.close()


def first_line(process, seconds: float) -> str:
    """The first line `process` prints, or "" when none comes within `seconds` (a bounded wait)."""
    lines = []
    reader = threading.Thread(target=lambda: lines.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return lines[0] if lines else ""


class RemoteSim:
    """The server's virtual instrument under the names of the virtual instrument's own functions, for the
    hooks that take and give numbers alone (VirtualSetting and VirtualWaveform: see setting() and waveform())."""

    def __init__(self, server: Server) -> None:
        self.server = server

    def __getattr__(self, name: str):
        if not name.startswith("Virtual"):
            raise AttributeError(name)
        return lambda *args: self.server.hooks.virtual(name, *args)


class RemoteLibrary:
    """What the tests use of the loaded library, for an instrument behind the server."""

    remote = True

    def __init__(self, server: Server) -> None:
        self.server = server
        self.sim = RemoteSim(server)


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """One server for the test file (each file is a pytest run of its own), reset before every test."""
    if not TOOL.is_file():
        pytest.skip(f"no quorvin tool to serve the remote backend ({TOOL})")
    try:
        started = Server(tmp_path_factory.mktemp("serve"))
    except (OSError, RuntimeError, quorvin.QuorvinError) as error:
        pytest.skip(f"the remote backend's server cannot start: {error}")
    yield started
    started.stop()


@pytest.fixture(params=BACKENDS)
def backend(request):
    """Which way the instrument fixture's calls go: "local" (quorvin.open) or "remote" (quorvin.connect)."""
    return request.param


def remote_only_skip(used, why: str) -> None:
    """Skips a test for the remote backend (`used` is the library or the instrument fixture), saying why it
    holds for the local one only."""
    if getattr(used, "remote", False) or (isinstance(used, quorvin.Instrument) and used.library is None):
        pytest.skip(f"local backend only: {why}")


def needs_local_library() -> None:
    """Skips a test of the library in this process where only the remote backend runs."""
    if "local" not in BACKENDS:
        pytest.skip("the library is not loaded here (this build's library runs under an emulator): remote only")


@pytest.fixture
def library(request):
    """The virtual instrument, reset to power-on (seed 1, as `quorvin --sim` starts): the library with it in
    this process, or the server's for a test of the remote backend (or of the server itself)."""
    if "server" in request.fixturenames or (
            "backend" in request.fixturenames and request.getfixturevalue("backend") == "remote"):
        served = request.getfixturevalue("server")
        served.hooks.virtual("VirtualReset", 1)
        yield RemoteLibrary(served)
        faults = served.hooks.virtual("VirtualFaultCount")
        if faults:
            text = served.hooks.virtual("VirtualFaultText", 0)
            pytest.fail(f"the virtual instrument saw {faults} protocol fault(s), the first: {text}")
        return
    needs_local_library()
    loaded = lib.load(LIBRARY, sim=True)
    loaded.sim.VirtualReset(1)
    yield loaded
    faults = loaded.sim.VirtualFaultCount()
    if faults:
        text = quorvin_fault_text(loaded, 0)
        pytest.fail(f"the virtual instrument saw {faults} protocol fault(s), the first: {text}")


def quorvin_fault_text(loaded, index: int) -> str:
    import ctypes

    buffer = ctypes.create_string_buffer(256)
    loaded.sim.VirtualFaultText(index, buffer, len(buffer))
    return buffer.value.decode()


@pytest.fixture
def instrument(backend, library, request):
    """The instrument at slot 0 of the virtual instrument, through each backend in turn."""
    if backend == "remote":
        served = request.getfixturevalue("server")
        opened = quorvin.connect(served.url, token=served.token)
    else:
        opened = quorvin.open(sim=True, library=LIBRARY)
    with opened:
        yield opened


def setting(library, code: int, sel: int = 0) -> int:
    """The virtual instrument's remembered value of a setting of slot 0."""
    import ctypes

    if getattr(library, "remote", False):
        return library.server.hooks.virtual("VirtualSetting", 0, code, sel)["value"]
    value = ctypes.c_uint32()
    library.sim.VirtualSetting(0, code, sel, ctypes.byref(value))
    return value.value


def waveform(library):
    """The waveform table the virtual instrument of slot 0 holds."""
    import ctypes

    if getattr(library, "remote", False):
        return library.server.hooks.virtual("VirtualWaveform", 0)
    samples = (ctypes.c_uint16 * 65535)()
    count = library.sim.VirtualWaveform(0, samples, len(samples))
    return list(samples[:count])
