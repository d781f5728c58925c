"""Shared fixtures: the shipped library bound to the virtual instrument, fresh for every test."""

import os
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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A skipped test counts as failed: nothing here is skipped silently, except a test that needs a privilege
    the user lacks, which says so ("needs root: ...")."""
    outcome = yield
    report = outcome.get_result()
    if report.skipped and "needs root: " not in str(report.longrepr):
        report.outcome = "failed"
        report.longrepr = f"skipped, which these tests do not allow: {report.longrepr}"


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


