"""The build hook: quorvin/_exports.py is generated from the library's export manifest and header by
cmake/PythonExports.cmake (the one reader of the manifest), into the build, never into the source tree.

From the source tree (pip install ./python, python3 -m build) the manifest is ../exports/exports.txt; an
sdist carries the generated file instead, and the version with it.
"""

import os
import re
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
MANIFEST = os.path.join(TOP, "exports", "exports.txt")
HEADER = os.path.join(TOP, "include", "quorvin.h")
SCRIPT = os.path.join(TOP, "cmake", "PythonExports.cmake")
GENERATED = os.path.join("quorvin", "_exports.py")


CONTROLS = os.path.join(TOP, "exports", "controls.txt")  # read by the script from beside the manifest


def in_source_tree():
    return all(os.path.isfile(path) for path in (MANIFEST, CONTROLS, HEADER, SCRIPT))


def version():
    if in_source_tree():  # the project's version, written once in its top-level CMakeLists.txt
        with open(os.path.join(TOP, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
            found = re.search(r"project\(\s*Quorvin\s+VERSION\s+([0-9.]+)", cmake_lists.read())
        if not found:
            raise RuntimeError("no project(Quorvin VERSION ...) in the top-level CMakeLists.txt")
        return found.group(1)
    with open(os.path.join(HERE, GENERATED), encoding="utf-8") as generated:
        return re.search(r'^VERSION = "([0-9.]+)"', generated.read(), re.M).group(1)


def generate(output):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building the quorvin package from the source tree needs cmake")
    subprocess.run([cmake, f"-DMANIFEST={MANIFEST}", f"-DHEADER={HEADER}", f"-DOUTPUT={output}",
                    f"-DVERSION={version()}", "-P", SCRIPT], check=True)


class BuildPy(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, GENERATED)
        if in_source_tree():
            generate(os.path.abspath(target))
        elif not os.path.isfile(target):
            raise RuntimeError(f"{GENERATED} is missing and there is no export manifest to make it from")


class Sdist(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if in_source_tree():
            generate(os.path.abspath(os.path.join(base_dir, GENERATED)))


setup(
    version=version(),
    packages=["quorvin"],
    package_data={"quorvin": ["py.typed"]},
    cmdclass={"build_py": BuildPy, "sdist": Sdist},
)
