// The frequency plan for any 64-bit pattern taken as a double, against a plain transcription of the planning
// steps with the step-by-step cycle search; then the frequency command against the hostile device. Every plan
// must finish: the fuzzer's time-out catches one that does not.
#include <cmath>
#include <cstring>
#include <optional>

#include "data/generator.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Planned as 1 Hz below 1 Hz in magnitude and for not-a-number, a negative frequency as its magnitude; no
// plan once the cycle count passes 32767.
std::optional<quorvin::FrequencyPlan> Oracle(double frequency) {
  const double f = std::isnan(frequency) || std::fabs(frequency) < 1.0 ? 1.0 : std::fabs(frequency);
  const double r = 1.0 / f;
  double points;
  uint32_t divider = 0;
  int64_t cycles = 1;
  if (f > 100000.0) {
    const double h = 2e8 / f;
    int64_t k = 2;
    while (static_cast<double>(k) * h <= 4096.0) {
      ++cycles;
      ++k;
      if (cycles > 32767) return std::nullopt;  // infinity included: h is 0 there
    }
    points = std::trunc(static_cast<double>(cycles) * h);
  } else {
    divider = static_cast<uint32_t>(std::trunc(r * 48828.125));
    points = divider == 0 ? std::trunc(r * 2e8) : std::trunc((r * 1e8) / divider);
  }
  if (points > 4096) points = 4096;
  return quorvin::FrequencyPlan{divider, static_cast<int16_t>(points), static_cast<int16_t>(cycles)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const uint64_t bits = input.Word64();
  double frequency;
  std::memcpy(&frequency, &bits, sizeof frequency);
  const quorvin::DeviceHandle handle = input.Word32();

  const std::optional<quorvin::FrequencyPlan> plan = quorvin::PlanFrequency(frequency);
  const std::optional<quorvin::FrequencyPlan> expected = Oracle(frequency);
  HOSTILE_CHECK(plan.has_value() == expected.has_value(), "planned or refused against the transcription");
  if (plan) {
    HOSTILE_CHECK(plan->divider == expected->divider && plan->points == expected->points &&
                      plan->cycles == expected->cycles,
                  "a plan other than the transcription's");
    HOSTILE_CHECK(plan->points >= 2000 && plan->points <= 4096 && plan->cycles >= 1, "counts out of range");
  }

  const quorvin::DeviceLibrary device = hostile::Begin(input);
  Sentinel<int16_t> points;
  Sentinel<int16_t> cycles;
  const bool acknowledged = quorvin::SetFrequency(device, handle, frequency, points.get(), cycles.get());
  const uint32_t calls = hostile::Finish();
  if (plan) {
    HOSTILE_CHECK(*points.get() == plan->points && *cycles.get() == plan->cycles, "counts stored");
  } else {
    HOSTILE_CHECK(!acknowledged && points.Untouched() && cycles.Untouched() && calls == 0,
                  "a refused frequency stored or sent something");
  }
  if (quorvin::IsRefusedTransport(handle)) HOSTILE_CHECK(calls == 0, "a refused transport called the device");
  return 0;
}
