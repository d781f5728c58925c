// What the virtual instrument makes of the numbers it is sent: its one table of meanings.
//
// The library gives the numbers of its control functions no meaning; the instrument does. This file is the
// virtual instrument's own reading of them, and the quorvin tool prints the same tables in its help. A real
// instrument may read them otherwise.
//
// Settings are remembered per (command code, sel): for the two-field layouts sel is bits 16-23 of the value
// word (the channel in the channel group), for every other code sel is 0. Channels are numbered 1 and 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "quorvin_controls.h"
#include "quorvin_manifest.h"

namespace sim {

// ---- Steps ------------------------------------------------------------------------------------------------

struct Step {
  const char* label;  // as the screen shows it ("u" stands for micro)
  double value;       // in volts or seconds per division
};

// DSOSetVOLTDIV(handle, channel, step).
inline constexpr Step kVoltsPerDiv[] = {
    {"10mV", 0.01}, {"20mV", 0.02}, {"50mV", 0.05}, {"100mV", 0.1}, {"200mV", 0.2},
    {"500mV", 0.5}, {"1V", 1.0},    {"2V", 2.0},    {"5V", 5.0},    {"10V", 10.0},
};

// DSOSetTimeBase(handle, 0, step).
inline constexpr Step kTimePerDiv[] = {
    {"100ns", 100e-9}, {"200ns", 200e-9}, {"500ns", 500e-9}, {"1us", 1e-6},   {"2us", 2e-6},
    {"5us", 5e-6},     {"10us", 10e-6},   {"20us", 20e-6},   {"50us", 50e-6}, {"100us", 100e-6},
    {"200us", 200e-6}, {"500us", 500e-6}, {"1ms", 1e-3},     {"2ms", 2e-3},   {"5ms", 5e-3},
    {"10ms", 10e-3},   {"20ms", 20e-3},   {"50ms", 50e-3},   {"100ms", 0.1},  {"200ms", 0.2},
    {"500ms", 0.5},    {"1s", 1.0},       {"2s", 2.0},       {"5s", 5.0},
};

inline constexpr int kProbeFactor[] = {1, 10, 100};  // DSOSetProbe value 0, 1, 2

// ---- Commands ---------------------------------------------------------------------------------------------

struct Meaning {
  uint32_t code;
  const char* control;  // the export that sends it
  const char* sel;      // what sel stands for (bits 16-23), or nullptr when the layout has no sel
  const char* value;    // what the value (val) stands for; the numbers with a name of their own are kChoices
};

// The instrument's own list of the codes it takes with HeaderSet: it acknowledges exactly these and answers
// any other code 85 00 00 00, whatever the host's table of the control exports says, so that a code the host
// gets wrong is refused here (and fails the tests). `control` is the export that sends the code as the
// manifest names it, with a variant in parentheses where one export sends two codes; the manifest's family
// of that export is the family of the code (DSOFactorySetup resets the oscilloscope's).
inline constexpr Meaning kMeanings[] = {
    {4, "ZRShutDown(1)", nullptr, "shut down (remembered, shown in the status)"},
    {5, "ZRShutDown(other)", nullptr, "cancel a shut-down"},
    {6, "DSOSetStatus", nullptr, "acquisition"},
    {7, "DSOAutoSetup", nullptr,
     "picks volts/div, lever positions, time base and trigger level for the signals"},
    {8, "DSOFactorySetup", nullptr, "every oscilloscope setting back to its power-on value"},
    {10, "ZRShowMenu", nullptr, "the menu"},
    {16, "DSOSetCHEnable", "channel", "the channel"},
    {17, "DSOSetVOLTDIV", "channel", "volts/div step"},
    {18, "DSOSetCoupling", "channel", "coupling"},
    {19, "DSOSetProbe", "channel", "probe factor (scales the labels)"},
    {20, "DSOSetChannelLeverPos", "channel",
     "zero level, pixels above the grid's bottom edge: 0-199, 100 centre"},
    {21, "DSOSetInvert", "channel", "inversion"},
    {22, "DSOSetBWLimit", "channel", "bandwidth"},
    {23, "DSOSetVoltDIVChange", "channel", "one volts/div step"},
    {24, "DSOSetCoarseOrFine", "channel", "volts/div adjustment"},
    {25, "DSOSetMathOperator", nullptr, "math trace"},
    {26, "DSOSetMathSource(0)", nullptr, "math source A: channel 1 or 2"},
    {27, "DSOSetMathSource(other)", nullptr, "math source B: channel 1 or 2"},
    {28, "DSOSetTimeBase", "0 main time base", "time/div step"},
    {29, "DSOSetFormat", nullptr, "display format (remembered)"},
    {31, "DSOSetHTriggerPos", "0", "trigger point, pixels from the grid's left edge: 0-249, 125 centre"},
    {32, "DSOSetTriggerMode", nullptr, "trigger mode (all trigger on the edge)"},
    {33, "DSOSetTriggerSweep", nullptr, "trigger sweep (single: no trace until triggered)"},
    {34, "DSOSetTriggerSource", nullptr, "trigger source (any other: external, never triggers)"},
    {35, "DSOSetTriggerSlope", "channel", "trigger slope"},
    {37, "DSOSetPulseTriggerCondition", "channel", "pulse condition (remembered)"},
    {38, "DSOSetPulseTriggerTime", nullptr, "bit 31: 0 ns, 1 us; bits 0-30 the pulse width (remembered)"},
    {39, "DSOSetVTriggerLeverPos", "channel", "trigger level, on the channel's lever scale (0-199)"},
    {40, "DSOSetTriggerHFReject", "channel", "HF reject (remembered)"},
    {41, "DSOSetALTTrigType", "channel", "trigger type in alternate mode (remembered)"},
    {43, "ZRWriteTDC", nullptr, "the TDC word, read back whole by ZRReadTDC"},
    {44, "DMMSetMeasureMode", nullptr, "measuring function"},
    {45, "DMMSetVoltACDC", nullptr, "voltage: DC or AC"},
    {46, "DMMSetVoltMode", nullptr, "voltage ranging"},
    {47, "DMMSetVoltRange", nullptr, "voltage range"},
    {48, "DMMSetVoltRel", nullptr, "relative to the present reading"},
    {49, "DMMSetCurrentACDC", nullptr, "current: DC or AC"},
    {50, "DMMSetCurrentMode", nullptr, "current ranging"},
    {51, "DMMSetCurrentAmA", nullptr, "current unit"},
    {52, "DMMSetCurrentRange", nullptr, "current range (in the ampere or milliampere set)"},
    {53, "DMMSetCurrentRel", nullptr, "relative current"},
    {54, "DMMSetOHMRel", nullptr, "relative resistance"},
    {55, "DMMSetOHMMode", nullptr, "resistance ranging"},
    {56, "DMMSetOHMRange", nullptr, "resistance range"},
    {57, "DMMSetCapRel", nullptr, "relative capacitance"},
    {58, "DDSSetSyncOut", nullptr, "sync output (remembered)"},
    {59, "DDSSetPowerOn", nullptr, "generator output"},
    {60, "DDSSetFrequency", nullptr, "clock divider: 0 plays 2e8 samples/s, N plays 1e8/N"},
    {61, "ZRChangeFunction", nullptr, "the instrument's function; read back by ZRGetFunction"},
    {62, "DMMOpenDMM", nullptr, "the meter (off: frames flag no function)"},
    {63, "DSOSetFFTWindow", nullptr, "FFT window (remembered)"},
    {64, "DSOSetFFTSource", nullptr, "FFT source (remembered)"},
    {65, "DSOSetFFTScale", nullptr, "FFT scale (remembered)"},
    {67, "DSOSetTriggerLevel50", nullptr, "channel whose trigger level goes to the middle of its signal"},
    {68, "ZRWriteWaveCalData", nullptr, "the wave calibration word, read back whole"},
    {73, "ZRSetETSUpdate", nullptr, "ETS update; read back by ZRGetETSUpdate"},
};

// The numbers of a control's value (val) that have a name of their own on this instrument. The volts/div
// and time/div steps and the meter's ranges are named by their tables below.
struct Choice {
  const char* control;
  uint32_t value;
  const char* label;
};
inline constexpr Choice kChoices[] = {
    {"DSOSetStatus", 0, "run"},
    {"DSOSetStatus", 1, "stop"},
    {"ZRShowMenu", 0, "hide"},
    {"ZRShowMenu", 1, "show"},
    {"DSOSetCHEnable", 0, "off"},
    {"DSOSetCHEnable", 1, "on"},
    {"DSOSetCoupling", 0, "DC"},
    {"DSOSetCoupling", 1, "AC"},
    {"DSOSetCoupling", 2, "GND"},
    {"DSOSetProbe", 0, "x1"},
    {"DSOSetProbe", 1, "x10"},
    {"DSOSetProbe", 2, "x100"},
    {"DSOSetInvert", 0, "normal"},
    {"DSOSetInvert", 1, "inverted"},
    {"DSOSetBWLimit", 0, "full bandwidth"},
    {"DSOSetBWLimit", 1, "limited"},
    {"DSOSetVoltDIVChange", 0, "one step down"},
    {"DSOSetVoltDIVChange", 1, "one step up"},
    {"DSOSetCoarseOrFine", 0, "coarse"},
    {"DSOSetCoarseOrFine", 1, "fine"},
    {"DSOSetMathOperator", 0, "off"},
    {"DSOSetMathOperator", 1, "A+B"},
    {"DSOSetMathOperator", 2, "A-B"},
    {"DSOSetMathOperator", 3, "B-A"},
    {"DSOSetFormat", 0, "Y-T"},
    {"DSOSetFormat", 1, "X-Y"},
    {"DSOSetTriggerMode", 0, "edge"},
    {"DSOSetTriggerMode", 1, "pulse"},
    {"DSOSetTriggerMode", 2, "video"},
    {"DSOSetTriggerMode", 3, "alternate"},
    {"DSOSetTriggerSweep", 0, "auto"},
    {"DSOSetTriggerSweep", 1, "normal"},
    {"DSOSetTriggerSweep", 2, "single"},
    {"DSOSetTriggerSource", 1, "channel 1"},
    {"DSOSetTriggerSource", 2, "channel 2"},
    {"DSOSetTriggerSlope", 0, "rising"},
    {"DSOSetTriggerSlope", 1, "falling"},
    {"DSOSetPulseTriggerCondition", 0, "wider"},
    {"DSOSetPulseTriggerCondition", 1, "narrower"},
    {"DSOSetPulseTriggerCondition", 2, "equal"},
    {"DSOSetTriggerHFReject", 0, "off"},
    {"DSOSetTriggerHFReject", 1, "on"},
    {"DMMSetMeasureMode", 0, "voltage"},
    {"DMMSetMeasureMode", 1, "current"},
    {"DMMSetMeasureMode", 2, "resistance"},
    {"DMMSetMeasureMode", 3, "capacitance"},
    {"DMMSetVoltACDC", 0, "DC"},
    {"DMMSetVoltACDC", 1, "AC"},
    {"DMMSetVoltMode", 0, "automatic range"},
    {"DMMSetVoltMode", 1, "manual range"},
    {"DMMSetVoltRel", 0, "off"},
    {"DMMSetVoltRel", 1, "relative"},
    {"DMMSetCurrentACDC", 0, "DC"},
    {"DMMSetCurrentACDC", 1, "AC"},
    {"DMMSetCurrentMode", 0, "automatic range"},
    {"DMMSetCurrentMode", 1, "manual range"},
    {"DMMSetCurrentAmA", 0, "amperes"},
    {"DMMSetCurrentAmA", 1, "milliamperes"},
    {"DMMSetCurrentRel", 0, "off"},
    {"DMMSetCurrentRel", 1, "relative"},
    {"DMMSetOHMRel", 0, "off"},
    {"DMMSetOHMRel", 1, "relative"},
    {"DMMSetOHMMode", 0, "automatic range"},
    {"DMMSetOHMMode", 1, "manual range"},
    {"DMMSetCapRel", 0, "off"},
    {"DMMSetCapRel", 1, "relative"},
    {"DDSSetSyncOut", 0, "off"},
    {"DDSSetSyncOut", 1, "on"},
    {"DDSSetPowerOn", 0, "off"},
    {"DDSSetPowerOn", 1, "on"},
    {"ZRChangeFunction", 0, "oscilloscope"},
    {"ZRChangeFunction", 1, "multimeter"},
    {"ZRChangeFunction", 2, "generator"},
    {"DMMOpenDMM", 0, "off"},
    {"DMMOpenDMM", 1, "on"},
    {"DSOSetFFTWindow", 0, "rectangle"},
    {"DSOSetFFTWindow", 1, "Hanning"},
    {"DSOSetFFTWindow", 2, "Hamming"},
    {"DSOSetFFTWindow", 3, "Blackman"},
    {"DSOSetFFTSource", 1, "channel 1"},
    {"DSOSetFFTSource", 2, "channel 2"},
    {"DSOSetFFTScale", 0, "linear"},
    {"DSOSetFFTScale", 1, "dB"},
    {"DSOSetTriggerLevel50", 1, "channel 1"},
    {"DSOSetTriggerLevel50", 2, "channel 2"},
    {"ZRSetETSUpdate", 0, "off"},
    {"ZRSetETSUpdate", 1, "on"},
};

// The export that sends a meaning's code: its control without the variant ("DSOSetMathSource(0)").
constexpr std::string_view ExportOf(const Meaning& meaning) {
  const std::string_view control = meaning.control;
  return control.substr(0, control.find('('));
}

// The instrument's meaning of a set code, or nullptr when it does not take the code.
constexpr const Meaning* MeaningOfCode(uint32_t code) {
  for (const Meaning& meaning : kMeanings)
    if (meaning.code == code) return &meaning;
  return nullptr;
}

// (By names and codes, not pointers: GCC's sanitizers make a pointer comparison no constant expression.)
consteval bool EveryMeaningNamesAnExportOnce() {
  for (std::size_t i = 0; i < std::size(kMeanings); ++i) {
    bool exported = false;
    for (const quorvin::manifest::Export& entry : quorvin::manifest::kExports)
      exported = exported || entry.name == ExportOf(kMeanings[i]);
    if (!exported) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kMeanings[j].code == kMeanings[i].code) return false;
  }
  return true;
}
static_assert(EveryMeaningNamesAnExportOnce(),
              "every code of kMeanings is listed once and names an export of exports/exports.txt");

