#!/usr/bin/env bash
# Runs every test program of the linux preset under valgrind memcheck, and the programs of ours they start (the
# quorvin tool): any memory error, and any leak (definite, indirect or possible), fails the program. The
# programs are the tests ctest knows whose command is a program built in build/linux (the export checks, which
# run cmake, are left out); they run in parallel. A test that ctest runs under umockdev-wrapper runs as
# `umockdev-wrapper valgrind ... program`.
#
#   scripts/memcheck.sh            builds the linux preset first if needed
#
# The last line is "N passed, N failed", counting programs.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/linux

if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset linux >/dev/null || exit 1; fi
cmake --build --preset linux -j "$(nproc)" >/dev/null || { echo "linux: build failed"; echo "0 passed, 1 failed"; exit 1; }

suppressions=$PWD/tests/usb/valgrind.supp  # GLib's threads alive at a test child's exit
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# name <TAB> working directory <TAB> wrapper <TAB> command, for every test whose program is one of ours.
mapfile -t tests < <(cd "$build" && ctest --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.getcwd()
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    wrapper = "-"
    if command and os.path.basename(command[0]) == "umockdev-wrapper":
        wrapper, command = command[0], command[1:]
    if not command or not os.path.realpath(command[0]).startswith(build + os.sep):
        continue
    folder = build
    for item in test.get("properties", []):
        if item["name"] == "WORKING_DIRECTORY":
            folder = item["value"]
    print(test["name"], folder, wrapper, " ".join(command), sep="\t")
')

run_one() {
  local name=$1 folder=$2 wrapper=$3 command=$4 log=$5
  [ "$wrapper" = - ] && wrapper=""
  (cd "$folder" && $wrapper valgrind --quiet --suppressions="$suppressions" --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --trace-children=yes --trace-children-skip='/bin/*,/usr/*' \
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes $command) >"$log" 2>&1
}

start=$(date +%s)
pids=()
for i in "${!tests[@]}"; do
  IFS=$'\t' read -r name folder wrapper command <<<"${tests[$i]}"
  run_one "$name" "$folder" "$wrapper" "$command" "$logs/$i.log" &
  pids+=($!)
done

passed=0
failed=0
for i in "${!tests[@]}"; do
  IFS=$'\t' read -r name _ _ _ <<<"${tests[$i]}"
  if wait "${pids[$i]}"; then
    echo "memcheck $name: passed"
    passed=$((passed + 1))
  else
    echo "memcheck $name: FAILED"
    tail -n 60 "$logs/$i.log"
    failed=$((failed + 1))
  fi
done
echo "memcheck took $(($(date +%s) - start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
