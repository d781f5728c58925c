// What the tool asks of the instrument, each one export call or a short run of them, failing with a line that
// names the export and the instrument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvin.h"
#include "tools/quorvin/layer/session.h"

namespace tool {

// "the instrument at slot 3".
std::string Slot(const Session& session);

// ZRGetUSBDeviceList: 16 bytes, nonzero for a slot that holds an instrument.
std::vector<uint8_t> DeviceList(const Session& session);
DeviceInfo ReadInfo(const Session& session);
DeviceInfo ReadInfo(const Session& session, uint32_t slot);
// DMMGetInfo into a record prepared so that fields the frame leaves unwritten are recognisable.
DmmInfo ReadMeter(const Session& session);

struct Plan {
  double hz;         // asked for
  uint32_t divider;  // sent
  int16_t points, cycles;
  double produced_hz;  // what the generator plays with that divider, points and cycles
};
// DDSSetFrequency; the frequency must be finite, above 0 Hz and at most 200 MHz (exit code 2 otherwise).
Plan PlanFrequency(const Session& session, double hz);
// "1000 Hz: divider 48, 2083 points, 1 cycle", and the frequency produced where it differs from the one
// asked.
std::string PlanText(const Plan& plan);
// The clock divider the frequency plan sends for `hz` (0 above 100 kHz).
uint32_t PlannedDivider(double hz);
// The plan DDSSetFrequency makes for `hz` (divider, points, cycles and what they play), by the library's own
// planner, without calling it: what a plan would play before it is sent.
Plan PlanOf(double hz);
// The frequency a table of `points` samples spanning `cycles` periods plays at with `divider`: 2e8 samples/s
// for divider 0, else 1e8 / divider.
double ProducedFrequency(uint32_t divider, int points, int cycles);
// What a plan does not do as asked, one sentence each: the frequency produced differs from the one asked by
// more than 0.1 %, or the table holds more cycles than half its points (above half the sample rate, the
// samples no longer draw the shape). Empty when it plays as asked.
std::vector<std::string> PlanWarnings(const Plan& plan);

// DDSDownload; the samples must be 1 to QUORVIN_DOWNLOAD_MAX_SAMPLES (rules::Refused otherwise).
void Download(const Session& session, const std::vector<uint16_t>& samples);

}  // namespace tool