// The family of the code, from the manifest's family column for the export that sends it; none for a code
// the instrument does not take.
constexpr std::optional<quorvin::manifest::Family> FamilyOfCode(uint32_t code) {
  const Meaning* meaning = MeaningOfCode(code);
  if (meaning == nullptr) return std::nullopt;
  return quorvin::manifest::Lookup(ExportOf(*meaning))->family;
}

// The row of the table of the control exports that sends `code` with a layout of its own packing, or
// nullptr (the codes of exports with a function of their own, and DDSSetFrequency's).
constexpr const quorvin::controls::Control* ControlOfCode(uint32_t code) {
  for (const quorvin::controls::Control& control : quorvin::controls::kControls)
    if (control.code >= 0 && static_cast<uint32_t>(control.code) == code) return &control;
  return nullptr;
}

// Codes whose value word carries sel in bits 16-23: those whose meaning says what sel stands for (the tests
// see that these are the codes of the table's two-field layouts).
constexpr bool HasSel(uint32_t code) {
  const Meaning* meaning = MeaningOfCode(code);
  return meaning != nullptr && meaning->sel != nullptr;
}
// How many low bits of the value word are the value.
constexpr uint32_t ValueMask(uint32_t code) {
  if (const quorvin::controls::Control* control = ControlOfCode(code)) {
    if (control->layout == quorvin::controls::Layout::kPair8x16) return 0xFFFF;
    if (control->layout == quorvin::controls::Layout::kFlagAnd31) return 0xFFFFFFFF;
    return 0xFF;
  }
  if (code == 43 || code == 60 || code == 68) return 0xFFFFFFFF;
  return 0xFF;
}

