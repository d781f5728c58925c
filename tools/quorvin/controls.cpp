/*
 * Turns a table of the library's control functions into subcommands and into calls that other code
 * can make by export name. AddControls walks the table for one family and registers a subcommand
 * per row; parsing stores an action in Program, and the instrument is reached only when that
 * action later runs with a Session. Both that action, through RunControl, and Send call the row's
 * function pointer with four value slots and compare the result with the row's acknowledged value,
 * throwing Failure on a difference. Rows listed in kIrreversible are also held back until --yes is
 * given.
 */
#include "tools/quorvin/controls.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <memory>

#include "tools/quorvin/commands.h"
#include "tools/quorvin/meanings_text.h"
#include "tools/quorvin/operations.h"
#include "tools/quorvin/output.h"
#include "tools/quorvin/text.h"

namespace tool {
namespace {

// Builds a row for an export that takes the handle alone. The export name is stringized from the
// same token that the call uses, so the printed name and the called function cannot drift apart.
// The number given to QUORVIN_EXPORT counts four bytes per parameter with the handle included,
// here 4. The lambda captures nothing, which is what lets it convert to the plain function pointer
// in Control.
#define CONTROL0(family, name, function, help)                                                \
  Control {                                                                                   \
    family, name, #function, 0, {}, help, [](const Session& s, uint32_t h, const uint32_t*) { \
      return QUORVIN_EXPORT(s, function, 4, false)(h);                                        \
    }                                                                                         \
  }
// One value besides the handle, so the count is 8. The value is stored as uint32_t and passed as
// int32_t: the word 0xFFFFFFFF reaches the export as -1.
#define CONTROL1(family, name, function, a, help)                                                \
  Control {                                                                                      \
    family, name, #function, 1, {a}, help, [](const Session& s, uint32_t h, const uint32_t* v) { \
      return QUORVIN_EXPORT(s, function, 8, false)(h, static_cast<int32_t>(v[0]));               \
    }                                                                                            \
  }
// As CONTROL1, but with true as the last argument of QUORVIN_EXPORT and with the acknowledging
// result spelled out per row, because not all of these rows share the default of 0.
#define CONTROL1_DECORATED(family, name, function, a, help, ack)                      \
  Control {                                                                           \
    family, name, #function, 1, {a}, help,                                            \
        [](const Session& s, uint32_t h, const uint32_t* v) {                         \
          return QUORVIN_EXPORT(s, function, 8, true)(h, static_cast<int32_t>(v[0])); \
        },                                                                            \
        ack                                                                           \
  }
// Two values, count 12. They are passed in the order of the row's argument names, so a and b must
// be listed in the export's own parameter order; volt-div-change, for instance, has val first.
#define CONTROL2(family, name, function, a, b, help)                                                \
  Control {                                                                                         \
    family, name, #function, 2, {a, b}, help, [](const Session& s, uint32_t h, const uint32_t* v) { \
      return QUORVIN_EXPORT(s, function, 12, false)(h, static_cast<int32_t>(v[0]),                  \
                                                    static_cast<int32_t>(v[1]));                    \
    }                                                                                               \
  }

