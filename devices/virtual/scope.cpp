// The oscilloscope's inputs and trigger: what each channel sees, and where a sweep starts.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "devices/virtual/model.h"

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kPixelsPerDiv = 25;
constexpr int kPeriodSamples = 2000;  // how finely a period is searched for the trigger and measured

// A step beyond the table reads its last entry, so a set command with a large value cannot index
// past the end.
template <typename Table>
double StepValue(const Table& table, uint32_t step) {
  const std::size_t last = std::size(table) - 1;
  return table[std::min<std::size_t>(step, last)].value;
}

double SampleRate(const SlotState& slot) {
  const uint32_t divider = slot.Get(60);
  return divider == 0 ? 2e8 : 1e8 / static_cast<double>(divider);
}

uint32_t TableLength(const SlotState& slot) {
  return slot.waveform.empty() ? kBuiltInPoints : static_cast<uint32_t>(slot.waveform.size());
}

// Samples are offset binary: 32768 is 0 V and 0 is minus full scale. The index must be below
// TableLength.
double TableVolts(const SlotState& slot, uint32_t index) {
  if (slot.waveform.empty()) return kBuiltInVolts * std::sin(2.0 * kPi * index / kBuiltInPoints);
  return (static_cast<double>(slot.waveform[index]) - 32768.0) * kGeneratorFullScale / 32768.0;
}

// The input before coupling.
double RawVolts(const SlotState& slot, uint32_t channel, double t) {
  if (channel == 1) {
    if (!GeneratorActive(slot)) return 0.0;
    const double length = TableLength(slot);
    const double sample = std::floor(t * SampleRate(slot));
    // Wraps the sample number into the table, also for times before zero: with 1000 points, sample
    // -3 becomes 997. The clamp below catches rounding at the ends.
    const double index = sample - length * std::floor(sample / length);
    return TableVolts(slot, static_cast<uint32_t>(std::clamp(index, 0.0, length - 1)));
  }
  if (channel == 2) {
    const double phase = t * kCalibrationHz - std::floor(t * kCalibrationHz);
    return phase < 0.5 ? kCalibrationVolts : 0.0;
  }
  return 0.0;
}

// Uses RawVolts, not a ChannelView, because the view's constructor calls this to find its AC
// offset.
double RawMean(const SlotState& slot, uint32_t channel) {
  const double period = ChannelPeriod(slot, channel);
  double sum = 0.0;
  for (int k = 0; k < kPeriodSamples; ++k) sum += RawVolts(slot, channel, period * k / kPeriodSamples);
  return sum / kPeriodSamples;
}

struct Extent {
  double low, high;
};
// Samples one period through a ChannelView, so coupling and inversion are included. A flat signal
// gives low equal to high.
Extent SignalExtent(const SlotState& slot, uint32_t channel) {
  const ChannelView view(slot, channel);
  Extent extent{view(0.0), view(0.0)};
  for (int k = 1; k < kPeriodSamples; ++k) {
    const double v = view(view.period() * k / kPeriodSamples);
    extent.low = std::min(extent.low, v);
    extent.high = std::max(extent.high, v);
  }
  return extent;
}

// Lever positions are pixels above the grid's bottom edge, 0 to 199.
uint32_t ClampLever(double lever) {
  return static_cast<uint32_t>(std::clamp(std::lround(lever), 0l, 199l));
}

}  // namespace

double VoltsPerDiv(const SlotState& slot, uint32_t channel) {
  return StepValue(kVoltsPerDiv, slot.Get(17, channel));
}
double SecondsPerDiv(const SlotState& slot) {
  return StepValue(kTimePerDiv, slot.Get(28, 0));
}

// Setting 59 must be 1, and there must be downloaded samples or an explicitly set 60; a power-on
// value of 60 does not count, since IsSet looks at stored settings alone.
bool GeneratorActive(const SlotState& slot) {
  return slot.Get(59) == 1 && (!slot.waveform.empty() || slot.IsSet(60));
}

// For the generator, one pass through the table: 1000 points at divider 0 take 1000 / 2e8 s = 5
// us. Other cases use the calibration period, so that a silent channel still has a span to sample.
double ChannelPeriod(const SlotState& slot, uint32_t channel) {
  if (channel == 1 && GeneratorActive(slot)) return TableLength(slot) / SampleRate(slot);
  return 1.0 / kCalibrationHz;
}

