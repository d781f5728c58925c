#!/usr/bin/env bash
# Every linux test program under valgrind memcheck, with the programs of ours they start (the quorvin tool): any
# memory error, and any leak (definite, indirect or possible), fails the program. The valgrind runs are ctest
# entries labelled memcheck (tests/CMakeLists.txt); this is the workflow preset that configures, builds and runs
# them. The last line is "N passed, N failed", counting ctest entries.
set -uo pipefail
cd "$(dirname "$0")/.."

log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake --workflow --preset linux-memcheck 2>&1 | tee "$log"
summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  echo "$((BASH_REMATCH[2] - BASH_REMATCH[1])) passed, ${BASH_REMATCH[1]} failed"
  [ "${BASH_REMATCH[1]}" -eq 0 ]
else
  echo "0 passed, 1 failed"
  exit 1
fi
