#!/usr/bin/env bash
# The test command: installs what the tests need (scripts/packages.txt, the "test" lines), then runs every
# workflow preset (configure, build, test; CMakePresets.json):
#   linux           libquorvin.so.1 and its tests; installs to a scratch prefix, builds and runs a consumer
#                   against it both ways, builds the Debian packages and checks them with lintian
#   linux-sanitize  the same tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#   linux-tsan      the same under ThreadSanitizer
#   win32           QuorvinDLL.dll and its tests, run under Wine; the zip, its import libraries and a consumer
#   fuzz            every libFuzzer target for 20 seconds (in parallel) and its regression inputs
#   linux-memcheck  the linux test programs under valgrind memcheck
# Each run is counted from ctest's JUnit report (build/<tree>/junit/<preset>.xml), the Python tests case by case
# from pytest's own reports (scripts/test-summary.py). Every skipped test is listed with its reason. The last
# line sums up all runs: "N passed, N failed", or "N passed, N failed, N skipped" when tests were skipped (a run
# that fails before its tests counts as one failure). build/test-summary.json keeps the counts and times of
# each run for scripts/figures.sh, and build/fuzz-runs.txt the runs of each fuzz target. A whole run on fewer
# processors than the machine has (taskset -c 0-3 bash scripts/test-all.sh: 4 jobs) keeps its summary in
# build/test-summary-N-cores.json instead, so that figures.md shows its time beside the whole machine's.
#   test-all.sh [PRESET...]   only the given workflow presets (summary in build/test-summary-partial.json)
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh test || exit 1

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

workflows=("$@")
summary=build/test-summary-partial.json  # a run of some presets leaves the whole run's summary as it was
if [ ${#workflows[@]} -eq 0 ]; then
  workflows=(linux linux-sanitize linux-tsan win32 fuzz linux-memcheck)
  summary=build/test-summary.json
  if [ "$(nproc)" -lt "$(nproc --all)" ]; then
    summary=build/test-summary-$(nproc)-cores.json
  fi
fi

mkdir -p build
rm -f "$summary"
start=$(date +%s)
for workflow in "${workflows[@]}"; do
  echo "=== $workflow"
  tree=build/${workflow%-memcheck}  # linux-memcheck tests the linux tree
  rm -rf "$tree/junit"
  workflow_start=$(date +%s)
  before_tests=()
  fresh=()
  [ -f "$tree/CMakeCache.txt" ] || fresh=(--fresh)  # configured and built from nothing
  cmake --workflow --preset "$workflow" 2>&1 | tee "build/$workflow.log"
  if ! grep -q '^Test project ' "build/$workflow.log"; then
    before_tests=(--failed-before-tests)  # configure or build failed: ctest never started
  fi
  if [ "$workflow" = fuzz ]; then  # what each target did, from ctest's full log: "fuzz_transport: 57830 runs in 21 s"
    awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Done [0-9]+ runs in/{print name ": " $2 " runs in " $5 " s"}' \
      build/fuzz/Testing/Temporary/LastTest.log | tee build/fuzz-runs.txt
  fi
  seconds=$(($(date +%s) - workflow_start))
  python3 scripts/test-summary.py "$workflow" "$tree/junit/$workflow.xml" --seconds "$seconds" \
    --json "$summary" "${before_tests[@]}" "${fresh[@]}"
  echo "$workflow took $seconds s"
done

seconds=$(($(date +%s) - start))
echo "all took $seconds s"
python3 scripts/test-summary.py --total "$summary" --seconds "$seconds"
