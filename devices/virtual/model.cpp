// Settings: what a set command leaves behind.
#include <iterator>

#include "devices/virtual/model.h"

namespace sim {

uint64_t Rng::Next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
// largest result is just below 1.
double Rng::Uniform() {
  return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0);
}

// Four draws sum to a mean of 2 with variance 4/12. Subtracting 2 centres them and 0.866 brings
// the deviation to about 0.5. One call advances the state four steps.
double Rng::Noise() {
  return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 0.866;
}

uint32_t SlotState::Get(uint32_t code, uint32_t sel) const {
  const auto found = settings.find({code, sel});
  if (found != settings.end()) return found->second;
  return PowerOn(code, sel);
}

bool IsSetCode(uint32_t code) {
  return MeaningOfCode(code) != nullptr;
}

namespace {

bool IsOscilloscopeCode(uint32_t code) {
  return FamilyOfCode(code) == quorvin::manifest::Family::kOscilloscope;
}

// Every setting of a code whose export is of the oscilloscope family back to its power-on value.
void FactorySetup(SlotState& slot) {
  for (auto it = slot.settings.begin(); it != slot.settings.end();)
    it = IsOscilloscopeCode(it->first.first) ? slot.settings.erase(it) : std::next(it);
}

// The meter's relative switches, by function.
Function RelativeFunction(uint32_t code) {
  switch (code) {
    case 53:
      return kCurrent;
    case 54:
      return kResistance;
    case 57:
      return kCapacitance;
    default:
      return kVoltage;
  }
}

}  // namespace

void ApplySet(SlotState& slot, uint32_t code, uint32_t word) {
  const uint32_t sel = HasSel(code) ? (word >> 16) & 0xFF : 0;
  const uint32_t value = word & ValueMask(code);
  switch (code) {
    // Codes 4 and 5 share one flag, kept under code 4.
    case 4:
      slot.Put(4, 0, 1);
      return;  // shut down requested
    case 5:
      slot.Put(4, 0, 0);
      return;  // and cancelled
    case 7:
      AutoSetup(slot);
      return;
    case 8:
      FactorySetup(slot);
      return;
    case 23: {
      const uint32_t step = slot.Get(17, sel);
      const uint32_t last = static_cast<uint32_t>(std::size(kVoltsPerDiv)) - 1;
      // Stops at both ends of the table: at step 0 a value of 0 changes nothing, so the unsigned
      // step cannot wrap.
      if (value == 0 && step > 0) slot.Put(17, sel, step - 1);
      if (value != 0 && step < last) slot.Put(17, sel, step + 1);
      slot.Put(code, sel, value);
      return;
    }
    case 48:
    case 53:
    case 54:
    case 57: {
      const Function function = RelativeFunction(code);
      // Captures the input without noise at this moment; MakeMeterFrame subtracts it from later
      // readings.
      slot.reference[function] = value != 0 ? MeterInputNow(slot, function) : 0.0;
      slot.Put(code, 0, value);
      return;
    }
    case 67:
      TriggerLevelToMiddle(slot, value);
      slot.Put(code, 0, value);
      return;
    default:
      slot.Put(code, sel, value);
      return;
  }
}

}  // namespace sim
