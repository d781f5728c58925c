/*
 * Turns one raw meter frame into mode, reading, prefix, unit, flags, range index and auxiliary
 * values. DmmGetInfo fetches the frame and DecodeDmmFrame interprets it, mostly through constant
 * tables searched from the top, so the order of table rows is part of the behaviour. The mode is
 * settled first because it decides whether the frame is accepted at all, and it later steers the
 * range lookup together with the prefix. Some record fields are written only under certain
 * conditions, so a record reused between calls can carry older values in them.
 */
#include "data/dmm_reading.h"

#include <array>

#include "transport/block.h"

namespace quorvin {
namespace {

// Frame offsets.
constexpr int kSign = 1;
constexpr int kFirstDigit = 2;
constexpr int kPoint = 7;
constexpr int kFlags = 8;
constexpr int kPrefixLow = 9;
constexpr int kPrefixModes = 10;
constexpr int kFunctions = 11;
constexpr int kBar = 12;
constexpr int kAuxValue = 15;
constexpr int kAuxByte19 = 19;
constexpr int kAuxByte20 = 20;
constexpr int kAuxByte21 = 21;

constexpr uint8_t kPlus = 0x2B;
constexpr uint8_t kDigitZero = 0x30;
constexpr uint8_t kDigitNine = 0x39;
constexpr uint8_t kMilliAmpBit = 0x40;  // byte 10

// One test on a frame: if any bit of mask is set in the given byte, the rule yields code.
struct BitRule {
  int byte;
  uint8_t mask;
  uint8_t code;
};

// First match wins.
constexpr std::array<BitRule, 6> kModeRules{{
    {kPrefixModes, 0x08, QUORVIN_DMM_MODE_EXTRA_4},
    {kPrefixModes, 0x04, QUORVIN_DMM_MODE_EXTRA_3},
    {kFunctions, 0x04, QUORVIN_DMM_MODE_CAPACITANCE},
    {kFunctions, 0x80, QUORVIN_DMM_MODE_VOLTAGE},
    {kFunctions, 0x40, QUORVIN_DMM_MODE_CURRENT},
    {kFunctions, 0x20, QUORVIN_DMM_MODE_RESISTANCE},
}};
constexpr uint8_t kModeCurrent = QUORVIN_DMM_MODE_CURRENT;
constexpr uint8_t kModeResistance = QUORVIN_DMM_MODE_RESISTANCE;
constexpr uint8_t kModeVoltage = QUORVIN_DMM_MODE_VOLTAGE;

// If several prefix bits are set, the earlier row wins: byte 10 equal to 0xC0 yields micro,
// although the milliampere bit is set too.
constexpr std::array<BitRule, 5> kPrefixRules{{
    {kPrefixLow, 0x02, QUORVIN_DMM_PREFIX_NANO},
    {kPrefixModes, 0x80, QUORVIN_DMM_PREFIX_MICRO},
    {kPrefixModes, 0x40, QUORVIN_DMM_PREFIX_MILLI},
    {kPrefixModes, 0x20, QUORVIN_DMM_PREFIX_KILO},
    {kPrefixModes, 0x10, QUORVIN_DMM_PREFIX_MEGA},
}};
constexpr int32_t kNoPrefix = QUORVIN_DMM_PREFIX_NONE;

// The capacitance bit comes last here, though first among the modes.
constexpr std::array<BitRule, 4> kUnitRules{{
    {kFunctions, 0x80, QUORVIN_DMM_UNIT_VOLT},
    {kFunctions, 0x40, QUORVIN_DMM_UNIT_AMPERE},
    {kFunctions, 0x20, QUORVIN_DMM_UNIT_OHM},
    {kFunctions, 0x04, QUORVIN_DMM_UNIT_FARAD},
}};
// A frame without a unit bit gets the volt code, so the unit alone does not prove a voltage
// reading; modes found through byte 10 can end up here.
constexpr int32_t kNoUnit = QUORVIN_DMM_UNIT_VOLT;

// Maps the point character to a code and a factor. The scaled flag lets a reading without a
// decimal point skip the multiplication altogether.
struct PointRule {
  uint8_t character;
  int32_t point_code;
  bool scaled;
  float factor;  // the single-precision number nearest the decimal factor
};
constexpr std::array<PointRule, 4> kPointRules{{
    {0x30, 0, false, 1.0f},
    {0x31, 1, true, 0.001f},
    {0x32, 2, true, 0.01f},
    {0x34, 3, true, 0.1f},
}};

constexpr float kAuxScale = 0.001f;

// Range index in manual range: the first rule whose mode, condition and point character match. No match
// leaves the index as it was (modes 3 to 5, and voltage without byte 10 bit 6 and an unknown point
// character).
enum class RangeCondition : uint8_t { kAlways, kMilliAmpBitSet, kMilliAmpBitClear, kPrefix4, kPrefix5 };
// Frame bytes are 0 to 255, so -1 can never be mistaken for a real point character.
constexpr int kAnyPoint = -1;

struct RangeRule {
  uint8_t mode;
  RangeCondition condition;
  int point;
  uint8_t range_index;
};
// Specific point characters must stand before the kAnyPoint row of the same mode and condition,
// and the unconditional resistance row must stay last, or it would hide the rows for prefixes 4
// and 5. For example, resistance with the kilo prefix and point 0x32 skips the 0x31 row and gives
// index 2.
constexpr std::array<RangeRule, 14> kRangeRules{{
    {kModeVoltage, RangeCondition::kMilliAmpBitSet, 0x32, 0},
    {kModeVoltage, RangeCondition::kMilliAmpBitSet, kAnyPoint, 1},
    {kModeVoltage, RangeCondition::kMilliAmpBitClear, 0x31, 2},
    {kModeVoltage, RangeCondition::kMilliAmpBitClear, 0x32, 3},
    {kModeVoltage, RangeCondition::kMilliAmpBitClear, 0x34, 4},
    {kModeVoltage, RangeCondition::kMilliAmpBitClear, 0x30, 5},
    {kModeCurrent, RangeCondition::kAlways, 0x32, 0},
    {kModeCurrent, RangeCondition::kAlways, kAnyPoint, 1},
    {kModeResistance, RangeCondition::kPrefix4, 0x31, 1},
    {kModeResistance, RangeCondition::kPrefix4, 0x32, 2},
    {kModeResistance, RangeCondition::kPrefix4, kAnyPoint, 3},
    {kModeResistance, RangeCondition::kPrefix5, 0x31, 4},
    {kModeResistance, RangeCondition::kPrefix5, kAnyPoint, 5},
    {kModeResistance, RangeCondition::kAlways, kAnyPoint, 0},
}};

// The returned pointer refers into the table passed in, so it stays valid here because the tables
// are constants at namespace scope. Null means that no rule matched.
template <std::size_t N>
const BitRule* FirstSet(const std::array<BitRule, N>& rules, const uint8_t* frame) {
  for (const BitRule& rule : rules)
    if ((frame[rule.byte] & rule.mask) != 0) return &rule;
  return nullptr;
}

// The bit conditions read byte 10 directly, while the prefix conditions use the code already
// chosen. With several prefix bits set, only the winning prefix counts for the latter.
bool ConditionHolds(RangeCondition condition, const uint8_t* frame, int32_t prefix_code) {
  switch (condition) {
    case RangeCondition::kAlways:
      return true;
    case RangeCondition::kMilliAmpBitSet:
      return (frame[kPrefixModes] & kMilliAmpBit) != 0;
    case RangeCondition::kMilliAmpBitClear:
      return (frame[kPrefixModes] & kMilliAmpBit) == 0;
    case RangeCondition::kPrefix4:
      return prefix_code == QUORVIN_DMM_PREFIX_KILO;
    case RangeCondition::kPrefix5:
      return prefix_code == QUORVIN_DMM_PREFIX_MEGA;
  }
  return false;
}

const RangeRule* FindRange(uint8_t mode, const uint8_t* frame, int32_t prefix_code) {
  for (const RangeRule& rule : kRangeRules)
    if (rule.mode == mode && ConditionHolds(rule.condition, frame, prefix_code) &&
        (rule.point == kAnyPoint || rule.point == frame[kPoint]))
      return &rule;
  return nullptr;
}

}  // namespace

Outcome DecodeDmmFrame(const uint8_t* frame, DmmInfo* record) {
  if (frame == nullptr || record == nullptr) return false;

  const BitRule* mode = FirstSet(kModeRules, frame);
  // This check precedes the first store, which is what keeps a refused frame from touching the
  // record.
  if (mode == nullptr) return false;
  record->mode = mode->code;
  // The same bit also selects the milli prefix, but the flag is stored only in current mode.
  if (mode->code == kModeCurrent) record->milliAmp = (frame[kPrefixModes] & kMilliAmpBit) != 0 ? 1 : 0;

  const bool negative = frame[kSign] != kPlus;
  bool overload = false;
  // Any one of the four digits above '9' is enough. Bytes below '0' do not count as overload and
  // enter the sum as negative digits.
  for (int i = 0; i < 4; ++i) overload = overload || frame[kFirstDigit + i] > kDigitNine;
  if (overload) {
    record->overload = 1;
    record->reading = 0.0f;
  } else {
    record->overload = 0;
    int32_t n = 0;
    // Bytes "1234" build up as 1, 12, 123, 1234; with point character 0x32 the reading then
    // becomes about 12.34. The subtraction is signed, so 0x2F contributes -1.
    for (int i = 0; i < 4; ++i) n = n * 10 + (static_cast<int32_t>(frame[kFirstDigit + i]) - kDigitZero);
    // |n| < 2^24: exact in single precision, and its product with a 24-bit factor is exact in double, so the
    // one rounding is the conversion to single precision.
    float reading = static_cast<float>(n);
    // If no row matches, the loop ends without storing pointCode and the reading stays the
    // unscaled integer.
    for (const PointRule& rule : kPointRules) {
      if (rule.character != frame[kPoint]) continue;
      record->pointCode = rule.point_code;
      if (rule.scaled)
        reading = static_cast<float>(static_cast<double>(n) * static_cast<double>(rule.factor));
      break;
    }
    if (negative) reading = reading * -1.0f;  // a zero reading becomes negative zero
    record->reading = reading;
  }

  const BitRule* prefix = FirstSet(kPrefixRules, frame);
  // The prefix is only reported and used for the range; the reading is not multiplied by it, so
  // callers combine the two themselves.
  const int32_t prefix_code = prefix != nullptr ? prefix->code : kNoPrefix;
  record->prefixCode = prefix_code;
  // Byte 11 equal to 0x84 gives capacitance mode when byte 10 flags no mode, yet the volt unit,
  // since the two tables rank those bits differently.
  const BitRule* unit = FirstSet(kUnitRules, frame);
  record->unitCode = unit != nullptr ? unit->code : kNoUnit;

  const uint8_t flags = frame[kFlags];
  // A set bit stores 0, so 0 stands for DC and 1 for AC.
  record->acDc = (flags & 0x10) != 0 ? 0 : 1;
  const bool manual_range = (flags & 0x20) == 0;
  record->manualRange = manual_range ? 1 : 0;
  record->relative = (flags & 0x04) != 0 ? 1 : 0;

  // For example, 0x85 splits into magnitude 5 and sign 1.
  record->barValue = frame[kBar] & 0x7F;
  record->barSign = frame[kBar] >> 7;

  if (manual_range) {
    if (const RangeRule* range = FindRange(mode->code, frame, prefix_code))
      record->rangeIndex = range->range_index;
  }

  // Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not shift
  // into the sign bit of an int. Bytes 18 FC FF FF form 0xFFFFFC18, which is -1000 as a signed
  // number and -1.0 after scaling.
  const uint32_t aux_bits =
      static_cast<uint32_t>(frame[kAuxValue]) | static_cast<uint32_t>(frame[kAuxValue + 1]) << 8 |
      static_cast<uint32_t>(frame[kAuxValue + 2]) << 16 | static_cast<uint32_t>(frame[kAuxValue + 3]) << 24;
  const auto aux = static_cast<int32_t>(aux_bits);
  // The integer enters unrounded; the product is rounded to double, then to single.
  record->auxValue = static_cast<float>(static_cast<double>(aux) * static_cast<double>(kAuxScale));

  // Only the value 4 is remapped, so 3 and 4 cannot be told apart in the record.
  record->auxByte19 = frame[kAuxByte19] == 4 ? 3 : frame[kAuxByte19];
  record->auxByte20 = frame[kAuxByte20];
  record->auxByte21 = frame[kAuxByte21];
  return true;
}

Outcome DmmGetInfo(const DeviceLibrary& device, DeviceHandle handle, DmmInfo* record) {
  if (record == nullptr) return false;
  uint8_t frame[kDmmFrameLength];  // the read fills it whole or fails
  // Reading into a local frame first keeps a failed transfer away from the caller's record.
  if (!DevBulkReadInto(device, handle, kDmmFrameLength, kBlockDmmFrame, frame)) return false;
  return DecodeDmmFrame(frame, record);
}

}  // namespace quorvin
