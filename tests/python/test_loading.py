"""Finding the library and the virtual instrument, each case in a fresh process of its own."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path


import pytest

import quorvin
from conftest import LIBRARY, SIM, STAGED
from quorvin import lib

REPORT = """
import json, quorvin
from quorvin import lib
try:
    loaded = lib.load({path}, sim={sim})
    print(json.dumps({{"path": loaded.path, "sim": loaded.sim_path,
                       "devices": loaded.ZRGetUSBDeviceList((__import__("ctypes").c_uint8 * 16)())}}))
except quorvin.QuorvinError as error:
    print(json.dumps({{"error": str(error)}}))
"""


def run(code, env=None, command=None):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORVIN_LIBRARY", "QUORVIN_SIM_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(env or {})
    done = subprocess.run((command or [sys.executable, "-c"]) + [textwrap.dedent(code)], env=environment,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def report(path=None, sim=False, env=None, command=None):
    return json.loads(run(REPORT.format(path=repr(path), sim=sim), env, command).splitlines()[-1])


def install(prefix: Path, libdir: str = "lib"):
    """The install layout: <prefix>/<libdir>/libquorvin.so.1 and <libdir>/quorvin/sim/libquorvindev.so.1."""
    (prefix / libdir / "quorvin" / "sim").mkdir(parents=True)
    shutil.copy(LIBRARY, prefix / libdir / "libquorvin.so.1")
    shutil.copy(SIM, prefix / libdir / "quorvin" / "sim" / "libquorvindev.so.1")
    return prefix / libdir


def test_an_explicit_path_with_the_build_trees_virtual_instrument_beside_it():
    for given in (str(LIBRARY), os.fsencode(LIBRARY)):  # a str or a bytes name, as the other paths take
        found = report(given, sim=True)
        assert found == {"path": str(LIBRARY), "sim": str(SIM), "devices": 1}, given


def test_quorvin_library_names_a_file_or_its_folder(tmp_path):
    libdir = install(tmp_path / "prefix")
    for value in (libdir / "libquorvin.so.1", libdir):
        found = report(sim=True, env={"QUORVIN_LIBRARY": str(value)})
        assert found["path"] == str(libdir / "libquorvin.so.1")
        assert found["sim"] == str(libdir / "quorvin" / "sim" / "libquorvindev.so.1")


def test_quorvin_sim_library_comes_first(tmp_path):
    other = tmp_path / "elsewhere.so.1"
    shutil.copy(SIM, other)
    found = report(str(LIBRARY), sim=True, env={"QUORVIN_SIM_LIBRARY": str(other)})
    assert found["sim"] == str(other)


def test_a_given_path_is_used_alone_and_named_when_it_fails(tmp_path):
    missing = tmp_path / "nothing" / "libquorvin.so.1"
    found = report(str(missing), env={"LD_LIBRARY_PATH": str(LIBRARY.parent)})
    assert str(missing) in found["error"] and "no such file" in found["error"]
    assert "libquorvin.so.1:" not in found["error"].replace(str(missing), "")  # the soname was not tried


def test_without_the_library_the_error_names_what_was_tried_and_the_variable_that_finds_it():
    found = report()
    assert "cannot load the library libquorvin.so.1" in found["error"]
    assert found["error"].endswith(" (set QUORVIN_LIBRARY to the file libquorvin.so.1 or the folder that holds it; "
                                   "sim=True uses the virtual instrument)")
    assert "device library" not in found["error"], "it is the library that is missing, not the device library"


def test_with_sim_and_no_known_file_the_error_says_how_to_name_it():
    found = report(sim=True)
    assert "virtual instrument was not found" in found["error"] and "QUORVIN_LIBRARY" in found["error"]
    assert "QUORVIN_SIM_LIBRARY" in found["error"]


def test_the_virtual_instruments_seed_goes_through_the_rules(library):
    for seed in (-1, 2**64, True, 1.5):
        with pytest.raises(quorvin.InputRefused, match="^seed must be a whole number from 0 to 18446744073709551615"):
            library.sim.VirtualReset(seed)
    library.sim.VirtualReset(2**64 - 1)


def test_by_soname_the_loaded_file_is_reported(tmp_path):
    libdir = install(tmp_path / "prefix")
    sim = libdir / "quorvin" / "sim" / "libquorvindev.so.1"
    found = report(sim=True, env={"LD_LIBRARY_PATH": str(libdir), "QUORVIN_SIM_LIBRARY": str(sim)})
    assert found["path"] == str(libdir / "libquorvin.so.1") and found["devices"] == 1


def test_the_real_device_library_and_the_virtual_instrument_do_not_mix_in_one_process():
    # The virtual instrument's library stands in for an installed device library here.
    out = run(f"""
        import quorvin
        from quorvin import lib
        lib.load({str(LIBRARY)!r})
        print(lib.ZRGetCOMDeviceList(0))   # module-level access to the default library
        try:
            lib.load({str(LIBRARY)!r}, sim=True)
        except quorvin.QuorvinError as error:
            print("refused:", error)
        """, env={"LD_LIBRARY_PATH": str(SIM.parent), "QUORVIN_LIBRARY": str(LIBRARY)})
    assert out.splitlines()[0] == "1" and "refused: the library is already bound" in out


def test_installed_under_usr_local_it_is_found_without_configuration(tmp_path, private_mounts):
    # A private mount namespace with a tmpfs over /usr/local/lib: nothing of the real system is touched.
    script = f"""
        set -e
        mount -t tmpfs quorvin-test /usr/local/lib
        mkdir -p /usr/local/lib/quorvin/sim
        cp {LIBRARY} /usr/local/lib/libquorvin.so.1
        cp {SIM} /usr/local/lib/quorvin/sim/libquorvindev.so.1
        exec {sys.executable} -c "$0"
    """
    found = report(sim=True, command=private_mounts + ["sh", "-c", textwrap.dedent(script)])
    assert found == {"path": "/usr/local/lib/libquorvin.so.1",
                     "sim": "/usr/local/lib/quorvin/sim/libquorvindev.so.1", "devices": 1}


def test_the_installed_locations_follow_the_install_layout():
    multiarch = lib._multiarch()
    assert lib.library_candidates(["/usr"])[:2] == [Path(f"/usr/lib/{multiarch}/libquorvin.so.1"),
                                                    Path("/usr/lib/libquorvin.so.1")]
    defaults = [str(path) for path in lib.library_candidates()]
    usr_local, usr = "/usr/local/lib/libquorvin.so.1", f"/usr/lib/{multiarch}/libquorvin.so.1"
    assert defaults.index(usr_local) < defaults.index(usr)
    assert lib.SIM_LIBRARY_FILES == ("quorvin/sim/libquorvindev.so.1", "sim/libquorvindev.so.1")


def test_the_package_under_test_is_the_staged_one():
    assert STAGED.parent == Path(os.environ["PYTHONPATH"].split(os.pathsep)[0])


def test_a_device_library_that_is_not_the_virtual_instrument_is_named_as_such():
    usb = Path(LIBRARY).parent / "usb" / "libquorvindev.so.1"  # the USB device library of the build tree
    assert usb.is_file(), usb
    found = report(str(LIBRARY), sim=True, env={"QUORVIN_SIM_LIBRARY": str(usb)})
    assert found["error"].startswith(f"{usb} is not the virtual instrument: it has no function VirtualReset")


def test_a_library_file_cut_short_is_refused_before_it_is_loaded(tmp_path):
    # The loader would map a half-finished copy and the process die of SIGBUS.
    for name, source in (("libquorvin.so.1", LIBRARY), ("sim.so.1", SIM)):
        cut = tmp_path / name
        data = Path(source).read_bytes()
        cut.write_bytes(data[: len(data) * 9 // 10])
        if name == "sim.so.1":
            found = report(str(LIBRARY), sim=True, env={"QUORVIN_SIM_LIBRARY": str(cut)})
        else:
            found = report(str(cut), sim=False)
        assert "the file is cut short: " in found["error"] and "where its headers say" in found["error"], found