// ---- Power-on settings ------------------------------------------------------------------------------------

// The word a control's call packs for one call of its reset (sel, value), as the library packs it.
constexpr uint32_t ResetWord(const quorvin::controls::Control& control,
                             const quorvin::controls::ResetCall& call) {
  using quorvin::controls::Layout;
  switch (control.layout) {
    case Layout::kPair8x8:
      return (call.sel & 0xFF) << 16 | (call.value & 0xFF);
    case Layout::kPair8x16:
      return (call.sel & 0xFF) << 16 | (call.value & 0xFFFF);
    case Layout::kFlagAnd31:
      return (call.sel & 1) << 31 | (call.value & 0x7FFFFFFF);
    default:
      return call.value;
  }
}

// The codes of the controls with a function of their own that hold a setting: DSOSetMathSource sends code 26
// for sel 0 and 27 for any other sel, each with the value alone; ZRSetETSUpdate sends code 73.
struct OwnCode {
  uint32_t code;
  const char* control;
  bool sel_zero;  // DSOSetMathSource: the reset call with sel 0 (else the one with another sel)
};
inline constexpr OwnCode kOwnCodes[] = {
    {26, "DSOSetMathSource", true}, {27, "DSOSetMathSource", false}, {73, "ZRSetETSUpdate", true}};