// The order of rows is the order in which AddControls registers the subcommands. No row may take
// more than four values, since Control holds four argument names and the callers provide four
// value slots. Where no acknowledged value is given it stays 0; set-ets-update expects 1. A row
// with a null family gets no subcommand from AddControls but can still be reached through Send and
// Controls.
const Control kControls[] = {
    CONTROL0("scope", "auto-setup", DSOAutoSetup, "let the instrument set itself up for its signals"),
    CONTROL0("scope", "factory-setup", DSOFactorySetup, "every oscilloscope setting to its factory value"),
    CONTROL1("scope", "set-status", DSOSetStatus, "value", "acquisition state"),
    CONTROL2("scope", "ch-enable", DSOSetCHEnable, "sel", "val", "switch a channel (sel) on or off"),
    CONTROL2("scope", "volt-div", DSOSetVOLTDIV, "sel", "val", "volts/div step of a channel"),
    CONTROL2("scope", "coupling", DSOSetCoupling, "sel", "val", "input coupling of a channel"),
    CONTROL2("scope", "probe", DSOSetProbe, "sel", "val", "probe factor of a channel"),
    CONTROL2("scope", "lever-pos", DSOSetChannelLeverPos, "sel", "val",
             "zero level of a channel (val: 16 bits)"),
    CONTROL1("scope", "reset-channel", DSOResetChannel, "channel", "a channel's lever to 100"),
    CONTROL2("scope", "invert", DSOSetInvert, "sel", "val", "invert a channel"),
    CONTROL2("scope", "bw-limit", DSOSetBWLimit, "sel", "val", "bandwidth limit of a channel"),
    CONTROL2("scope", "volt-div-change", DSOSetVoltDIVChange, "val", "sel",
             "step a channel's volts/div (val first)"),
    CONTROL2("scope", "coarse-or-fine", DSOSetCoarseOrFine, "sel", "val",
             "coarse or fine volts/div of a channel"),
    CONTROL1("scope", "math-operator", DSOSetMathOperator, "value", "math operator"),
    CONTROL2("scope", "math-source", DSOSetMathSource, "sel", "val", "math source (sel 0: A, else B)"),
    CONTROL2("scope", "time-base", DSOSetTimeBase, "sel", "val", "time/div step"),
    CONTROL1("scope", "format", DSOSetFormat, "value", "display format"),
    CONTROL2("scope", "h-trigger-pos", DSOSetHTriggerPos, "sel", "val",
             "horizontal trigger position (val: 16 bits)"),
    CONTROL1("scope", "trigger-mode", DSOSetTriggerMode, "value", "trigger mode"),
    CONTROL1("scope", "trigger-sweep", DSOSetTriggerSweep, "value", "trigger sweep"),
    CONTROL1("scope", "trigger-source", DSOSetTriggerSource, "value", "trigger source"),
    CONTROL2("scope", "trigger-slope", DSOSetTriggerSlope, "sel", "val", "trigger slope"),
    CONTROL2("scope", "pulse-trigger-condition", DSOSetPulseTriggerCondition, "sel", "val",
             "pulse trigger condition"),
    CONTROL2("scope", "pulse-trigger-time", DSOSetPulseTriggerTime, "sel", "val",
             "pulse trigger time (bit 0 of sel to bit 31, 31 bits of val)"),
    CONTROL2("scope", "v-trigger-lever-pos", DSOSetVTriggerLeverPos, "sel", "val",
             "trigger level (val: 16 bits)"),
    CONTROL2("scope", "trigger-hf-reject", DSOSetTriggerHFReject, "sel", "val",
             "trigger high-frequency reject"),
    CONTROL2("scope", "alt-trig-type", DSOSetALTTrigType, "sel", "val", "trigger type in alternate mode"),
    CONTROL1_DECORATED("scope", "fft-window", DSOSetFFTWindow, "value", "FFT window", 0),
    CONTROL1_DECORATED("scope", "fft-source", DSOSetFFTSource, "value", "FFT source", 0),
    CONTROL1_DECORATED("scope", "fft-scale", DSOSetFFTScale, "value", "FFT scale", 0),
    CONTROL1("scope", "trigger-level-50", DSOSetTriggerLevel50, "value",
             "trigger level to the signal's middle"),

    CONTROL1("meter", "measure-mode", DMMSetMeasureMode, "value", "measuring function"),
    CONTROL1("meter", "volt-acdc", DMMSetVoltACDC, "value", "voltage: AC or DC"),
    CONTROL1("meter", "volt-mode", DMMSetVoltMode, "value", "voltage: automatic or manual range"),
    CONTROL1("meter", "volt-range", DMMSetVoltRange, "value", "voltage range"),
    CONTROL1("meter", "volt-rel", DMMSetVoltRel, "value", "voltage: relative reading"),
    CONTROL1("meter", "current-acdc", DMMSetCurrentACDC, "value", "current: AC or DC"),
    CONTROL1("meter", "current-mode", DMMSetCurrentMode, "value", "current: automatic or manual range"),
    CONTROL1("meter", "current-ama", DMMSetCurrentAmA, "value", "current: amperes or milliamperes"),
    CONTROL1("meter", "current-range", DMMSetCurrentRange, "value", "current range"),
    CONTROL1("meter", "current-rel", DMMSetCurrentRel, "value", "current: relative reading"),
    CONTROL1("meter", "ohm-rel", DMMSetOHMRel, "value", "resistance: relative reading"),
    CONTROL1("meter", "ohm-mode", DMMSetOHMMode, "value", "resistance: automatic or manual range"),
    CONTROL1("meter", "ohm-range", DMMSetOHMRange, "value", "resistance range"),
    CONTROL1("meter", "cap-rel", DMMSetCapRel, "value", "capacitance: relative reading"),
    CONTROL1("meter", "open-dmm", DMMOpenDMM, "value", "switch the meter"),

    CONTROL1("gen", "sync-out", DDSSetSyncOut, "value", "the generator's sync output"),
    CONTROL1(nullptr, "power", DDSSetPowerOn, "value", "the generator's output"),  // as gen power on|off

    CONTROL1("instrument", "shutdown", ZRShutDown, "sel", "shut down (sel 1) or not (other)"),
    CONTROL1("instrument", "show-menu", ZRShowMenu, "value", "show or hide the menu"),
    CONTROL1("instrument", "change-function", ZRChangeFunction, "value", "switch the instrument's function"),
    Control{"instrument",
            "write-tdc",
            "ZRWriteTDC",
            2,
            {"high", "low"},
            "write the TDC word: (high << 16) | low",
            [](const Session& s, uint32_t h, const uint32_t* v) {
              // The two halves go over separately and unsigned, unlike in CONTROL2, which casts to
              // int32_t; nothing is joined on this side.
              return QUORVIN_EXPORT(s, ZRWriteTDC, 12, false)(h, v[0], v[1]);
            }},
    Control{"instrument",
            "write-wave-cal",
            "ZRWriteWaveCalData",
            4,
            {"element0", "element1", "element2", "element3"},
            "write the wave calibration word: element k is byte k",
            [](const Session& s, uint32_t h, const uint32_t* v) {
              // The four values travel as one record passed by address, so the count is 8 for
              // handle and pointer, not 20. The record lives on the stack and its address is good
              // only until the call returns.
              const WaveCalData record{{v[0], v[1], v[2], v[3]}};
              return QUORVIN_EXPORT(s, ZRWriteWaveCalData, 8, false)(h, &record);
            }},
    CONTROL1_DECORATED("instrument", "set-ets-update", ZRSetETSUpdate, "value", "switch the ETS update", 1),
};

