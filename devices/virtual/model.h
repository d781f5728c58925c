// The virtual instrument's model of one instrument: its remembered settings, its generator's waveform, its
// clock and noise source, and what it makes of them (meter frames, screens, status and data blocks).
// Everything here is plain computation on one SlotState; devices/virtual/virtual_instrument.cpp adds the wire
// protocol, the slots and the lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "devices/virtual/meanings.h"

namespace sim {

inline constexpr uint32_t kStatusLength = 64;
inline constexpr uint32_t kMeterFrameLength = 22;
inline constexpr uint32_t kScreenLength = 38400;
inline constexpr uint32_t kDeviceInfoLength = 176;
inline constexpr uint32_t kSettingsLength = 10116;
inline constexpr int kScreenWidth = 320;
inline constexpr int kScreenHeight = 240;

// splitmix64: small, seedable, the same on every platform.
struct Rng {
  uint64_t state = 0;
  uint64_t Next();
  double Uniform();  // [0, 1)
  double Noise();    // about -1.7 to 1.7, standard deviation about 0.58
};

struct SlotState {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> settings;  // (code, sel) -> value, as set since power-on
  std::vector<uint16_t> waveform;                              // the generator's downloaded samples
  std::array<double, 4> reference{};                           // the meter's relative reference per function
  uint64_t clock_us = 0;
  Rng rng;

  // The value of a setting: as set, else its power-on value, else 0.
  uint32_t Get(uint32_t code, uint32_t sel = 0) const;
  bool IsSet(uint32_t code, uint32_t sel = 0) const { return settings.count({code, sel}) != 0; }
  void Put(uint32_t code, uint32_t sel, uint32_t value) { settings[{code, sel}] = value; }
  double Seconds() const { return static_cast<double>(clock_us) * 1e-6; }
};

// True for the codes of the instrument's own list (kMeanings); it acknowledges exactly these.
bool IsSetCode(uint32_t code);
// Remembers a set command (and does what the code does: auto setup, factory setup, step changes...).
void ApplySet(SlotState& slot, uint32_t code, uint32_t word);

// ---- Oscilloscope -----------------------------------------------------------------------------------------
double VoltsPerDiv(const SlotState& slot, uint32_t channel);
double SecondsPerDiv(const SlotState& slot);
bool GeneratorActive(const SlotState& slot);
double ChannelPeriod(const SlotState& slot, uint32_t channel);

// What a channel shows: its input in volts at time t, with coupling and inversion applied. Made once for a
// screen or a search, since AC coupling measures the input's mean first.
class ChannelView {
 public:
  ChannelView(const SlotState& slot, uint32_t channel);
  double operator()(double t) const;
  double period() const { return period_; }

 private:
  const SlotState& slot_;
  uint32_t channel_;
  double period_;
  double offset_ = 0.0;
  bool ground_ = false;
  bool invert_ = false;
};

struct Sweep {
  bool triggered;
  double start;  // the time at the grid's trigger point
};
Sweep FindTrigger(const SlotState& slot);
void AutoSetup(SlotState& slot);
void TriggerLevelToMiddle(SlotState& slot, uint32_t channel);

// ---- Meter ------------------------------------------------------------------------------------------------
// The input the meter sees for its present function, without noise.
double MeterInputNow(const SlotState& slot, Function function);
std::array<uint8_t, kMeterFrameLength> MakeMeterFrame(SlotState& slot);

// ---- Blocks and replies -----------------------------------------------------------------------------------
std::array<uint8_t, kStatusLength> MakeStatus(const SlotState& slot);
std::vector<uint8_t> MakeScreen(const SlotState& slot);
std::vector<uint8_t> MakeDeviceInfo(const SlotState& slot, uint32_t slot_number);
std::vector<uint8_t> MakeSettingsBlock(const SlotState& slot);

}  // namespace sim
