#!/usr/bin/env bash
# Every linux test program under valgrind memcheck, with the programs of ours they start (the quorvin tool): any
# memory error, and any leak (definite, indirect or possible), fails the program. The valgrind runs are ctest
# entries labelled memcheck (tests/CMakeLists.txt); this is the workflow preset that configures, builds and runs
# them. The last line is "N passed, N failed" (", N skipped" when some were), counted from ctest's JUnit report.
set -uo pipefail
cd "$(dirname "$0")/.."
exec scripts/test-all.sh linux-memcheck