// The generator's clock divider (code 60, which no control sets) at power-on: 1e8 / 48 samples/s.
inline constexpr uint32_t kPowerOnDivider = 48;

// A setting's value at power-on: the reset column of the table of the control exports (what *RST sets), the
// divider above, 0 for everything else.
constexpr uint32_t PowerOn(uint32_t code, uint32_t sel) {
  using quorvin::controls::Reset;
  if (code == 60) return sel == 0 ? kPowerOnDivider : 0;
  for (const OwnCode& own : kOwnCodes) {
    if (own.code != code || sel != 0) continue;
    const quorvin::controls::Control* control = quorvin::controls::Lookup(own.control);
    for (int i = 0; control != nullptr && i < control->reset_count; ++i)
      if ((control->resets[i].sel == 0) == own.sel_zero) return control->resets[i].value;
    return 0;
  }
  const quorvin::controls::Control* control = ControlOfCode(code);
  if (control == nullptr || control->reset != Reset::kValues) return 0;
  for (int i = 0; i < control->reset_count; ++i) {
    const uint32_t word = ResetWord(*control, control->resets[i]);
    const uint32_t word_sel = HasSel(code) ? (word >> 16) & 0xFF : 0;
    if (word_sel == sel) return word & ValueMask(code);
  }
  return 0;
}

