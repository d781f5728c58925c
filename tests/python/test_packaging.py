"""The package as a newcomer builds and installs it, and the README's example, run as it stands."""

import os
import re
import shutil
import subprocess
import sys
import zipfile


from conftest import LIBRARY, SIM, SOURCE, STAGED

PYTHON = "/usr/bin/python3"  # Debian's own, with python3-build, python3-setuptools and python3-venv


def readme_example():
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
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
    assert out == "1.651 V DC = 1.651 V\n"  # as the README says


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
    line = "DSOSetPackagingProbe  oscilloscope  zero-ok  plain  8  uint32_t handle, int32_t value\n"
    (tmp_path / "more.txt").write_text(manifest + line)
    # The table of the control exports is read from beside the manifest: a control is one more line there.
    controls = (SOURCE / "exports" / "controls.txt").read_text()
    control = "DSOSetPackagingProbe  200  byte  scope/packaging-probe  -  value:8 | packaging probe\n"
    (tmp_path / "controls.txt").write_text(controls + control)
    done = cmake_generate(tmp_path / "more.txt", tmp_path / "more.py")
    assert done.returncode == 0, done.stderr
    namespace = {}
    exec((tmp_path / "more.py").read_text(), namespace)
    assert namespace["EXPORTS"][-1] == ("DSOSetPackagingProbe", "oscilloscope", "zero-ok", "plain", None, 8,
                                        (("uint32_t", "handle"), ("int32_t", "value")))
    assert namespace["CONTROLS"][-1] == ("DSOSetPackagingProbe", "scope", "packaging-probe", False, False, "packaging probe", "",
                                         (("value", 8, 255),))
    (tmp_path / "controls.txt").write_text(controls + "DSOSetPackagingProbe  200  byte  scope/packaging-probe  -  level:8 | x\n")
    done = cmake_generate(tmp_path / "more.txt", tmp_path / "wrong.py")
    assert done.returncode != 0 and "are not the manifest's" in done.stderr, done.stderr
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
    shutil.copy(SOURCE / "CMakeLists.txt", folder / "CMakeLists.txt")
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


def test_built_with_python3_build_and_installed_in_a_plain_venv_offline(tmp_path):
    tree = source_copy(tmp_path / "source")
    dist = tmp_path / "dist"
    # The sdist first, then the wheel built from the unpacked sdist (which carries the generated table).
    run([PYTHON, "-m", "build", "--no-isolation", "--outdir", str(dist), str(tree / "python")])
    wheel = next(dist.glob("quorvin-1.0.0.2-py3-none-any.whl"))
    assert next(dist.glob("quorvin-1.0.0.2.tar.gz"))
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {"quorvin/_exports.py", "quorvin/py.typed", "quorvin/lib.py", "quorvin/instrument.py"} <= names
        assert archive.read("quorvin/_exports.py") == (STAGED / "_exports.py").read_bytes()
    venv = tmp_path / "venv"
    run([PYTHON, "-m", "venv", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--no-index", str(wheel)])
    libdir = install_prefix(tmp_path / "prefix")
    work = tmp_path / "work"
    work.mkdir()
    out = run_example(str(venv / "bin" / "python"), work,
                      {"QUORVIN_LIBRARY": str(libdir / "libquorvin.so.1")})
    check_example_output(out, work)


def test_pip_install_of_the_source_folder_offline(tmp_path):
    tree = source_copy(tmp_path / "source")
    venv = tmp_path / "venv"
    run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", "./python"], cwd=tree)
    assert not (tree / "python" / "quorvin" / "_exports.py").exists()  # made in the build, not the source
    show = "import quorvin; print(quorvin.__version__, quorvin.__file__)"
    out = run([str(venv / "bin" / "python"), "-c", show], cwd=tmp_path)
    version, location = out.split()
    assert version == "1.0.0.2" and location.startswith(str(venv))
