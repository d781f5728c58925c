"""Shared fixtures: the shipped library bound to the virtual instrument, fresh for every test."""

import os
import subprocess
from pathlib import Path

import pytest

import quorvin
from quorvin import lib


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


@pytest.fixture
def library():
    """The library with the virtual instrument, reset to power-on (seed 1, as `quorvin --sim` starts)."""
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
def instrument(library):
    with quorvin.open(sim=True, library=LIBRARY) as opened:
        yield opened


def setting(library, code: int, sel: int = 0) -> int:
    """The virtual instrument's remembered value of a setting of slot 0."""
    import ctypes

    value = ctypes.c_uint32()
    library.sim.VirtualSetting(0, code, sel, ctypes.byref(value))
    return value.value


