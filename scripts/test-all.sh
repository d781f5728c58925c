#!/usr/bin/env bash
# Sets up what is missing, then runs every workflow preset (configure, build, test; CMakePresets.json):
#   linux           libquorvin.so.1 and its tests; installs to a scratch prefix, builds and runs a consumer
#                   against it both ways, builds the Debian packages and checks them with lintian
#   linux-sanitize  the same tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#   linux-tsan      the same under ThreadSanitizer
#   win32           QuorvinDLL.dll and its tests, run under Wine; the zip, its import libraries and a consumer
#   fuzz            every libFuzzer target for 20 seconds (in parallel) and its regression inputs
#   linux-memcheck  the linux test programs under valgrind memcheck
# The last line sums up the tests of every run: "N passed, N failed" (a run that fails before its tests counts
# as one failure).
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh || exit 1

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

passed=0
failed=0
start=$(date +%s)
for workflow in linux linux-sanitize linux-tsan win32 fuzz linux-memcheck; do
  echo "=== $workflow"
  log=$(mktemp)
  workflow_start=$(date +%s)
  cmake --workflow --preset "$workflow" 2>&1 | tee "$log"
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ "$workflow" = fuzz ]; then  # what each target did, from ctest's full log: "fuzz_transport: 57830 runs in 21 s"
    awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Done [0-9]+ runs in/{print name ": " $2 " runs in " $5 " s"}' \
      build/fuzz/Testing/Temporary/LastTest.log
  fi
  rm -f "$log"
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    echo "$workflow: failed before its tests"
    failed=$((failed + 1))
  fi
  echo "$workflow took $(($(date +%s) - workflow_start)) s"
done

echo "all took $(($(date +%s) - start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
