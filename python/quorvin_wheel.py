"""Writes the quorvin wheel with the standard library alone (a wheel is a zip with metadata), and is the
package's build backend, so that neither setuptools nor the wheel or build modules are needed anywhere.

    python3 quorvin_wheel.py --package <folder with quorvin/> --version 1.0.0.2 --output <file.whl>

writes the wheel of an already staged package (the CMake build's target quorvin_wheel does this with the
package staged in the build tree, its _exports.py generated from the export manifest). As a build backend
(pyproject.toml), `pip install ./python` from the source tree generates quorvin/_exports.py with cmake
(cmake/PythonExports.cmake, the one reader of the manifest) into the build, never into the source tree.

The metadata comes from pyproject.toml beside this file; the version from the project's CMakeLists.txt.
Runs with any Python 3.8 or later.
"""

import argparse
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
NAME = "quorvin"
TAG = "py3-none-any"
# Fixed times and modes, so that the same input gives the same wheel byte for byte.
STAMP = (2026, 1, 1, 0, 0, 0)


def _toml_value(text):
    text = text.strip()
    if text.startswith("["):
        return re.findall(r'"((?:[^"\\]|\\.)*)"', text)
    if text.startswith('"'):
        return re.match(r'"((?:[^"\\]|\\.)*)"', text).group(1)
    return text


def read_pyproject(path):
    """The tables of pyproject.toml: tomllib where the Python has it (3.11+), else a reader of the plain
    forms that this file uses (strings, arrays of strings, [table] headers)."""
    with open(path, "rb") as stream:
        data = stream.read()
    try:
        import tomllib

        return tomllib.loads(data.decode("utf-8"))
    except ImportError:
        pass
    tables = {}
    table = tables
    pending = None
    for raw in data.decode("utf-8").splitlines():
        line = raw.split(" #", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if pending is not None:
            key, collected = pending
            collected += " " + line
            if line.strip().endswith("]"):
                table[key] = _toml_value(collected)
                pending = None
            else:
                pending = (key, collected)
            continue
        if not line.strip():
            continue
        header = re.match(r"^\[([^\]]+)\]$", line.strip())
        if header:
            table = tables
            for part in header.group(1).split("."):
                table = table.setdefault(part.strip().strip('"'), {})
            continue
        key, _, value = line.partition("=")
        key = key.strip().strip('"')
        if value.strip().startswith("[") and not value.strip().endswith("]"):
            pending = (key, value)
        else:
            table[key] = _toml_value(value)
    return tables


def project_version():
    """The project's version, written once in the top-level CMakeLists.txt."""
    with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        found = re.search(r"project\(\s*Quorvin\s+VERSION\s+([0-9.]+)", cmake_lists.read())
    if not found:
        raise RuntimeError("no project(Quorvin VERSION ...) in the top-level CMakeLists.txt")
    return found.group(1)


def metadata(version):
    project = read_pyproject(os.path.join(HERE, "pyproject.toml"))["project"]
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {version}",
        f"Summary: {project['description']}",
        f"License: {project['license']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {requirement}; extra == "{extra}"' for requirement in requirements]
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(HERE, project["readme"]), encoding="utf-8") as readme:
        return "\n".join(lines) + "\n\n" + readme.read()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def write_wheel(package_root, version, output):
    """Writes the wheel of package_root/quorvin/ (every file but caches) to output, through a temporary in the
    same folder renamed into place, so that a reader never sees half of it."""
    dist_info = f"{NAME}-{version}.dist-info"
    files = []
    package = os.path.join(package_root, NAME)
    for folder, subfolders, names in os.walk(package):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".tmp")):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as stream:
                files.append((os.path.relpath(path, package_root).replace(os.sep, "/"), stream.read()))
    if not any(name == f"{NAME}/_exports.py" for name, _ in files):
        raise RuntimeError(f"{package}/_exports.py is missing: generate it from the export manifest first")
    with open(os.path.join(TOP, "LICENSE"), "rb") as stream:
        license_text = stream.read()
    files.append((f"{dist_info}/METADATA", metadata(version).encode("utf-8")))
    files.append((f"{dist_info}/LICENSE", license_text))
    wheel = f"Wheel-Version: 1.0\nGenerator: quorvin_wheel.py\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    files.append((f"{dist_info}/WHEEL", wheel.encode()))
    record = "".join(_record_line(name, data) + "\n" for name, data in files) + f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode()))

    folder = os.path.dirname(os.path.abspath(output))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".wheel-", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as stream, zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, data in files:
                info = zipfile.ZipInfo(name, STAMP)
                info.external_attr = 0o644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data)
        # A new file's usual mode (mkstemp makes it private), so that other users can install the wheel too.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
    return output


def wheel_name(version):
    return f"{NAME}-{version}-{TAG}.whl"


# ---- The build backend (PEP 517): pip install ./python ---------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = project_version()
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building the quorvin package from the source tree needs cmake")
    with tempfile.TemporaryDirectory() as staging:
        shutil.copytree(os.path.join(HERE, NAME), os.path.join(staging, NAME),
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "_exports.py"))
        subprocess.run([cmake, f"-DMANIFEST={os.path.join(TOP, 'exports', 'exports.txt')}",
                        f"-DHEADER={os.path.join(TOP, 'include', 'quorvin.h')}",
                        f"-DOUTPUT={os.path.join(staging, NAME, '_exports.py')}", f"-DVERSION={version}",
                        "-P", os.path.join(TOP, "cmake", "PythonExports.cmake")], check=True)
        write_wheel(staging, version, os.path.join(wheel_directory, wheel_name(version)))
    return wheel_name(version)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Writes the quorvin wheel of a staged package.")
    parser.add_argument("--package", required=True, help="the folder that holds quorvin/")
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True, help="the wheel file to write")
    arguments = parser.parse_args(argv)
    write_wheel(arguments.package, arguments.version, arguments.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
