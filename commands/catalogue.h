// The command catalogue: every control the instrument takes as one command code with a packed value word.
//
// A control command is one set packet (A0 00 00 00 | code LE32 | value word LE32) sent with DevSet; the
// result is true when the instrument acknowledged with 0x84. The value word is packed from the
// caller's 32-bit arguments by one of five layouts; bits a layout does not name are zero, higher argument
// bits are cut off without error, and nothing is range-checked (the instrument alone gives the numbers their
// meaning):
//
//   one byte       value & 0xFF
//   pair 8/8       (sel & 0xFF) << 16 | (val & 0xFF)
//   pair 8/16      (sel & 0xFF) << 16 | (val & 0xFFFF)
//   flag and 31    (sel & 1) << 31    | (val & 0x7FFFFFFF)
//   constant       a fixed word
//
// kControlCommands holds one row per export that is exactly that: name, code, layout, taken from the table of
// the control exports (exports/controls.txt). The exports that do something else (layout "own" there) have a
// function of their own below:
// clang-format off
//   DSOGetStatus        get packet, code 6, the reply into the caller's 64-byte buffer
//   DSOResetChannel     the channel lever position row with val = 100
//   DSOSetMathSource    code 26 when the low byte of sel is zero, else 27; the low byte of val
//   ZRShutDown          code 4 when the low byte of sel is 1, else 5; the word 10
//   ZRWriteTDC          (high << 16) | low: high keeps 16 bits, low is not masked and may reach the upper half
//   ZRReadTDC           get code 43: the low half of the reply word, then the high half
//   ZRGetFunction       get code 61: reply byte 0, or none when the exchange failed
//   ZRWriteWaveCalData  code 68, the sum of the four elements at bytes 0-3, carries included
//   ZRReadWaveCalData   get code 68: element k = byte k of the reply word
//   ZRSetETSUpdate      code 73, the low byte of value, sent through DevExchange: acknowledged or not
//   ZRGetETSUpdate      get code 73 with the word 10: reply byte 0 at `out`; exchanged or not
// clang-format on
// A null output or record pointer fails without any device call. Nothing is
// kept between calls, nothing is retried, every function sends exactly one command.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvin.h"  // WaveCalData
#include "quorvin_controls.h"
#include "transport/command.h"

namespace quorvin {

using controls::Layout;

// The value word of a layout. One-argument layouts take their argument as `val`; kConstant gives `constant`.
constexpr uint32_t PackValue(Layout layout, uint32_t sel, uint32_t val, uint32_t constant = 0) {
  switch (layout) {
    case Layout::kOneByte:
      return val & 0xFFu;
    case Layout::kPair8x8:
      return (sel & 0xFFu) << 16 | (val & 0xFFu);
    case Layout::kPair8x16:
      return (sel & 0xFFu) << 16 | (val & 0xFFFFu);
    case Layout::kFlagAnd31:
      return (sel & 0xFFu) << 31 | (val & 0x7FFFFFFFu);  // only bit 0 of sel survives
    case Layout::kConstant:
      return constant;
    case Layout::kOwn:
      break;  // an export with a function of its own packs its word itself
  }
  return 0;
}

struct ControlCommand {
  std::string_view name;  // the export's plain name
  uint32_t code = 0;
  Layout layout = Layout::kOwn;
  uint32_t constant = 0;  // the value word of a kConstant row
};

// The rows of the table whose layout packs the word; the others have a function of their own below.
consteval std::size_t CountControlCommands() {
  std::size_t count = 0;
  for (const controls::Control& control : controls::kControls) count += control.layout != Layout::kOwn;
  return count;
}
consteval std::array<ControlCommand, CountControlCommands()> MakeControlCommands() {
  std::array<ControlCommand, CountControlCommands()> rows{};
  std::size_t i = 0;
  for (const controls::Control& control : controls::kControls)
    if (control.layout != Layout::kOwn)
      rows[i++] = {control.name, static_cast<uint32_t>(control.code), control.layout, control.constant};
  return rows;
}
inline constexpr std::array kControlCommands = MakeControlCommands();

void NoControlCommandOfThatName();  // not constexpr: naming a missing row fails the build

// The row of the export `name`, looked up while compiling.
consteval const ControlCommand& Control(std::string_view name) {
  for (const ControlCommand& command : kControlCommands)
    if (command.name == name) return command;
  NoControlCommandOfThatName();
  return kControlCommands[0];
}

// Codes and words of the exports that break the pattern.
inline constexpr uint32_t kCodeStatus = 6;
inline constexpr int32_t kResetLeverPosition = 100;
inline constexpr uint32_t kCodeMathSourceSelZero = 26;
inline constexpr uint32_t kCodeMathSourceSelOther = 27;
inline constexpr uint32_t kCodeShutDownSelOne = 4;
inline constexpr uint32_t kCodeShutDownSelOther = 5;
inline constexpr uint32_t kShutDownWord = 10;
inline constexpr uint32_t kCodeTdc = 43;
inline constexpr uint32_t kCodeFunction = 61;
inline constexpr uint32_t kCodeWaveCal = 68;
inline constexpr uint32_t kCodeEtsUpdate = 73;
inline constexpr uint32_t kEtsQueryWord = 10;

// ---- Rows of the table: true when the instrument acknowledged ---------------------------------------------
// Inline, so that a call with a row known while compiling (every export shim) packs its value word in a few
// instructions and goes straight to DevSet.
inline Outcome SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command) {
  return DevSet(device, handle, command.code, PackValue(command.layout, 0, 0, command.constant));
}
inline Outcome SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command,
                          int32_t value) {
  return DevSet(device, handle, command.code,
                PackValue(command.layout, 0, static_cast<uint32_t>(value), command.constant));
}
inline Outcome SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command,
                          int32_t sel, int32_t val) {
  return DevSet(
      device, handle, command.code,
      PackValue(command.layout, static_cast<uint32_t>(sel), static_cast<uint32_t>(val), command.constant));
}

// ---- The exports that break the pattern: true when acknowledged (sets) or exchanged (gets) ----------------
// `buffer` (64 bytes) is not cleared first.
Outcome GetStatus(const DeviceLibrary& device, DeviceHandle handle, uint8_t* buffer);
Outcome ResetChannel(const DeviceLibrary& device, DeviceHandle handle, int32_t channel);
Outcome SetMathSource(const DeviceLibrary& device, DeviceHandle handle, int32_t sel, int32_t val);
Outcome ShutDown(const DeviceLibrary& device, DeviceHandle handle, int32_t sel);
Outcome WriteTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t high, uint32_t low);
// On failure the outputs are untouched.
Outcome ReadTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t* low, uint32_t* high);
// Reply byte 0, or none when the exchange failed.
[[nodiscard]] std::optional<uint8_t> GetFunction(const DeviceLibrary& device, DeviceHandle handle);
Outcome WriteWaveCalData(const DeviceLibrary& device, DeviceHandle handle, const WaveCalData* record);
// On failure the record is untouched.
Outcome ReadWaveCalData(const DeviceLibrary& device, DeviceHandle handle, WaveCalData* record);
// True when the exchange succeeded and the reply word is the acknowledgement.
Outcome SetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, int32_t value);
// Stores reply byte 0 at `out` (0 when nothing arrived, also after a failed exchange); true when exchanged.
Outcome GetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, uint8_t* out);

}  // namespace quorvin
