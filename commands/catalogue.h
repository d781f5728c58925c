// The command catalogue: every control the instrument takes as one command code with a packed value word.
//
// A control command is one set packet (A0 00 00 00 | code LE32 | value word LE32) sent with DevSet; the
// result is 0 when the instrument acknowledged with 0x84 and 1 otherwise. The value word is packed from the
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
//   ZRGetFunction       get code 61: reply byte 0, or -1
//   ZRWriteWaveCalData  code 68, the sum of the four elements at bytes 0-3, carries included
//   ZRReadWaveCalData   get code 68: element k = byte k of the reply word
//   ZRSetETSUpdate      code 73, the low byte of value, sent through DevExchange: 1 acknowledged, 0 otherwise
//   ZRGetETSUpdate      get code 73 with the word 10: reply byte 0 at `out`; 1 exchanged, 0 failed
// clang-format on
// A null output or record pointer gives the function's failure value without any device call. Nothing is
// kept between calls, nothing is retried, every function sends exactly one command.
#pragma once

#include <array>
#include <cstdint>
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

// ---- Rows of the table: the result of DevSet, 0 acknowledged, 1 otherwise --------------------------------
int32_t SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command);
int32_t SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command,
                   int32_t value);
int32_t SetControl(const DeviceLibrary& device, DeviceHandle handle, const ControlCommand& command,
                   int32_t sel, int32_t val);

// ---- The exports that break the pattern ------------------------------------------------------------------
// 0 exchanged, 1 failure; `buffer` (64 bytes) is not cleared first.
int32_t GetStatus(const DeviceLibrary& device, DeviceHandle handle, uint8_t* buffer);
int32_t ResetChannel(const DeviceLibrary& device, DeviceHandle handle, int32_t channel);
int32_t SetMathSource(const DeviceLibrary& device, DeviceHandle handle, int32_t sel, int32_t val);
int32_t ShutDown(const DeviceLibrary& device, DeviceHandle handle, int32_t sel);
int32_t WriteTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t high, uint32_t low);
// 0 read, 1 failure (outputs untouched).
int32_t ReadTdc(const DeviceLibrary& device, DeviceHandle handle, uint32_t* low, uint32_t* high);
// Reply byte 0 (0 to 255), -1 on failure.
int32_t GetFunction(const DeviceLibrary& device, DeviceHandle handle);
int32_t WriteWaveCalData(const DeviceLibrary& device, DeviceHandle handle, const WaveCalData* record);
// 0 read, 1 failure (record untouched).
int32_t ReadWaveCalData(const DeviceLibrary& device, DeviceHandle handle, WaveCalData* record);
// 1 when the exchange succeeded and the reply word is the acknowledgement, else 0.
int32_t SetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, int32_t value);
// Stores reply byte 0 at `out` (0 when nothing arrived); 1 when the exchange succeeded, 0 when it failed.
int32_t GetEtsUpdate(const DeviceLibrary& device, DeviceHandle handle, uint8_t* out);

}  // namespace quorvin
