"""The package as a newcomer builds and installs it, and the Python page's example (docs/python.md), run as it
stands."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from conftest import LIBRARY, SIM, SOURCE, STAGED

# The tests' Python, chosen by CMake (QUORVIN_PYTHON), with python3-venv.
PYTHON = sys.executable
PYPY = shutil.which("pypy3") or "<pypy3 is not installed: Debian's pypy3 and pypy3-venv>"
WHEEL = Path(os.environ.get("QUORVIN_TEST_WHEEL", "<QUORVIN_TEST_WHEEL is not set: run the tests through ctest>"))


def readme_example():
    page = (SOURCE / "docs" / "python.md").read_text(encoding="utf-8")
    section = page.split("\n## Install and a first script\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the Python section holds one example"
    return blocks[0]


def clean_environment(**env):
    """The test's environment without the package under test on the path and without QUORVIN_ variables."""
    kept = {k: v for k, v in os.environ.items() if not k.startswith("QUORVIN_") and k != "PYTHONPATH"}
    return kept | env


def run_example(python, folder, env):
    done = subprocess.run([python, "-c", readme_example()], cwd=folder, env=clean_environment(**env),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def check_example_output(out, folder):
    assert re.fullmatch(r"-?[0-9.]+ (|[nµmkM])(V|A|Ω|F)( AC| DC)? = -?[0-9.e-]+ (V|A|Ω|F)\n", out), out
    assert (folder / "screen.bmp").stat().st_size == 230454


def test_the_readme_example_runs_from_the_build_tree(tmp_path):
    assert len(readme_example().strip().splitlines()) == 5
    out = run_example(sys.executable, tmp_path, {"QUORVIN_LIBRARY": str(LIBRARY.parent),
                                                 "PYTHONPATH": str(STAGED.parent)})
    check_example_output(out, tmp_path)
    assert out == "1.651 V DC = 1.651 V\n"  # as docs/python.md says


def cmake_generate(manifest, output, header=SOURCE / "include" / "quorvin.h", version="1.0.0.2"):
    return subprocess.run(["cmake", f"-DMANIFEST={manifest}", f"-DHEADER={header}", f"-DOUTPUT={output}",
                           f"-DVERSION={version}", "-P", str(SOURCE / "cmake" / "PythonExports.cmake")],
                          capture_output=True, text=True)


def test_the_staged_table_is_what_the_generator_makes_from_the_manifest(tmp_path):
    done = cmake_generate(SOURCE / "exports" / "exports.txt", tmp_path / "_exports.py")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "_exports.py").read_bytes() == (STAGED / "_exports.py").read_bytes()


def test_a_new_manifest_line_reaches_the_table_and_a_malformed_one_stops_the_build(tmp_path):
    manifest = (SOURCE / "exports" / "exports.txt").read_text()
    # The next free ordinal, so that the probe still fits when the recipe adds an export of its own.
    ordinal = 1 + max(int(n) for n in re.findall(r"^\S+\s.*?\s@(\d+)\s", manifest, re.M))
    line = f"DSOSetPackagingProbe  oscilloscope  zero-ok  plain  @{ordinal}  8  uint32_t handle, int32_t value\n"
    (tmp_path / "more.txt").write_text(manifest + line)
    # The table of the control exports is read from beside the manifest: a control is one more line there.
    controls = (SOURCE / "exports" / "controls.txt").read_text()
    control = "DSOSetPackagingProbe  200  byte  scope/packaging-probe  -  0  value:8 | packaging probe\n"
    (tmp_path / "controls.txt").write_text(controls + control)
    done = cmake_generate(tmp_path / "more.txt", tmp_path / "more.py")
    assert done.returncode == 0, done.stderr
    namespace = {}
    exec((tmp_path / "more.py").read_text(), namespace)
    assert namespace["EXPORTS"][-1] == ("DSOSetPackagingProbe", "oscilloscope", "zero-ok", "plain", None, 8,
                                        (("uint32_t", "handle"), ("int32_t", "value")))
    assert namespace["CONTROLS"][-1] == ("DSOSetPackagingProbe", "scope", "packaging-probe", False, False, "packaging probe", "",
                                         (("value", 8, 255),))
    (tmp_path / "controls.txt").write_text(controls + "DSOSetPackagingProbe  200  byte  scope/packaging-probe  -  0  level:8 | x\n")
    done = cmake_generate(tmp_path / "more.txt", tmp_path / "wrong.py")
    assert done.returncode != 0 and "are not the manifest's" in done.stderr, done.stderr
    # Every control says what *RST makes of it: without a reset value, or with one that does not fit, the
    # build stops.
    for reset, words in (("", "flags reset arguments"), ("256", "does not fit 8 bits"), ("never", "confirm")):
        line = "DSOSetPackagingProbe  200  byte  scope/packaging-probe  -  %s  value:8 | x\n" % reset
        (tmp_path / "controls.txt").write_text(controls + line)
        done = cmake_generate(tmp_path / "more.txt", tmp_path / "wrong.py")
        assert done.returncode != 0 and words in done.stderr, (reset, done.stderr)
    (tmp_path / "controls.txt").write_text(controls)
    (tmp_path / "bad.txt").write_text(manifest + "DSOSetPackagingProbe  oscilloscope  zero-ok\n")
    done = cmake_generate(tmp_path / "bad.txt", tmp_path / "bad.py")
    assert done.returncode != 0 and "bad.txt" in done.stderr
    assert not (tmp_path / "bad.py").exists() and list(tmp_path.glob("bad.py*")) == []


