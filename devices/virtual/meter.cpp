// The multimeter: a simulated input measured in the range the settings pick, sent as a 22-byte frame.
//
//   byte 1       sign, '+' or '-'
//   bytes 2-5    four digit characters; " 0L " on overload
//   byte 7       decimal point: '0' none, '1' d.ddd, '2' dd.dd, '4' ddd.d
//   byte 8       0x20 automatic range, 0x10 DC, 0x04 relative
//   byte 9       0x02 nano
//   byte 10      0x80 micro, 0x40 milli, 0x20 kilo, 0x10 mega
//   byte 11      0x80 volts, 0x40 amperes, 0x20 ohms, 0x04 farads (nothing while the meter is off)
//   byte 12      bar graph: bits 0-6 the share of full scale (0-127), bit 7 negative
//   bytes 15-18  the instrument's temperature in thousandths of a degree Celsius, signed little-endian
//   byte 19      the meter function (0-3); byte 20 the range index; byte 21 zero
#include <cmath>
#include <cstdlib>

#include "devices/virtual/model.h"

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

double PrefixScale(Prefix prefix) {
  switch (prefix) {
    case kNano:
      return 1e-9;
    case kMicro:
      return 1e-6;
    case kMilli:
      return 1e-3;
    case kKilo:
      return 1e3;
    case kMega:
      return 1e6;
    default:
      return 1.0;
  }
}

int Decimals(uint8_t point) {
  switch (point) {
    case '1':
      return 3;
    case '2':
      return 2;
    case '4':
      return 1;
    default:
      return 0;
  }
}

uint8_t AcSetting(const SlotState& slot, Function function) {
  if (function == kVoltage) return slot.Get(45) != 0 ? 1 : 0;
  if (function == kCurrent) return slot.Get(49) != 0 ? 1 : 0;
  return 0;
}

const MeterInput& InputFor(Function function, uint8_t ac) {
  for (const MeterInput& input : kMeterInputs)
    if (input.function == function && input.ac == ac) return input;
  return kMeterInputs[0];
}

bool InRangeSet(const SlotState& slot, const MeterRange& range, Function function) {
  return range.function == function &&
         (function != kCurrent || range.milliamperes == (slot.Get(51) != 0 ? 1 : 0));
}

long Counts(double value, const MeterRange& range) {
  const double shown = std::fabs(value) / PrefixScale(range.prefix) * std::pow(10.0, Decimals(range.point));
  return std::lround(std::fmin(shown, 1e9));
}

constexpr uint32_t kModeCode[] = {46, 50, 55,
                                  0};  // automatic or manual range; capacitance is always automatic
constexpr uint32_t kRangeCode[] = {47, 52, 56, 0};
constexpr uint32_t kRelativeCode[] = {48, 53, 54, 57};

bool ManualRange(const SlotState& slot, Function function) {
  return kModeCode[function] != 0 && slot.Get(kModeCode[function]) != 0;
}

const MeterRange& PickRange(const SlotState& slot, Function function, double value) {
  const MeterRange* last = nullptr;
  const bool manual = ManualRange(slot, function);
  for (const MeterRange& range : kMeterRanges) {
    if (!InRangeSet(slot, range, function)) continue;
    if (manual && range.index == slot.Get(kRangeCode[function])) return range;
    if (!manual && Counts(value, range) <= range.counts) return range;
    last = &range;
  }
  return *last;  // automatic range above the largest, or a manual range that does not exist: the largest
}

}  // namespace

double MeterInputNow(const SlotState& slot, Function function) {
  const MeterInput& input = InputFor(function, AcSetting(slot, function));
  return input.base + input.swing * std::sin(2.0 * kPi * slot.Seconds() / input.period_s);
}

std::array<uint8_t, kMeterFrameLength> MakeMeterFrame(SlotState& slot) {
  std::array<uint8_t, kMeterFrameLength> frame{};
  frame[1] = '+';
  for (int i = 2; i <= 5; ++i) frame[i] = '0';
  frame[7] = '0';
  const uint32_t function_setting = slot.Get(44);
  if (slot.Get(62) == 0 || function_setting > kCapacitance) return frame;  // flags no function
  const auto function = static_cast<Function>(function_setting);

  const uint8_t ac = AcSetting(slot, function);
  const bool relative = slot.Get(kRelativeCode[function]) != 0;
  double value = MeterInputNow(slot, function) + InputFor(function, ac).noise * slot.rng.Noise();
  if (relative) value -= slot.reference[function];

  const MeterRange& range = PickRange(slot, function, value);
  const long counts = Counts(value, range);
  const bool negative = value < 0 && counts != 0;
  if (counts > range.counts) {
    frame[2] = ' ';
    frame[3] = '0';
    frame[4] = 'L';
    frame[5] = ' ';
    frame[12] = 127;
  } else {
    frame[1] = negative ? '-' : '+';
    frame[2] = static_cast<uint8_t>('0' + counts / 1000 % 10);
    frame[3] = static_cast<uint8_t>('0' + counts / 100 % 10);
    frame[4] = static_cast<uint8_t>('0' + counts / 10 % 10);
    frame[5] = static_cast<uint8_t>('0' + counts % 10);
    frame[12] = static_cast<uint8_t>(counts * 127 / range.counts | (negative ? 0x80 : 0));
  }
  frame[7] = range.point;
  frame[8] = static_cast<uint8_t>((ManualRange(slot, function) ? 0 : 0x20) | (ac ? 0 : 0x10) |
                                  (relative ? 0x04 : 0));
  const uint8_t prefix_bits[] = {0, 0, 0x80, 0x40, 0x20, 0x10};  // byte 10, by Prefix
  if (range.prefix == kNano) frame[9] = 0x02;
  frame[10] = prefix_bits[range.prefix];
  const uint8_t function_bits[] = {0x80, 0x40, 0x20, 0x04};
  frame[11] = function_bits[function];

  const auto temperature =
      static_cast<int32_t>(std::lround(25000.0 + 400.0 * std::sin(2.0 * kPi * slot.Seconds() / 600.0)));
  const auto bits = static_cast<uint32_t>(temperature);
  for (int i = 0; i < 4; ++i) frame[15 + i] = static_cast<uint8_t>(bits >> (8 * i));
  frame[19] = static_cast<uint8_t>(function);
  frame[20] = range.index;
  return frame;
}

}  // namespace sim
