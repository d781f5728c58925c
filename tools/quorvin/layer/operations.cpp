#include "tools/quorvin/layer/operations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/generator.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/text.h"

namespace tool {

std::string Slot(const Session& session) {
  return "the instrument at slot " + std::to_string(session.slot());
}

std::vector<uint8_t> DeviceList(const Session& session) {
  // Zeroed first, so a slot the export does not write reads as holding no instrument.
  std::vector<uint8_t> list(QUORVIN_DEVICE_LIST_SIZE, 0);
  QUORVIN_EXPORT(session, ZRGetUSBDeviceList)(list.data());
  return list;
}

DeviceInfo ReadInfo(const Session& session) {
  return ReadInfo(session, session.handle());
}

DeviceInfo ReadInfo(const Session& session, uint32_t slot) {
  DeviceInfo info{};
  if (QUORVIN_EXPORT(session, ZRGetDeviceInfo)(slot, &info) != 0)
    throw Failure("ZRGetDeviceInfo could not read the device information from the instrument at slot " +
                  std::to_string(slot));
  return info;
}

DmmInfo ReadMeter(const Session& session) {
  DmmInfo record{};
  record.pointCode = -1;  // left so when the frame names no decimal point
  // Marks a range the export left unwritten; DescribeReading then prints no range number.
  record.rangeIndex = 0xFF;
  if (QUORVIN_EXPORT(session, DMMGetInfo)(session.handle(), &record) != 0)
    throw Failure("DMMGetInfo got no reading from " + Slot(session) +
                  " (no frame, or the meter flags no function: is it on?)");
  return record;
}

// The library's own plan (data/generator.h), so that what the tool reports is what the instrument plays.
uint32_t PlannedDivider(double hz) {
  return PlanOf(hz).divider;
}

Plan PlanOf(double hz) {
  Plan plan{hz, 0, 0, 1, 0};
  if (const std::optional<quorvin::FrequencyPlan> planned = quorvin::PlanFrequency(hz)) {
    plan.divider = planned->divider;
    plan.points = planned->points;
    plan.cycles = planned->cycles;
  }
  plan.produced_hz = ProducedFrequency(plan.divider, plan.points, plan.cycles);
  return plan;
}

// With divider 48, 2083 points and 1 cycle, 1e8 / 48 is about 2083333 samples a second, and that
// over 2083 is about 1000.16 Hz.
double ProducedFrequency(uint32_t divider, int points, int cycles) {
  if (points <= 0) return 0;
  const double rate = divider == 0 ? 2e8 : 1e8 / divider;
  return rate * cycles / points;
}

Plan PlanFrequency(const Session& session, double hz) {
  try {
    rules::Frequency(hz);
  } catch (const rules::Refused& refused) {
    // Thrown before the instrument gets any call.
    throw Failure(refused.what(), 2);
  }
  // The divider is computed here, since the call below hands back only points and cycles.
  Plan plan{hz, PlannedDivider(hz), 0, 0, 0};
  if (QUORVIN_EXPORT(session, DDSSetFrequency)(session.handle(), hz, &plan.points, &plan.cycles) != 0) {
    throw Failure("DDSSetFrequency(" + Number(hz) + " Hz): the divider " + std::to_string(plan.divider) +
                  " was not acknowledged by " + Slot(session));
  }
  plan.produced_hz = ProducedFrequency(plan.divider, plan.points, plan.cycles);
  return plan;
}

std::string PlanText(const Plan& plan) {
  char text[160];
  std::snprintf(text, sizeof text, "%g Hz: divider %u, %d points, %d cycle%s", plan.hz,
                static_cast<unsigned>(plan.divider), plan.points, plan.cycles, plan.cycles == 1 ? "" : "s");
  return text;
}

std::vector<std::string> PlanWarnings(const Plan& plan) {
  std::vector<std::string> warnings;
  char text[200];
  // 1000 Hz played at 1000.16 Hz is off by 0.016 % and gives no warning.
  if (plan.hz > 0 && std::fabs(plan.produced_hz - plan.hz) > 0.001 * plan.hz) {
    std::snprintf(text, sizeof text,
                  "%g Hz asked plays %g Hz (%+.2f %%): the generator cannot produce the frequency asked",
                  plan.hz, plan.produced_hz, 100 * (plan.produced_hz - plan.hz) / plan.hz);
    warnings.emplace_back(text);
  }
  // Exactly half is still accepted: 1 cycle in 2 points passes, 2 cycles in 3 points warn.
  if (2 * static_cast<int>(plan.cycles) > static_cast<int>(plan.points)) {
    std::snprintf(
        text, sizeof text,
        "%d cycles in %d points is above half the sample rate: the output is not the shape downloaded",
        plan.cycles, plan.points);
    warnings.emplace_back(text);
  }
  return warnings;
}

void Download(const Session& session, const std::vector<uint16_t>& samples) {
  rules::SampleCount(samples.size());
  if (QUORVIN_EXPORT(session, DDSDownload)(session.handle(), static_cast<int32_t>(samples.size()),
                                           samples.data()) != 0) {
    throw Failure("DDSDownload of " + std::to_string(samples.size()) + " samples failed at " + Slot(session));
  }
}

}  // namespace tool