// ---- Multimeter -------------------------------------------------------------------------------------------

enum Prefix : uint8_t { kNoPrefix, kNano, kMicro, kMilli, kKilo, kMega };
enum Function : uint8_t { kVoltage, kCurrent, kResistance, kCapacitance };

struct MeterRange {
  Function function;
  uint8_t milliamperes;  // current ranges: 1 in the milliampere set, 0 in the ampere set
  uint8_t index;         // the number DMMSet...Range selects
  const char* label;     // full scale
  Prefix prefix;
  uint8_t point;    // decimal-point character of the frame: '0' none, '1' d.ddd, '2' dd.dd, '4' ddd.d
  uint16_t counts;  // the largest count shown; more is overload
};

// In the order automatic ranging tries them, smallest first within a function (and ampere set).
inline constexpr MeterRange kMeterRanges[] = {
    {kVoltage, 0, 0, "40.00 mV", kMilli, '2', 3999},
    {kVoltage, 0, 1, "400.0 mV", kMilli, '4', 3999},
    {kVoltage, 0, 2, "4.000 V", kNoPrefix, '1', 3999},
    {kVoltage, 0, 3, "40.00 V", kNoPrefix, '2', 3999},
    {kVoltage, 0, 4, "400.0 V", kNoPrefix, '4', 3999},
    {kVoltage, 0, 5, "1000 V", kNoPrefix, '0', 1000},
    {kCurrent, 1, 0, "40.00 mA", kMilli, '2', 3999},
    {kCurrent, 1, 1, "400.0 mA", kMilli, '4', 3999},
    {kCurrent, 0, 1, "4.000 A", kNoPrefix, '1', 3999},
    {kCurrent, 0, 0, "10.00 A", kNoPrefix, '2', 1000},
    {kResistance, 0, 0, "400.0 ohm", kNoPrefix, '4', 3999},
    {kResistance, 0, 1, "4.000 kohm", kKilo, '1', 3999},
    {kResistance, 0, 2, "40.00 kohm", kKilo, '2', 3999},
    {kResistance, 0, 3, "400.0 kohm", kKilo, '4', 3999},
    {kResistance, 0, 4, "4.000 Mohm", kMega, '1', 3999},
    {kResistance, 0, 5, "40.00 Mohm", kMega, '2', 3999},
    {kCapacitance, 0, 0, "40.00 nF", kNano, '2', 3999},
    {kCapacitance, 0, 1, "400.0 nF", kNano, '4', 3999},
    {kCapacitance, 0, 2, "4.000 uF", kMicro, '1', 3999},
    {kCapacitance, 0, 3, "40.00 uF", kMicro, '2', 3999},
    {kCapacitance, 0, 4, "400.0 uF", kMicro, '4', 3999},
};