// The controls that cannot be undone from the tool, and what each does.
struct Irreversible {
  // Must equal the export_name of a row in kControls to the letter. A misspelt entry matches
  // nothing, and that control would then run without asking for --yes.
  const char* export_name;
  // Is placed after "it" in the help footer and after the formatted call in the refusal, so it has
  // to start with a verb that reads well in both.
  const char* effect;
};
// A new control that cannot be undone needs an entry here as well as its row in kControls; the row
// alone does not make it ask.
constexpr Irreversible kIrreversible[] = {
    {"DSOFactorySetup", "would set every oscilloscope setting of the instrument to its factory value"},
    {"ZRShutDown", "would send the instrument the shut-down command"},
    {"ZRWriteTDC", "would overwrite the instrument's TDC calibration word"},
    {"ZRWriteWaveCalData", "would overwrite the instrument's wave calibration word"},
};

// Returns the effect text for a control listed in kIrreversible and nullptr for the others.
// Callers use the null result as the test for "needs no --yes".
const char* IrreversibleEffect(const Control& control) {
  for (const Irreversible& entry : kIrreversible)
    if (std::strcmp(entry.export_name, control.export_name) == 0) return entry.effect;
  return nullptr;
}

// The path of the subcommands: unlike Send, it already has the row and reports success on the
// output. The values must fill the four slots, as the callback in AddControls provides them.
void RunControl(const Session& session, const Control& control, const std::vector<uint32_t>& values) {
  const int32_t result = control.call(session, session.handle(), values.data());
  // Compared with the row's own value and not with zero: a result of 0 from ZRSetETSUpdate is a
  // failure, while for DSOSetFFTWindow it is the success.
  if (result != control.acknowledged)
    throw Failure(Call(control, values) + " was not acknowledged by " + Slot(session));
  Out(Call(control, values) + ": acknowledged");
}

}  // namespace

