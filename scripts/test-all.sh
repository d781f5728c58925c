#!/usr/bin/env bash
# Sets up what is missing, builds both forms of the library and runs every test:
#   linux           libquorvin.so.1 and its tests
#   linux-sanitize  the same under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#   linux-tsan      the same under ThreadSanitizer
#   win32           QuorvinDLL.dll and its tests, run under Wine
#   fuzz            every libFuzzer target for 20 seconds (in parallel) and its regression inputs
#   memcheck        the linux test programs under valgrind memcheck (scripts/memcheck.sh)
# The last line sums up every test run: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh || exit 1

# One Wine prefix, made before the tests run in parallel.
export WINEPREFIX="${WINEPREFIX:-${HOME:-/tmp}/.wine-quorvin}"
if [ ! -d "$WINEPREFIX" ]; then
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1 || true
fi

passed=0
failed=0
for preset in linux linux-sanitize linux-tsan win32 fuzz; do
  echo "=== $preset"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$(nproc)"; then
    echo "$preset: build failed"
    failed=$((failed + 1))
    continue
  fi
  log=$(mktemp)
  ctest --preset "$preset" -j "$(nproc)" 2>&1 | tee "$log"
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ "$preset" = fuzz ]; then  # what each target did, from ctest's full log: "fuzz_transport: 57830 runs in 21 s"
    awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /^Done [0-9]+ runs in/{print name ": " $2 " runs in " $5 " s"}' \
      build/fuzz/Testing/Temporary/LastTest.log
  fi
  rm -f "$log"
  if [[ "$summary" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    echo "$preset: no test summary"
    failed=$((failed + 1))
  fi
done

echo "=== memcheck"
log=$(mktemp)
bash scripts/memcheck.sh 2>&1 | tee "$log"
if [[ "$(tail -n 1 "$log")" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=$((passed + BASH_REMATCH[1]))
  failed=$((failed + BASH_REMATCH[2]))
else
  echo "memcheck: no summary"
  failed=$((failed + 1))
fi
rm -f "$log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