// What is connected to the meter's inputs: base + swing * sin(2 pi t / period), plus noise of about `noise`.
struct MeterInput {
  Function function;
  uint8_t ac;
  const char* what;
  double base, swing, period_s, noise;  // in volts, amperes, ohms, farads
};
inline constexpr MeterInput kMeterInputs[] = {
    {kVoltage, 0, "DC voltage", 1.65, 0.35, 60.0, 0.0012},
    {kVoltage, 1, "AC voltage (rms)", 2.30, 0.05, 45.0, 0.001},
    {kCurrent, 0, "DC current", 0.0234, 0.0012, 50.0, 2e-6},
    {kCurrent, 1, "AC current (rms)", 0.0151, 0.0004, 40.0, 2e-6},
    {kResistance, 0, "resistance", 4700.0, 15.0, 80.0, 0.2},
    {kCapacitance, 0, "capacitance", 100e-9, 0.8e-9, 70.0, 0.02e-9},
};

// ---- Oscilloscope inputs ----------------------------------------------------------------------------------
// Channel 1 shows the generator's output while it is powered on and has a waveform or a frequency (with no
// waveform downloaded it plays a built-in sine of 4096 points, +-2 V). Channel 2 shows the calibration
// signal, a 1 kHz square wave from 0 V to 2 V. Generator samples are offset binary: 0 is -5 V, 32768 is 0 V,
// 65535 is +5 V.
inline constexpr double kCalibrationHz = 1000.0;
inline constexpr double kCalibrationVolts = 2.0;
inline constexpr double kGeneratorFullScale = 5.0;
inline constexpr uint32_t kBuiltInPoints = 4096;
inline constexpr double kBuiltInVolts = 2.0;

// ---- Status reply (HeaderGet code 6, 64 bytes) ------------------------------------------------------------

struct StatusField {
  uint8_t offset, width;  // width 1 or 2 (little-endian) or 4
  uint32_t code, sel;     // the setting shown; code 0: see `what`
  const char* key;        // for JSON
  const char* what;
};
inline constexpr StatusField kStatusFields[] = {
    {0, 1, 6, 0, "acquisition", "acquisition (0 run, 1 stop)"},
    {1, 1, 61, 0, "function", "function"},
    {2, 1, 16, 1, "ch1_on", "channel 1 on"},
    {3, 1, 16, 2, "ch2_on", "channel 2 on"},
    {4, 1, 17, 1, "ch1_volts_div", "channel 1 volts/div step"},
    {5, 1, 17, 2, "ch2_volts_div", "channel 2 volts/div step"},
    {6, 1, 18, 1, "ch1_coupling", "channel 1 coupling"},
    {7, 1, 18, 2, "ch2_coupling", "channel 2 coupling"},
    {8, 2, 20, 1, "ch1_lever", "channel 1 lever"},
    {10, 2, 20, 2, "ch2_lever", "channel 2 lever"},
    {12, 1, 28, 0, "time_div", "time/div step"},
    {13, 1, 32, 0, "trigger_mode", "trigger mode"},
    {14, 1, 33, 0, "trigger_sweep", "trigger sweep"},
    {15, 1, 34, 0, "trigger_source", "trigger source"},
    {16, 2, 31, 0, "trigger_point", "trigger point"},
    {18, 1, 0, 0, "triggered", "triggered (1 when the trigger source crosses its level)"},
    {19, 1, 59, 0, "generator_on", "generator power"},
    {20, 1, 62, 0, "meter_on", "meter on"},
    {21, 1, 44, 0, "meter_function", "meter function"},
    {22, 1, 4, 0, "shut_down", "shut-down requested"},
    {24, 4, 0, 0, "clock_ms", "instrument clock, milliseconds"},
};

