#!/usr/bin/env bash
# A longer fuzz run than the test command's: every fuzz target (or the ones named) for SECONDS, all at once.
#
#   scripts/fuzz.sh 600                      every target for ten minutes
#   scripts/fuzz.sh 3600 screen_shoot mixed  two targets for an hour
#
# The inputs the fuzzer finds are kept in build/fuzz/long/<target>/ from one run to the next (remove the folder
# to start from the seed corpus again); an input that crashes is written to build/fuzz/long/artifacts/. Keep it
# as tests/fuzz/regressions/<target>/<what-it-found> once the fault is mended.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc)" >/dev/null || { echo "fuzz: build failed"; exit 1; }

bin=build/fuzz/tests/fuzz
long=build/fuzz/long
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$bin"/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi
mkdir -p "$long/artifacts"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$long/$target"
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$long/artifacts/$target-" "$long/$target" "tests/fuzz/corpus/$target" >"$long/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^Done [0-9]+ runs' "$long/$target.log" | tail -n 1)"
  else
    echo "$target: FAILED, see $long/$target.log"
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ]