// The span views the static table, so it and pointers to its rows stay valid for as long as the
// program runs.
std::span<const Control> Controls() {
  return kControls;
}

// Reads the first arity values, so the vector must hold at least that many; extra ones are
// ignored. A control without arguments gives "DSOAutoSetup()".
std::string Call(const Control& control, const std::vector<uint32_t>& values) {
  std::string text = std::string(control.export_name) + "(";
  for (int i = 0; i < control.arity; ++i) {
    if (i > 0) text += ", ";
    // Printed signed, the way the macros pass the values: 4294967295 appears as -1.
    text += std::string(control.arguments[i]) + "=" + std::to_string(static_cast<int32_t>(values[i]));
  }
  return text + ")";
}

// Looks the row up by export name and not by subcommand name, so "DDSSetPowerOn" works here
// although its family is null. An unknown name throws before anything is sent. The --yes question
// is asked in the action that AddControls builds, not here.
void Send(const Session& session, const char* export_name, std::vector<uint32_t> values) {
  // The calls index the values without a bounds check, up to v[3] for ZRWriteWaveCalData. Missing
  // values become 0 and those past the fourth are dropped.
  values.resize(4, 0);
  for (const Control& control : kControls) {
    if (std::strcmp(control.export_name, export_name) != 0) continue;
    const int32_t result = control.call(session, session.handle(), values.data());
    if (result != control.acknowledged)
      throw Failure(Call(control, values) + " was not acknowledged by " + Slot(session));
    return;
  }
  throw Failure(std::string("no control named ") + export_name);
}

// Runs while the command line is being set up, before parsing. The lambdas keep a reference to
// program, which must therefore outlive the CLI app and the stored action; the references to
// control are to rows of the static table.
void AddControls(Program& program, CLI::App* family, const char* name) {
  for (const Control& control : kControls) {
    // The null test has to come first, since strcmp may not be given a null pointer.
    if (control.family == nullptr || std::strcmp(control.family, name) != 0) continue;
    auto* command =
        family->add_subcommand(control.name, std::string(control.export_name) + ": " + control.help);
    // CLI11 writes the parsed text into these strings after this function has returned, so they
    // live on the heap and the callback below shares their ownership. The vector gets its full
    // size at once, because growing it later would move the strings the options are bound to.
    auto texts = std::make_shared<std::vector<std::string>>(control.arity);
    for (int i = 0; i < control.arity; ++i)
      command->add_option(control.arguments[i], (*texts)[i], std::string(control.arguments[i]) + " (32 bits)")
          ->required();
    // Points to a literal or is null, so the lambdas can copy the pointer freely.
    const char* effect = IrreversibleEffect(control);
    // A function and not a fixed text, so that --sim is looked up when the help is printed; at
    // registration the command line has not been parsed yet.
    command->footer([&program, &control, effect] {
      std::string text = effect != nullptr ? std::string("Needs --yes (it ") + effect + ").\n" : "";
      if (program.options.sim) return text + MeaningOf(control.export_name);
      return text + kNoMeaningFromTheLibrary + " With --sim: what the virtual instrument makes of them.";
    });
    // CLI11 calls this when the subcommand has been parsed. It converts the texts and leaves the
    // action, but sends nothing, so a word that ParseWord rejects is reported before the
    // instrument is involved.
    command->callback([&program, &control, texts, effect] {
      // Four zeroed slots whatever the arity, as the calls in the table expect.
      std::vector<uint32_t> values(4, 0);
      for (int i = 0; i < control.arity; ++i) values[i] = ParseWord((*texts)[i], control.arguments[i]);
      // The values are copied into the action, which runs after this callback has ended.
      program.action = [&program, &control, values, effect](const Session& session) {
        // Checked before RunControl, so a refused control has sent nothing, as the message says.
        if (effect != nullptr && !program.yes)
          throw Failure(Call(control, values) + " " + effect + "; nothing was sent: add --yes to do it", 2);
        RunControl(session, control, values);
      };
    });
  }
}

}  // namespace tool