// ---- Settings block (block 3): the words whose halves the library exchanges -------------------------------
// The instrument keeps each of these 32-bit words with its 16-bit halves exchanged; the library's upload puts
// them back, so the caller reads each as a plain little-endian word holding the setting's value. Channels 3
// and 4 do not exist and read 0. Bytes 0-3 hold "QVSB", the rest of the block is zero.
struct SettingsWord {
  uint16_t offset;
  uint32_t code, sel;
  const char* what;
};
inline constexpr SettingsWord kSettingsWords[] = {
    {12, 17, 1, "ch1 volts/div"},
    {20, 18, 1, "ch1 coupling"},
    {28, 19, 1, "ch1 probe"},
    {192, 20, 1, "ch1 lever"},
    {200, 16, 1, "ch1 on"},
    {208, 21, 1, "ch1 invert"},
    {56, 17, 2, "ch2 volts/div"},
    {64, 18, 2, "ch2 coupling"},
    {72, 19, 2, "ch2 probe"},
    {236, 20, 2, "ch2 lever"},
    {244, 16, 2, "ch2 on"},
    {252, 21, 2, "ch2 invert"},
    {100, 17, 3, "ch3 volts/div"},
    {108, 18, 3, "ch3 coupling"},
    {116, 19, 3, "ch3 probe"},
    {280, 20, 3, "ch3 lever"},
    {288, 16, 3, "ch3 on"},
    {296, 21, 3, "ch3 invert"},
    {144, 17, 4, "ch4 volts/div"},
    {152, 18, 4, "ch4 coupling"},
    {160, 19, 4, "ch4 probe"},
    {324, 20, 4, "ch4 lever"},
    {332, 16, 4, "ch4 on"},
    {340, 21, 4, "ch4 invert"},
    {388, 28, 0, "time/div"},
    {404, 31, 0, "trigger point"},
    {420, 32, 0, "trigger mode"},
    {424, 35, 1, "ch1 slope"},
    {428, 39, 1, "ch1 trigger level"},
    {432, 40, 1, "ch1 HF reject"},
    {440, 35, 2, "ch2 slope"},
    {444, 39, 2, "ch2 trigger level"},
    {448, 40, 2, "ch2 HF reject"},
    {456, 35, 3, "ch3 slope"},
    {460, 39, 3, "ch3 trigger level"},
    {464, 40, 3, "ch3 HF reject"},
    {472, 35, 4, "ch4 slope"},
    {476, 39, 4, "ch4 trigger level"},
    {480, 40, 4, "ch4 HF reject"},
};

// ---- Device information (block 6) -------------------------------------------------------------------------
// W3 on: the model text; W23 on: the serial text (with the slot's digit); W0 hardware version, W1 firmware
// version, W2 the slot; W43 calibration state (1 calibrated); W45 the generator's largest table (points);
// W47/W48, W50/W51, W53/W54: month, day and year of the build as digit characters.
inline constexpr const char* kModelText = "QUORVIN-SIM";
inline constexpr const char* kSerialText = "QVS-2407-000";  // the slot's digit follows
inline constexpr uint16_t kHardwareVersion = 0x0100;
inline constexpr uint16_t kFirmwareVersion = 0x0203;
inline constexpr const char* kBuildDate = "071524";  // MMDDYY

}  // namespace sim
