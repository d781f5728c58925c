#include "commands/catalogue.h"

namespace quorvin {
namespace {

// No two rows share a name or a code: a copied row that kept its neighbour's code would send the wrong
// command.
consteval bool RowsAreDistinct() {
  for (std::size_t i = 0; i < kControlCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kControlCommands.size(); ++j)
      if (kControlCommands[i].name == kControlCommands[j].name ||
          kControlCommands[i].code == kControlCommands[j].code)
        return false;
  return true;
}
static_assert(RowsAreDistinct(), "every control command has a name and a code of its own");

// The table's field widths are the ones its layout packs: what the front ends refuse is exactly what the
// export would cut.
consteval bool WidthsMatchLayouts() {
  for (const controls::Control& control : controls::kControls) {
    const auto bits = [&control](int i) { return control.arguments[static_cast<std::size_t>(i)].bits; };
    switch (control.layout) {
      case Layout::kOneByte:
        if (control.arity != 1 || bits(0) != 8) return false;
        break;
      case Layout::kPair8x8:
        if (control.arity != 2 || bits(0) != 8 || bits(1) != 8) return false;
        break;
      case Layout::kPair8x16:
        if (control.arity != 2 || bits(0) != 8 || bits(1) != 16) return false;
        break;
      case Layout::kFlagAnd31:
        if (control.arity != 2 || bits(0) != 1 || bits(1) != 31) return false;
        break;
      case Layout::kConstant:
        if (control.arity != 0) return false;
        break;
      case Layout::kOwn:
        break;
    }
  }
  return true;
}
static_assert(WidthsMatchLayouts(), "exports/controls.txt: an argument's width is not its layout's field");

constexpr uint32_t Word(int32_t argument) {
  return static_cast<uint32_t>(argument);
}

using Area = std::array<uint8_t, kReplyAreaSize>;

}  // namespace

// The caller's status buffer is the reply area itself.
static_assert(QUORVIN_STATUS_SIZE == kReplyAreaSize);

Outcome GetStatus(const DeviceLibrary& device, DeviceHandle handle, uint8_t* buffer) {
  if (buffer == nullptr) return false;
  return DevGet(device, handle, kCodeStatus, 0, ReplyArea(buffer, kReplyAreaSize));
}

Outcome ResetChannel(const DeviceLibrary& device, DeviceHandle handle, int32_t channel) {
  return SetControl(device, handle, Control("DSOSetChannelLeverPos"), channel, kResetLeverPosition);
}

Outcome SetMathSource(const DeviceLibrary& device, DeviceHandle handle, int32_t sel, int32_t val) {
  const uint32_t code = (Word(sel) & 0xFFu) == 0 ? kCodeMathSourceSelZero : kCodeMathSourceSelOther;
  return DevSet(device, handle, code, PackValue(Layout::kOneByte, 0, Word(val)));
}

Outcome ShutDown(const DeviceLibrary& device, DeviceHandle handle, int32_t sel) {
  const uint32_t code = (Word(sel) & 0xFFu) == 1 ? kCodeShutDownSelOne : kCodeShutDownSelOther;
  return DevSet(device, handle, code, kShutDownWord);
}

Outcome WriteTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t high, uint32_t low) {
  return DevSet(device, handle, kCodeTdc,
                high << 16 | low);  // bits of low above 15 merge into the upper half
}

Outcome ReadTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t* low, uint32_t* high) {
  if (low == nullptr || high == nullptr) return false;
  Area area{};
  if (!DevGet(device, handle, kCodeTdc, 0, area)) return false;
  const uint32_t word = ReplyWord(area);
  *low = word & 0xFFFFu;
  *high = word >> 16;
  return true;
}

std::optional<uint8_t> GetFunction(const DeviceLibrary& device, DeviceHandle handle) {
  Area area{};
  if (!DevGet(device, handle, kCodeFunction, 0, area)) return std::nullopt;
  return area[0];
}

Outcome WriteWaveCalData(const DeviceLibrary& device, DeviceHandle handle, const WaveCalData* record) {
  if (record == nullptr) return false;
  // Added, not masked: an element above 255 carries into the next byte; carries past bit 31 are lost.
  const uint32_t word = record->element[0] + record->element[1] * 0x100u + record->element[2] * 0x10000u +
                        record->element[3] * 0x1000000u;
  return DevSet(device, handle, kCodeWaveCal, word);
}

Outcome ReadWaveCalData(const DeviceLibrary& device, DeviceHandle handle, WaveCalData* record) {
  if (record == nullptr) return false;
  Area area{};
  if (!DevGet(device, handle, kCodeWaveCal, 0, area)) return false;
  for (int k = 0; k < 4; ++k) record->element[k] = area[k];
  return true;
}

Outcome SetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, int32_t value) {
  Area area{};
  const bool exchanged = DevExchange(device, handle, kHeaderSet, kCodeEtsUpdate,
                                     PackValue(Layout::kOneByte, 0, Word(value)), area);
  // A failed read may still have delivered an acknowledgement; a failed transaction is never reported as one.
  return exchanged && ReplyWord(area) == kAckCode;
}

Outcome GetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, uint8_t* out) {
  if (out == nullptr) return false;
  Area area{};
  const bool exchanged = DevExchange(device, handle, kHeaderGet, kCodeEtsUpdate, kEtsQueryWord, area);
  *out = area[0];  // also after a failure: 0 unless a failed read delivered something
  return exchanged;
}

}  // namespace quorvin
