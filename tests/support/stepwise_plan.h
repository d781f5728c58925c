// The generator's frequency plan written out the plain way, step by step, with the cycle search walked one
// period at a time. The tests compare the library's plan with it; the benchmark measures it beside the
// library.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "data/generator.h"

namespace stepwise {

inline std::optional<quorvin::FrequencyPlan> Plan(double frequency) {
  double f = frequency;
  if (std::isnan(f) || std::fabs(f) < 1.0) f = 1.0;
  if (f < 0) f = -f;  // a negative frequency is planned as its magnitude
  const double r = 1.0 / f;
  int32_t points;
  int32_t cycles;
  uint32_t divider;
  if (f > 100000.0) {
    const double h = 2e8 / f;
    int32_t g = 1;
    for (int32_t k = 2; k * h <= 4096.0; ++k) {
      g = g + 1;
      if (g > 32767) return std::nullopt;  // the cycle count no longer fits 16 signed bits
    }
    points = static_cast<int32_t>(g * h);
    cycles = g;
    divider = 0;
  } else {
    const int32_t n = static_cast<int32_t>(r * 48828.125);
    if (n == 0) {
      points = static_cast<int32_t>(r * 2e8);
    } else {
      const double product = r * 1e8;
      points = static_cast<int32_t>(product / n);
    }
    cycles = 1;
    divider = static_cast<uint32_t>(n);
  }
  if (points > 4096) points = 4096;
  return quorvin::FrequencyPlan{divider, static_cast<int16_t>(points), static_cast<int16_t>(cycles)};
}

}  // namespace stepwise
