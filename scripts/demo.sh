#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is missing, builds the library, the virtual
# instrument and the quorvin tool (linux preset, tests not built), and runs a short session against the
# virtual instrument. It leaves screenshot.bmp in the repository's top folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target quorvin_tool -j "$(nproc)" >/dev/null
build/linux/quorvin --sim demo