// Keeps a reference to the slot, which must outlive the view. Period, offset, coupling and
// inversion are fixed here, so a change to those settings needs a new view.
ChannelView::ChannelView(const SlotState& slot, uint32_t channel)
    : slot_(slot), channel_(channel), period_(ChannelPeriod(slot, channel)) {
  const uint32_t coupling = slot.Get(18, channel);
  if (coupling == 1) offset_ = RawMean(slot, channel);
  ground_ = coupling > 1;
  invert_ = slot.Get(21, channel) != 0;
}

double ChannelView::operator()(double t) const {
  const double v = ground_ ? 0.0 : RawVolts(slot_, channel_, t) - offset_;
  return invert_ ? -v : v;
}

Sweep FindTrigger(const SlotState& slot) {
  const uint32_t source = slot.Get(34);
  const Sweep untriggered{false, slot.Seconds()};
  if (source != 1 && source != 2) return untriggered;
  // The trigger level in volts is its lever's distance from the channel's zero lever: 125 against
  // 100 at 1 V/div is 25 pixels, or 1 V.
  const double level =
      (static_cast<double>(slot.Get(39, source)) - static_cast<double>(slot.Get(20, source))) *
      VoltsPerDiv(slot, source) / kPixelsPerDiv;
  const bool falling = slot.Get(35, source) == 1;
  const ChannelView view(slot, source);
  const double period = view.period();
  // Starts one sample before zero so that an edge exactly at t = 0 is found, as with the rising
  // edge of the calibration wave.
  double previous = view(-period / kPeriodSamples);
  for (int k = 0; k < kPeriodSamples; ++k) {
    const double t = period * k / kPeriodSamples;
    const double v = view(t);
    // The strict comparison on the earlier sample keeps a flat signal lying on the level from
    // triggering. The time found lies in the first period whatever the clock says, so a triggered
    // picture stands still while an untriggered one moves with the clock.
    if (falling ? (previous > level && v <= level) : (previous < level && v >= level)) return {true, t};
    previous = v;
  }
  return untriggered;
}

void TriggerLevelToMiddle(SlotState& slot, uint32_t channel) {
  if (channel != 1 && channel != 2) return;
  const Extent extent = SignalExtent(slot, channel);
  const double middle = (extent.low + extent.high) / 2.0;
  slot.Put(39, channel,
           ClampLever(slot.Get(20, channel) + middle / VoltsPerDiv(slot, channel) * kPixelsPerDiv));
}

void AutoSetup(SlotState& slot) {
  const double centre[] = {0.0, 150.0, 50.0};  // channel 1 in the upper half, channel 2 in the lower
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    slot.Put(16, channel, 1);
    slot.Put(17, channel, 6);
    slot.Put(20, channel, static_cast<uint32_t>(centre[channel]));
    const Extent extent = SignalExtent(slot, channel);
    uint32_t step = 6;
    // Takes the first volts/div step at which the signal spans at most 3 divisions, or the last
    // step if none does. A flat signal keeps step 6.
    if (extent.high > extent.low) {
      step = static_cast<uint32_t>(std::size(kVoltsPerDiv)) - 1;
      for (uint32_t s = 0; s < std::size(kVoltsPerDiv); ++s) {
        if ((extent.high - extent.low) / kVoltsPerDiv[s].value <= 3.0) {
          step = s;
          break;
        }
      }
    }
    slot.Put(17, channel, step);
    const double middle = (extent.low + extent.high) / 2.0;
    // Moves the zero level so that the signal's middle lands on the centre: a middle of 1 V at 0.5
    // V/div is 50 pixels, so channel 1 gets 150 - 50 = 100.
    slot.Put(20, channel, ClampLever(centre[channel] - middle / kVoltsPerDiv[step].value * kPixelsPerDiv));
  }
  const uint32_t source = GeneratorActive(slot) ? 1 : 2;
  slot.Put(34, 0, source);
  slot.Put(31, 0, 125);
  // Must follow the loop above, since it reads the source's new volts/div and lever.
  TriggerLevelToMiddle(slot, source);
  const double period = ChannelPeriod(slot, source);
  uint32_t step = static_cast<uint32_t>(std::size(kTimePerDiv)) - 1;
  for (uint32_t s = 0; s < std::size(kTimePerDiv); ++s) {
    // The grid is 10 divisions wide, so this picks the first time base that shows at least two
    // periods: a 1 ms period needs 0.2 ms/div or more.
    if (10.0 * kTimePerDiv[s].value >= 2.0 * period) {
      step = s;
      break;
    }
  }
  slot.Put(28, 0, step);
}

}  // namespace sim
