"""Screenshots: the same bytes as the tool saves, written whole or not at all."""

import os
import stat
import subprocess

import pytest

import quorvin
from conftest import TOOL


def tool(*arguments, cwd):
    return subprocess.run([str(TOOL), *arguments], cwd=cwd, check=True, capture_output=True, text=True)


def test_the_screen_is_the_one_the_tool_saves(instrument, library, tmp_path):
    library.sim.VirtualReset(1)  # as the tool starts: fresh, before its only transaction
    data = instrument.screenshot(tmp_path / "python.bmp")
    tool("--sim", "screenshot", "tool.bmp", cwd=tmp_path)
    assert data == (tmp_path / "python.bmp").read_bytes() == (tmp_path / "tool.bmp").read_bytes()
    assert len(data) == 230454 and data[:2] == b"BM"


def test_a_changed_screen_is_the_one_the_tool_saves_from_the_same_state(instrument, library, tmp_path):
    instrument.generator.set_frequency(1000)
    triangle = [min(65535, 64 * k) for k in range(1024)] + [65535 - 64 * k for k in range(1024)]
    instrument.generator.load(triangle)
    instrument.generator.set_power_on(1)
    instrument.scope.set_time_base(sel=0, val=12)
    instrument.scope.set_voltdiv(1, 7)
    state = tmp_path / "lab.state"
    assert library.sim.VirtualSaveState(str(state).encode()) == 0
    data = instrument.screenshot()
    tool("--sim-state", str(state), "screenshot", "tool.bmp", cwd=tmp_path)
    assert data == (tmp_path / "tool.bmp").read_bytes()
    library.sim.VirtualReset(1)
    assert instrument.screenshot() != data  # the settings show on the screen


def leftovers(folder, *keep):
    return sorted(name for name in os.listdir(folder) if name not in keep)


def test_an_existing_file_is_replaced_whole_with_the_usual_permissions(instrument, tmp_path):
    target = tmp_path / "screen.bmp"
    target.write_bytes(b"old" * 200000)
    instrument.screenshot(target)
    assert target.stat().st_size == 230454
    mask = os.umask(0o022)
    os.umask(mask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~mask
    assert leftovers(tmp_path, "screen.bmp") == []


def test_a_symlink_is_replaced_not_followed(instrument, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    link = tmp_path / "screen.bmp"
    link.symlink_to(victim)
    instrument.screenshot(link)
    assert victim.read_bytes() == b"keep me"
    assert not link.is_symlink() and link.stat().st_size == 230454


def test_a_fifo_at_the_path_is_replaced_without_blocking(instrument, tmp_path):
    fifo = tmp_path / "screen.bmp"
    os.mkfifo(fifo)
    instrument.screenshot(fifo)
    assert stat.S_ISREG(fifo.stat().st_mode) and fifo.stat().st_size == 230454


@pytest.mark.parametrize("where, error",
                         [("folder", IsADirectoryError), ("missing/screen.bmp", FileNotFoundError)])
def test_a_path_that_cannot_take_the_file_fails_and_leaves_nothing(instrument, tmp_path, where, error):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_bytes(b"x")
    with pytest.raises(error):
        instrument.screenshot(tmp_path / where)
    assert leftovers(tmp_path) == ["folder"] and leftovers(tmp_path / "folder") == ["inside"]


def test_no_instrument_leaves_an_existing_file_untouched(instrument, library, tmp_path):
    target = tmp_path / "screen.bmp"
    target.write_bytes(b"before")
    library.sim.VirtualSetSlots(0)
    with pytest.raises(quorvin.NotConnected) as caught:
        instrument.screenshot(target)
    assert (caught.value.export, caught.value.slot, caught.value.result) == ("ZRScreenShoot", 0, 1)
    assert target.read_bytes() == b"before" and leftovers(tmp_path, "screen.bmp") == []


def test_a_full_disk_leaves_the_old_file_and_no_partial_one(tmp_path, private_mounts):
    # A 128 KiB tmpfs in a private mount namespace: too small for the 230454-byte image.
    import json
    import sys
    import textwrap

    from conftest import LIBRARY

    small = tmp_path / "small"
    small.mkdir()
    code = textwrap.dedent(f"""
        import errno, json, os, quorvin
        folder = {str(small)!r}
        with open(os.path.join(folder, "screen.bmp"), "wb") as old:
            old.write(b"before")
        instrument = quorvin.open(sim=True, library={str(LIBRARY)!r})
        try:
            instrument.screenshot(os.path.join(folder, "screen.bmp"))
            outcome = "written"
        except OSError as error:
            outcome = errno.errorcode[error.errno]
        with open(os.path.join(folder, "screen.bmp"), "rb") as old:
            print(json.dumps([outcome, old.read().decode(), sorted(os.listdir(folder))]))
        """)
    script = f'mount -t tmpfs -o size=128k quorvin-test {small} && exec {sys.executable} -c "$0"'
    done = subprocess.run(private_mounts + ["sh", "-c", script, code],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == ["ENOSPC", "before", ["screen.bmp"]]
