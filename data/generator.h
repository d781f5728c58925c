// The signal generator: the frequency plan and the waveform download.
//
// Frequency plan. For a wanted frequency the generator needs a clock divider (sent as command 60, value word
// = divider) and two counts that the caller keeps: how many points the waveform table has and how many
// periods (cycles) they span. Divider 0 clocks the table at 2e8 samples/s, divider N >= 1 at 1e8 / N. Every
// step is one double-precision operation rounded to nearest, in this order (f the wanted frequency, trunc
// toward zero):
// clang-format off
//   f < 1 Hz in magnitude, or not a number: f = 1; a negative f of 1 Hz or more: its magnitude
//   r = 1 / f
//   f > 100000 (high band): h = 2e8 / f;
//                           g = the largest whole number >= 1 with (g * h) <= 4096 after rounding;
//                           points = trunc(g * h), cycles = g, divider 0
//   otherwise (low band):   N = trunc(r * 48828.125);
//                           points = trunc(r * 2e8) when N = 0, else trunc((r * 1e8) / N);
//                           cycles 1, divider N
//   points above 4096 become 4096
// clang-format on
// Frequencies whose cycle count does not fit 16 signed bits (from about 1.6e9 Hz on, and infinity) have no
// plan and are refused.
//
// Waveform download. The stream is announced with
//   A2 00 00 00 | byte count (LE32) | 9 (LE32)
// and, only when the reply word is the acknowledgement 0x84, written in chunks of 4096 bytes: the caller's
// 16-bit samples as they stand in memory, low byte first.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "quorvin.h"  // QUORVIN_GENERATOR_MAX_POINTS, QUORVIN_GENERATOR_MAX_CYCLES: the planner's limits
#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kFrequencyCode = 60;
inline constexpr uint32_t kDownloadAnnouncementValue = 9;

struct FrequencyPlan {
  uint32_t divider;
  int16_t points;
  int16_t cycles;
};

namespace plan {

inline constexpr double kLeastFrequency = 1.0;
inline constexpr double kBandLimit = 100000.0;
inline constexpr double kDividedRate = 1e8;
inline constexpr double kUndividedRate = 2e8;
inline constexpr double kMostPoints = QUORVIN_GENERATOR_MAX_POINTS;
inline constexpr double kDividerScale = kUndividedRate / kMostPoints;  // 48828.125 for 4096 points, exactly
inline constexpr int32_t kMostCycles = QUORVIN_GENERATOR_MAX_CYCLES;

// Truncation toward zero, for values known to lie well inside the 32-bit range.
inline int32_t Trunc(double value) {
  return static_cast<int32_t>(value);
}

// The largest whole g >= 1 with fl(g * h) <= kMostPoints, or nullopt when it exceeds kMostCycles. fl(g * h)
// grows with g, so the answer is the whole part of kMostPoints / h give or take one, and the exact products
// on either side settle it. The quotient can fall just short of the answer, since g * h a little above 4096
// (the most points) may still round to 4096: at 4541015.625 Hz (93 periods of 4096 / 93 samples) 4096 / h
// truncates to 92. The correctly rounded quotient never overshoots the answer; the second comparison makes
// sure of it all the same.
inline std::optional<int32_t> WholePeriods(double h) {
  const double quotient = kMostPoints / h;
  if (!(quotient < kMostCycles + 2.0)) return std::nullopt;  // infinity and h = 0 included
  int32_t g = Trunc(quotient);
  if ((g + 1) * h <= kMostPoints) {
    g += 1;
  } else if (g * h > kMostPoints) {
    g -= 1;
  }
  if (g > kMostCycles) return std::nullopt;
  return g < 1 ? 1 : g;
}

}  // namespace plan

// The plan for `frequency` hertz; nullopt when the cycle count would not fit 16 signed bits. Every frequency
// costs the same few operations. Inline, so that the plan reaches its caller in registers: returned from a
// call, the optional's small field stores would be read back as wider words, which stalls store forwarding.
inline std::optional<FrequencyPlan> PlanFrequency(double frequency) {
  using namespace plan;
  double f = std::fabs(frequency);
  if (!(f >= kLeastFrequency)) f = kLeastFrequency;  // not-a-number fails the comparison too
  const double r = 1.0 / f;

  int32_t points;
  int32_t cycles;
  uint32_t divider;
  if (f > kBandLimit) {
    const double h = kUndividedRate / f;
    const std::optional<int32_t> g = WholePeriods(h);
    if (!g) return std::nullopt;
    points = Trunc(*g * h);  // at most kMostPoints
    cycles = *g;
    divider = 0;
  } else {
    const int32_t n = Trunc(r * kDividerScale);  // 0 to 48828
    points = n == 0 ? Trunc(r * kUndividedRate) : Trunc((r * kDividedRate) / n);
    cycles = 1;
    divider = static_cast<uint32_t>(n);
  }
  if (points > kMostPoints) points = static_cast<int32_t>(kMostPoints);
  return FrequencyPlan{divider, static_cast<int16_t>(points), static_cast<int16_t>(cycles)};
}

// Stores the plan's cycle and point counts, then sends the divider: true when acknowledged (the counts are
// stored either way). Null `points` or `cycles`, or a refused frequency: false, nothing stored, nothing sent.
Outcome SetFrequency(const DeviceLibrary& device, DeviceHandle handle, double frequency, int16_t* points,
                     int16_t* cycles);

// Announces a stream of `length` bytes with value word `value` and, when the instrument acknowledges, writes
// the bytes at `data` in chunks. True when the stream was written.
Outcome AnnouncedWrite(const DeviceLibrary& device, DeviceHandle handle, uint32_t value, const void* data,
                       uint32_t length);

// Downloads `count & 0xFFFF` samples: true when written. Null `samples` with a nonzero sample count: false,
// nothing sent.
Outcome Download(const DeviceLibrary& device, DeviceHandle handle, int32_t count, const uint16_t* samples);

}  // namespace quorvin
