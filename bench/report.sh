#!/usr/bin/env bash
# The performance table: every figure measured side by side in one run, beside its goal.
#
#   bash bench/report.sh [BUILD_DIR]     (default build/linux; build it first with the linux preset)
#
# Google Benchmark medians (10 repetitions, pinned to one CPU with taskset) for the screen conversion and the
# frequency plan; callgrind instruction counts of the shipped library's calls and of the floor program's same
# device calls (bench/floor.cpp against the answer-at-once device of bench/floor_device.cpp); heap
# allocations per call; the screenshot's time beside its floor. Set QUORVIN_BENCH_CPU to pin elsewhere.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
cpu=${QUORVIN_BENCH_CPU:-2}
bench=$build/bench/quorvin_bench
floor=$build/bench/quorvin_floor
for program in "$bench" "$floor"; do
  [[ -x $program ]] || { echo "report.sh: $program is missing; build the linux preset first" >&2; exit 1; }
done
command -v valgrind > /dev/null || { echo "report.sh: valgrind is needed for the instruction counts" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pin() { taskset -c "$cpu" "$@"; }

row() { printf '%-66s %10s   %s\n' "$1" "$2" "$3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# ---- Google Benchmark ---------------------------------------------------------------------------------------
pin "$bench" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true --benchmark_format=csv \
  > "$scratch/bench.csv" 2> /dev/null
median() { awk -F, -v name="\"$1_median\"" '$1 == name { print $3 }' "$scratch/bench.csv"; }  # real time, ns
chosen=$(median BM_ScreenToBitmap) table=$(median BM_ScreenToBitmapTable) copy=$(median BM_Memcpy230454)
plan_low=$(median BM_PlanFrequency/1000) loop_low=$(median BM_PlanLoop/1000)
plan_high=$(median BM_PlanFrequency/200000000) loop_high=$(median BM_PlanLoop/200000000)

# ---- callgrind: instructions per call ---------------------------------------------------------------------------
calls=100
instructions() {  # OPERATION library|floor -> instructions per call
  LD_BIND_NOW=1 valgrind --tool=callgrind --collect-atstart=no --toggle-collect=MeasuredCalls \
    --callgrind-out-file="$scratch/callgrind.out" "$floor" calls "$1" "$2" "$calls" 2> /dev/null
  awk -v n="$calls" '/^summary:/ { printf "%.0f", $2 / n }' "$scratch/callgrind.out"
}

printf '%-66s %10s   %s\n' "what" "measured" "goal"
row "screen conversion (chosen path) / memcpy of 230454 bytes" "$(ratio "$chosen" "$copy")" "<= 1.5"
row "  chosen path, table path, memcpy (ns)" "$(printf '%.0f %.0f %.0f' "$chosen" "$table" "$copy")" ""
row "frequency plan / step-by-step loop at 1 kHz" "$(ratio "$plan_low" "$loop_low")" "<= 1.2"
row "  plan, loop (ns)" "$(printf '%.2f %.2f' "$plan_low" "$loop_low")" ""
row "frequency plan / step-by-step loop at 200 MHz" "$(ratio "$plan_high" "$loop_high")" "<= 0.02"
row "  plan, loop (ns)" "$(printf '%.2f %.0f' "$plan_high" "$loop_high")" ""
for case in "set-volt-div:DSOSetVOLTDIV:1.3" "meter-block:block read of DMMGetInfo:1.5" \
            "device-info-block:block read of ZRGetDeviceInfo:1.5" "settings-block:block read of DSOUploadSetting:1.5" \
            "meter:DMMGetInfo, frame decoding included:" "device-info:ZRGetDeviceInfo, decoding included:" \
            "settings:DSOUploadSetting, exchanges included:"; do
  IFS=: read -r operation name goal <<< "$case"
  library=$(instructions "$operation" library) floor_cost=$(instructions "$operation" floor)
  row "instructions of $name / floor" "$(ratio "$library" "$floor_cost")" "${goal:+<= $goal}"
  row "  library, floor (instructions per call)" "$library $floor_cost" ""
done
for case in "set-volt-div:DSOSetVOLTDIV:0" "meter:DMMGetInfo:0" "device-info:ZRGetDeviceInfo:0" \
            "settings:DSOUploadSetting:0" "screenshot:ZRScreenShoot:<= 1"; do
  IFS=: read -r operation name goal <<< "$case"
  read -r library _ < <("$floor" allocations "$operation")
  row "heap allocations per call of $name" "$library" "$goal"
done
screenshot=$(pin "$floor" time screenshot library) screenshot_floor=$(pin "$floor" time screenshot floor)
row "ZRScreenShoot to /dev/null / (604 device calls, memcpy, write)" \
  "$(ratio "$screenshot" "$screenshot_floor")" "<= 1.4"
row "  library, floor (ns)" "$(printf '%.0f %.0f' "$screenshot" "$screenshot_floor")" ""