def source_copy(folder):
    """The files the package's build reads, copied, so that building leaves the source tree as it was."""
    for relative in ("python", "exports", "include", "cmake"):
        shutil.copytree(SOURCE / relative, folder / relative,
                        ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__",
                                                      "_exports.py"))
    for relative in ("CMakeLists.txt", "LICENSE"):
        shutil.copy(SOURCE / relative, folder / relative)
    return folder


def install_prefix(prefix):
    libdir = prefix / "lib"
    (libdir / "quorvin" / "sim").mkdir(parents=True)
    shutil.copy(LIBRARY, libdir / "libquorvin.so.1")
    shutil.copy(SIM, libdir / "quorvin" / "sim" / "libquorvindev.so.1")
    return libdir


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, env=clean_environment(),
                          **options)
    assert done.returncode == 0, f"{command}: {done.stdout}\n{done.stderr}"
    return done.stdout


def readme_shell_lines():
    """The packages of the Python section's first shell block (apt-get install ..., as root) and the command lines
    of its second, without their comments."""
    page = (SOURCE / "docs" / "python.md").read_text(encoding="utf-8")
    section = page.split("\n## Install and a first script\n", 1)[1].split("\n## ", 1)[0]
    blocks = [[line.split("  #", 1)[0].strip() for line in block.splitlines() if line.strip()]
              for block in re.findall(r"```sh\n(.*?)```", section, re.S)]
    assert len(blocks) >= 2 and len(blocks[0]) == 1 and blocks[0][0].startswith("apt-get install "), \
        "the Python section starts with the packages' line, then its shell commands"
    return set(blocks[0][0].split()[2:]), blocks[1]


def test_the_wheel_made_by_the_build_holds_the_generated_table_and_its_metadata():
    assert WHEEL.name == "quorvin-1.0.0.2-py3-none-any.whl"
    assert WHEEL.stat().st_mode & 0o044 == 0o044, "others can read the wheel"
    with zipfile.ZipFile(WHEEL) as archive:
        names = set(archive.namelist())
        assert {"quorvin/_exports.py", "quorvin/py.typed", "quorvin/lib.py", "quorvin/instrument.py"} <= names
        assert archive.read("quorvin/_exports.py") == (STAGED / "_exports.py").read_bytes()
        info = "quorvin-1.0.0.2.dist-info/"
        metadata = archive.read(info + "METADATA").decode()
        assert "\nVersion: 1.0.0.2\n" in metadata and "\nLicense: MIT\n" in metadata
        assert "\nRequires-Python: >=3.8\n" in metadata
        assert archive.read(info + "LICENSE") == (SOURCE / "LICENSE").read_bytes()
        assert "Root-Is-Purelib: true" in archive.read(info + "WHEEL").decode()
        # RECORD: every other file with its SHA-256 and size, as pip checks them.
        import base64
        import hashlib

        rows = [line.split(",") for line in archive.read(info + "RECORD").decode().splitlines()]
        recorded = {name for name, _, _ in rows}
        assert recorded == names
        for name, digest, size in rows:
            if name == info + "RECORD":
                assert digest == size == ""
                continue
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == ("sha256=" + expected, len(data)), name
    pyproject = (SOURCE / "python" / "pyproject.toml").read_text()
    assert re.search(r'^license = "MIT"$', pyproject, re.M)  # the SPDX identifier, once


@pytest.mark.parametrize("interpreter", ["python3", "pypy3"])
def test_the_wheel_installs_offline_into_a_plain_venv_and_reads_the_meter(tmp_path, interpreter):
    python = {"python3": PYTHON, "pypy3": PYPY}[interpreter]
    venv = tmp_path / "venv"
    run([python, "-m", "venv", str(venv)])
    run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "--no-cache-dir", str(WHEEL)])
    libdir = install_prefix(tmp_path / "prefix")
    work = tmp_path / "work"
    work.mkdir()
    out = run_example(str(venv / "bin" / "python"), work, {"QUORVIN_LIBRARY": str(libdir / "libquorvin.so.1")})
    check_example_output(out, work)
    show = "import quorvin, platform; print(quorvin.__version__, quorvin.__file__, platform.python_implementation())"
    version, location, implementation = run([str(venv / "bin" / "python"), "-c", show], cwd=work).split()
    assert version == "1.0.0.2" and location.startswith(str(venv))
    assert implementation == {"python3": "CPython", "pypy3": "PyPy"}[interpreter]


@pytest.mark.parametrize("interpreter", ["python3", "pypy3"])
def test_the_readme_commands_install_the_package_from_the_source_tree_offline(tmp_path, interpreter):
    """The Python section's commands as a newcomer types them (the apt-get line aside), in a copy of the source
    tree: a plain venv, and pip with the package's own backend, no setuptools. PyPy's Python 3.9 has no tomllib,
    so the backend reads pyproject.toml with its own reader there."""
    tree = source_copy(tmp_path / "source")
    home = tmp_path / "home"
    home.mkdir()
    packages, lines = readme_shell_lines()
    assert packages == {"cmake", "python3-venv"}
    for line in lines:
        command = [home.as_posix() + part[1:] if part.startswith("~/") else part for part in line.split()]
        python = {"python3": PYTHON, "pypy3": PYPY}[interpreter]
        run([python if command[0] == "python3" else command[0]] + command[1:], cwd=tree)
    venv = home / "quorvin-venv"
    assert not (tree / "python" / "quorvin" / "_exports.py").exists()  # made in the build, not the source
    show = "import quorvin; print(quorvin.__version__, quorvin.__file__)"
    version, location = run([str(venv / "bin" / "python"), "-c", show], cwd=tmp_path).split()
    assert version == "1.0.0.2" and location.startswith(str(venv))
    installed = Path(location).parent / "_exports.py"
    assert installed.read_bytes() == (STAGED / "_exports.py").read_bytes()
