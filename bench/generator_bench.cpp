// The frequency plan beside the step-by-step search it replaces, at 1 kHz (low band, no search) and at
// 200 MHz (4096 periods: the longest search below the refused frequencies).
#include <benchmark/benchmark.h>

#include "data/generator.h"
#include "support/stepwise_plan.h"

namespace {

void PlanFrequency(benchmark::State& state, double frequency) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(frequency);
    benchmark::DoNotOptimize(quorvin::PlanFrequency(frequency));
  }
}
BENCHMARK_CAPTURE(PlanFrequency, 1kHz, 1e3);
BENCHMARK_CAPTURE(PlanFrequency, 200MHz, 2e8);

void StepByStepPlan(benchmark::State& state, double frequency) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(frequency);
    benchmark::DoNotOptimize(stepwise::Plan(frequency));
  }
}
BENCHMARK_CAPTURE(StepByStepPlan, 1kHz, 1e3);
BENCHMARK_CAPTURE(StepByStepPlan, 200MHz, 2e8);

}  // namespace
