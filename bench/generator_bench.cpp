// The frequency plan beside the step-by-step search it replaces, at 1 kHz (low band, no search) and at
// 200 MHz (4096 periods: the longest search below the refused frequencies). Both are called the same way: an
// inline function of a header, its frequency hidden from the optimiser, its whole result kept.
#include <benchmark/benchmark.h>

#include "data/generator.h"
#include "support/stepwise_plan.h"

namespace {

template <typename Plan>
void Planning(benchmark::State& state, Plan plan) {
  double frequency = static_cast<double>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(frequency);
    benchmark::DoNotOptimize(plan(frequency));
  }
}

void BM_PlanFrequency(benchmark::State& state) {
  Planning(state, [](double frequency) { return quorvin::PlanFrequency(frequency); });
}
BENCHMARK(BM_PlanFrequency)->Arg(1000)->Arg(200000000);

void BM_PlanLoop(benchmark::State& state) {
  Planning(state, [](double frequency) { return stepwise::Plan(frequency); });
}
BENCHMARK(BM_PlanLoop)->Arg(1000)->Arg(200000000);

}  // namespace
