#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs the demo's packages (scripts/packages.txt, the "demo"
# lines: no test tools), configures and builds the demo preset (the library, the virtual instrument, the quorvin
# tool and the USB device library in build/linux; no tests, benchmarks or API reference), and runs a short
# session against the virtual instrument. It leaves screenshot.bmp in the repository's top folder. The install
# and package commands of docs/install.md then work on build/linux as they stand.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh demo
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null
build/linux/quorvin --sim demo
