/*
 * Builds the command tree that operates the instrument and carries out the operations behind it.
 * AddCommands declares the global options and the subcommands; a callback run during parsing
 * checks the arguments and stores a function in program.action, to be called later with a Session.
 * One table of control functions supplies the generated subcommands, the controls sent by demo and
 * gen power, and the lookup in FindControlExport. The helpers between the two call the device
 * library and turn a refused call into a Failure, so an action simply stops at the first thing
 * that goes wrong. Help texts and field layouts come from the virtual instrument's tables.
 */
#include "tools/quorvin/commands.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "devices/virtual/meanings.h"
#include "tools/quorvin/text.h"

#if defined(QUORVIN_SERVE)
#include "tools/quorvin/serve/serve.h"
#endif

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tool {
namespace {

// ---- The control functions: one subcommand each -----------------------------------------------------------

struct Control {
  // A null family keeps a row out of AddControls, so it gets no generated subcommand, while Send
  // and FindControlExport still find it by its export name.
  const char* family;  // scope, meter, gen, instrument
  const char* name;
  const char* export_name;
  // Says how many entries of arguments are filled, and how many words call reads from values; the
  // tables and buffers here allow at most 4.
  int arity;
  const char* arguments[4];  // named as in the header
  const char* help;
  // A plain function pointer, which the rows fill with lambdas that capture nothing. It receives
  // no length, so values must hold at least arity words.
  int32_t (*call)(const Session& session, uint32_t handle, const uint32_t* values);
  int32_t acknowledged = 0;  // the result that means "acknowledged"
};

// The function's name is used twice, as the text in export_name and as the symbol to look up, so
// the two cannot drift apart.
#define CONTROL0(family, name, function, help)                                                \
  Control {                                                                                   \
    family, name, #function, 0, {}, help, [](const Session& s, uint32_t h, const uint32_t*) { \
      return QUORVIN_EXPORT(s, function, 4, false)(h);                                        \
    }                                                                                         \
  }
// Words are parsed as unsigned and handed over as int32_t with the same bits: 4294967295 arrives
// as -1.
#define CONTROL1(family, name, function, a, help)                                                \
  Control {                                                                                      \
    family, name, #function, 1, {a}, help, [](const Session& s, uint32_t h, const uint32_t* v) { \
      return QUORVIN_EXPORT(s, function, 8, false)(h, static_cast<int32_t>(v[0]));               \
    }                                                                                            \
  }
// Differs from CONTROL1 in the last argument of QUORVIN_EXPORT and in naming its own
// acknowledgement: the FFT rows expect 0, set-ets-update expects 1.
#define CONTROL1_DECORATED(family, name, function, a, help, ack)                      \
  Control {                                                                           \
    family, name, #function, 1, {a}, help,                                            \
        [](const Session& s, uint32_t h, const uint32_t* v) {                         \
          return QUORVIN_EXPORT(s, function, 8, true)(h, static_cast<int32_t>(v[0])); \
        },                                                                            \
        ack                                                                           \
  }
// Passes the words in the order of the argument names, so a and b must follow the library's
// parameter order. volt-div-change is the row where val comes before sel.
#define CONTROL2(family, name, function, a, b, help)                                                \
  Control {                                                                                         \
    family, name, #function, 2, {a, b}, help, [](const Session& s, uint32_t h, const uint32_t* v) { \
      return QUORVIN_EXPORT(s, function, 12, false)(h, static_cast<int32_t>(v[0]),                  \
                                                    static_cast<int32_t>(v[1]));                    \
    }                                                                                               \
  }

// A new row is enough to give a control its subcommand, help and argument parsing. Names must
// differ within a family, since the parser refuses a second subcommand of the same name, and
// export names must differ across the table, since lookups stop at the first match. The table
// lives as long as the program, so callbacks may keep references to its rows.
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
              // Written out by hand because the two words go over unsigned, where CONTROL2 would
              // convert them to int32_t.
              return QUORVIN_EXPORT(s, ZRWriteTDC, 12, false)(h, v[0], v[1]);
            }},
    Control{"instrument",
            "write-wave-cal",
            "ZRWriteWaveCalData",
            4,
            {"element0", "element1", "element2", "element3"},
            "write the wave calibration word: element k is byte k",
            [](const Session& s, uint32_t h, const uint32_t* v) {
              // The library takes the four elements as one record by address, which the macros,
              // passing words by value, cannot express. The record lives on the stack for the
              // length of the call.
              const WaveCalData record{{v[0], v[1], v[2], v[3]}};
              return QUORVIN_EXPORT(s, ZRWriteWaveCalData, 8, false)(h, &record);
            }},
    CONTROL1_DECORATED("instrument", "set-ets-update", ZRSetETSUpdate, "value", "switch the ETS update", 1),
};

// Formats a call for messages, for example DSOSetCHEnable(sel=1, val=1). Values are shown signed,
// as the macros pass them, so 4294967295 reads as -1. Entries beyond arity are ignored.
std::string Call(const Control& control, const std::vector<uint32_t>& values) {
  std::string text = std::string(control.export_name) + "(";
  for (int i = 0; i < control.arity; ++i) {
    if (i > 0) text += ", ";
    text += std::string(control.arguments[i]) + "=" + std::to_string(static_cast<int32_t>(values[i]));
  }
  return text + ")";
}

std::string Slot(const Session& session) {
  return "the instrument at slot " + std::to_string(session.slot());
}

// Ends the line without flushing; a command whose lines must appear at once flushes for itself, as
// dmm does.
void Out(const std::string& line) {
  std::cout << line << '\n';
}

// ---- What the virtual instrument makes of the numbers -----------------------------------------------------

constexpr const char* kOnTheVirtualInstrument =
    "What the virtual instrument makes of the numbers (a real instrument may read them otherwise):\n";

// Selects by the start of the control's name: DSO, DMM, DDS or ZR, one prefix for each family. A
// prefix that matches nothing gives an empty string.
std::string MeaningsText(const char* prefix) {
  std::ostringstream out;
  for (const sim::Meaning& meaning : sim::kMeanings) {
    if (std::strncmp(meaning.control, prefix, std::strlen(prefix)) != 0) continue;
    out << "  " << meaning.control << " (code " << meaning.code << "): ";
    // Controls with a single value have no sel text, and their line starts directly with the
    // meaning of the value.
    if (meaning.sel != nullptr) out << "sel = " << meaning.sel << "; val = ";
    out << meaning.value << "\n";
  }
  return out.str();
}

// The number before each label is the array index, which is also the value to give to volt-div or
// time-base.
std::string StepsText() {
  std::ostringstream out;
  out << "  volts/div steps:";
  for (std::size_t i = 0; i < std::size(sim::kVoltsPerDiv); ++i)
    out << " " << i << "=" << sim::kVoltsPerDiv[i].label;
  out << "\n  time/div steps:";
  for (std::size_t i = 0; i < std::size(sim::kTimePerDiv); ++i) {
    // Breaks the long list before step 12 and indents the rest to line up under the first steps.
    if (i == 12) out << "\n                 ";
    out << " " << i << "=" << sim::kTimePerDiv[i].label;
  }
  out << "\n  channels 1 and 2: channel 1 shows the generator, channel 2 a 1 kHz square wave from 0 to 2 V\n";
  return out.str();
}

// Both name arrays are indexed by the function code of the virtual instrument's tables, so their
// order has to follow those codes.
std::string MeterText() {
  static const char* const kFunctionNames[] = {"voltage", "current", "resistance", "capacitance"};
  static const char* const kUnits[] = {"V", "A", "ohm", "F"};
  std::ostringstream out;
  out << "  ranges (the value of DMMSet...Range):\n";
  for (const sim::MeterRange& range : sim::kMeterRanges) {
    out << "    " << kFunctionNames[range.function];
    if (range.function == sim::kCurrent) out << (range.milliamperes ? " (mA)" : " (A)");
    // Capacitance ranges are printed without an index because no control in the table selects one.
    if (range.function == sim::kCapacitance) {
      out << " automatic: " << range.label << "\n";
    } else {
      // The cast makes the index print as a number even if it is stored in a byte-sized type,
      // which a stream would write as a character.
      out << " " << static_cast<int>(range.index) << ": " << range.label << "\n";
    }
  }
  out << "  inputs:\n";
  for (const sim::MeterInput& input : sim::kMeterInputs)
    out << "    " << input.what << ": about " << input.base << " " << kUnits[input.function] << "\n";
  return out.str();
}

// The rates let a reader work out a frequency: at divider 1 the built-in table of 4096 points
// plays 1e8 / 4096, about 24414 times a second.
std::string GeneratorText() {
  return "  samples: offset binary, 0 = -5 V, 32768 = 0 V, 65535 = +5 V; a table plays at 2e8 samples/s\n"
         "  (divider 0) or 1e8/divider samples/s; without a downloaded table the generator plays a sine of\n"
         "  4096 points, +-2 V. Channel 1 of the screen shows the output while the generator is on.\n";
}

std::string TablesText() {
  return std::string(kOnTheVirtualInstrument) + "Oscilloscope\n" + MeaningsText("DSO") + StepsText() +
         "Multimeter\n" + MeaningsText("DMM") + MeterText() + "Generator\n" + MeaningsText("DDS") +
         GeneratorText() + "Instrument\n" + MeaningsText("ZR");
}

// ---- Instrument operations --------------------------------------------------------------------------------

void RunControl(const Session& session, const Control& control, const std::vector<uint32_t>& values) {
  // The result is compared with the row's own acknowledgement, not with 0, because set-ets-update
  // answers 1 on success.
  const int32_t result = control.call(session, session.handle(), values.data());
  if (result != control.acknowledged)
    throw Failure(Call(control, values) + " was not acknowledged by " + Slot(session));
  Out(Call(control, values) + ": acknowledged");
}

// A control the tool sends on its own (demo, gen power).
void Send(const Session& session, const char* name, std::vector<uint32_t> values) {
  // Looks a control up by export name, not by subcommand name, and prints nothing on success,
  // which leaves the wording to the caller. The caller must supply as many words as the row's
  // arity, as the call receives a bare pointer.
  for (const Control& control : kControls) {
    if (std::strcmp(control.export_name, name) != 0) continue;
    const int32_t result = control.call(session, session.handle(), values.data());
    if (result != control.acknowledged)
      throw Failure(Call(control, values) + " was not acknowledged by " + Slot(session));
    return;
  }
  // Reached when the name is in no row, so a misspelt name in a caller shows up as a Failure
  // instead of a control that is quietly skipped.
  throw Failure(std::string("no control named ") + name);
}

// Gives one byte for each of the 16 slots, nonzero where an instrument is present. The list is
// zeroed first, so a slot the library does not write counts as empty.
std::vector<uint8_t> DeviceList(const Session& session) {
  std::vector<uint8_t> list(16, 0);
  QUORVIN_EXPORT(session, ZRGetUSBDeviceList, 4, false)(list.data());
  return list;
}

DeviceInfo ReadInfo(const Session& session) {
  DeviceInfo info{};
  if (QUORVIN_EXPORT(session, ZRGetDeviceInfo, 8, false)(session.handle(), &info) != 0)
    throw Failure("ZRGetDeviceInfo could not read the device information from " + Slot(session));
  return info;
}

// A text may fill all 20 bytes and then has no terminator, so the search for one stops at the end
// of the field. Taking the array by reference keeps sizeof at 20; a pointer parameter would lose
// the length.
std::string Text(const char (&field)[20]) {
  return std::string(field, strnlen(field, sizeof field));
}

// The year sits in the upper 16 bits, the month in the next byte and the day in the lowest:
// 0x07E50C1F gives 2021-12-31. The parts are not checked, so a code of 0 gives 0000-00-00.
std::string BuildDate(uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", static_cast<unsigned>(code >> 16),
                static_cast<unsigned>((code >> 8) & 0xFF), static_cast<unsigned>(code & 0xFF));
  return text;
}

// Fields whose zero could pass for a real value are preset before the call, so that
// DescribeReading can tell them from what the library wrote.
DmmInfo ReadMeter(const Session& session) {
  DmmInfo record{};
  record.pointCode = -1;  // left so when the frame names no decimal point
  record.rangeIndex = 0xFF;
  if (QUORVIN_EXPORT(session, DMMGetInfo, 8, false)(session.handle(), &record) != 0)
    throw Failure("DMMGetInfo got no reading from " + Slot(session) +
                  " (no frame, or the meter flags no function: is it on?)");
  return record;
}

// Joins the request with its outcome: hz is what was asked for, divider is computed on this side,
// and DDSSetFrequency fills in points and cycles through pointers, which fixes their 16-bit signed
// type.
struct Plan {
  double hz;
  uint32_t divider;
  int16_t points, cycles;
};

Plan PlanFrequency(const Session& session, double hz) {
  // The negated test refuses NaN along with 0, negative numbers and anything above 200 MHz. Exit
  // code 2 marks it as a mistake on the command line.
  if (!(hz > 0 && hz <= 2e8)) throw Failure("the frequency must be above 0 Hz and at most 200000000 Hz", 2);
  // The divider is worked out here because the call does not return it; it is needed for the
  // plan's text and for the error message.
  Plan plan{hz, PlannedDivider(hz), 0, 0};
  if (QUORVIN_EXPORT(session, DDSSetFrequency, 20, false)(session.handle(), hz, &plan.points, &plan.cycles) !=
      0) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", hz);
    throw Failure(std::string("DDSSetFrequency(") + text + " Hz): the divider " +
                  std::to_string(plan.divider) + " was not acknowledged by " + Slot(session));
  }
  return plan;
}

std::string PlanText(const Plan& plan) {
  char text[160];
  // %g keeps six significant digits, so 1000 stays 1000 while 1234567 is shown as 1.23457e+06.
  std::snprintf(text, sizeof text, "%g Hz: divider %u, %d points, %d cycle%s", plan.hz,
                static_cast<unsigned>(plan.divider), plan.points, plan.cycles, plan.cycles == 1 ? "" : "s");
  return text;
}

// Replaces the generator's table and leaves frequency and output switch to other calls. Callers
// that want a given frequency run PlanFrequency first and build the samples from its points and
// cycles.
void Download(const Session& session, const std::vector<uint16_t>& samples) {
  if (QUORVIN_EXPORT(session, DDSDownload, 12, false)(session.handle(), static_cast<int32_t>(samples.size()),
                                                      samples.data()) != 0) {
    throw Failure("DDSDownload of " + std::to_string(samples.size()) + " samples failed at " + Slot(session));
  }
}

// The screen is saved under a temporary name in the same folder and renamed when it is whole.
void Screenshot(const Session& session, const std::string& file) {
  namespace fs = std::filesystem;
#if defined(_WIN32)
  // The process id keeps two runs that save to the same file from writing into one temporary file.
  const std::string temporary = file + ".partial-" + std::to_string(_getpid());
#else
  const std::string temporary = file + ".partial-" + std::to_string(getpid());
#endif
  // A bare file name has an empty parent path; the check is then skipped and the current folder is
  // used.
  const fs::path folder = fs::path(file).parent_path();
  std::error_code error;
  if (!folder.empty() && !fs::is_directory(folder, error))
    throw Failure("cannot write " + file + ": there is no folder " + folder.string());
  // Hands the library the temporary name, so a capture that breaks off halfway never touches an
  // existing image.
  const int32_t result =
      QUORVIN_EXPORT(session, ZRScreenShoot, 8, false)(session.handle(), temporary.c_str());
  // The overload with an error code does not throw: a file that was never created sets error,
  // which the next test picks up.
  const auto size = fs::file_size(temporary, error);
  // A success code alone is not enough. The size must match a whole 24-bit BMP of 320 x 240: 54
  // bytes of headers plus 320 * 240 * 3 = 230400 bytes of pixels, 230454 in all.
  if (result != 0 || error || size != 230454) {
    // Whether the removal works is not looked at, so the message below still names the original
    // cause.
    fs::remove(temporary, error);
    throw Failure(result != 0 ? "ZRScreenShoot could not save the screen of " + Slot(session) + " to " + file
                              : "ZRScreenShoot wrote no whole image of the screen of " + Slot(session) +
                                    "; " + file + " is untouched");
  }
#if defined(_WIN32)
  // MOVEFILE_REPLACE_EXISTING is needed because a plain move on Windows fails when the target
  // exists.
  const bool renamed = MoveFileExA(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  // On POSIX systems rename replaces an existing target in one step, so other programs see the old
  // image or the new one, never a partial one.
  const bool renamed = std::rename(temporary.c_str(), file.c_str()) == 0;
#endif
  if (!renamed) {
    fs::remove(temporary, error);
    throw Failure("cannot replace " + file);
  }
}

// Opens in binary mode, so line ends reach the parser unchanged, CR LF included. An empty file
// gives an empty string; a file that cannot be opened gives a Failure.
std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cannot read " + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Subcommands ------------------------------------------------------------------------------------------

void AddList(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("list", "List the instruments the device library reports (slots 0-15)");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    // Without this the run would insist on an instrument before the action starts, and "no
    // instrument found" could never be the answer.
    program.needs_instrument = false;
    program.action = [json](const Session& session) {
      const std::vector<uint8_t> list = DeviceList(session);
      std::string slots, text;
      int count = 0;
      for (uint32_t slot = 0; slot < 16; ++slot) {
        if (list[slot] == 0) continue;
        // Presence in the list and being able to open are separate questions: a slot that is
        // listed but does not answer 0 here is still reported, with opens set to false.
        const bool opens = QUORVIN_EXPORT(session, ZRUSBCheckConnect, 4, false)(slot) == 0;
        // Builds the inside of a JSON array by hand. The comma depends on count, which therefore
        // must not be raised before this line.
        slots += (count > 0 ? "," : "") + JsonObject().Add("slot", slot).Add("opens", opens).str();
        text += "slot " + std::to_string(slot) + ": instrument present" +
                (opens ? "" : ", but it cannot be opened") + "\n";
        ++count;
      }
      if (*json) {
        Out(JsonObject().Add("count", count).AddRaw("instruments", "[" + slots + "]").str());
      } else {
        // Written without Out because each line of the text already ends in a line break.
        std::cout << (count == 0 ? std::string("no instrument found\n") : text);
      }
    };
  });
}

void AddInfo(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("info", "Show the instrument's device information (ZRGetDeviceInfo)");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      // Read once for both outputs, which give the raw words and the date code next to the decoded
      // texts, so a value can be checked against its source.
      const DeviceInfo info = ReadInfo(session);
      if (*json) {
        Out(JsonObject()
                .Add("model", Text(info.textW3))
                .Add("serial", Text(info.textW23))
                .Add("build_date", BuildDate(info.dateCode))
                .Add("date_code", info.dateCode)
                .Add("W0", static_cast<uint32_t>(info.wordW0))
                .Add("W1", static_cast<uint32_t>(info.wordW1))
                .Add("W2", static_cast<uint32_t>(info.wordW2))
                .Add("W43", static_cast<uint32_t>(info.wordW43))
                .Add("W45", static_cast<uint32_t>(info.wordW45))
                .str());
        return;
      }
      char words[160];
      std::snprintf(words, sizeof words, "W0 0x%04X  W1 0x%04X  W2 0x%04X  W43 0x%04X  W45 0x%04X",
                    info.wordW0, info.wordW1, info.wordW2, info.wordW43, info.wordW45);
      Out("model:       " + Text(info.textW3) + "   (text from W3)");
      Out("serial:      " + Text(info.textW23) + "   (text from W23)");
      Out("build date:  " + BuildDate(info.dateCode) + "   (date code " + Hex32(info.dateCode) + ")");
      Out(std::string("words:       ") + words);
    };
  });
}

void AddStatus(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("status", "Read the 64-byte status (DSOGetStatus)");
  command->footer("The fields are those of the virtual instrument's status layout.");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      uint8_t status[64] = {};
      if (QUORVIN_EXPORT(session, DSOGetStatus, 8, false)(session.handle(), status) != 0)
        throw Failure("DSOGetStatus could not read the status of " + Slot(session));
      JsonObject object;
      // Puts each field together from its width in bytes, lowest first: 34 12 (hex) with width 2
      // gives 0x1234, or 4660. A field may be at most 4 bytes wide and must end within the 64
      // bytes of status.
      for (const sim::StatusField& field : sim::kStatusFields) {
        uint32_t value = 0;
        for (int i = 0; i < field.width; ++i)
          value |= static_cast<uint32_t>(status[field.offset + i]) << (8 * i);
        object.Add(field.key, value);
        // Text lines go out as the fields are decoded, whereas the JSON object is filled in both
        // modes and printed once after the loop.
        if (!*json) Out(std::string(field.what) + ": " + std::to_string(value));
      }
      object.Add("raw", Hex(status, sizeof status));
      if (*json) {
        Out(object.str());
      } else {
        Out("raw: " + Hex(status, sizeof status));
      }
    };
  });
}

void AddDmm(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("dmm", "Read the multimeter (DMMGetInfo)");
  command->footer("With --sim the interval passes on the virtual instrument's clock, at once.\n" +
                  std::string(kOnTheVirtualInstrument) + MeterText());
  struct Options {
    int count = 1;
    double interval = 1.0;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  command->add_option("--count", options->count, "How many readings")->check(CLI::Range(1, 1000000));
  command->add_option("--interval", options->interval, "Seconds between readings")
      ->check(CLI::Range(0.0, 86400.0));
  command->add_flag("--json", options->json, "One JSON object a reading");
  command->callback([&program, options] {
    program.action = [options](const Session& session) {
      for (int i = 0; i < options->count; ++i) {
        // Waits between readings but not before the first or after the last, so --count 3 with
        // --interval 2 takes two waits, 4 seconds.
        if (i > 0) session.Wait(options->interval);
        // A failed reading throws and ends the series; the readings before it are already on the
        // output.
        const DmmInfo record = ReadMeter(session);
        const Reading reading = DescribeReading(record);
        Out(options->json ? ReadingJson(record, reading) : reading.text + "  " + reading.details);
        // Pushes each reading out at once, so a program reading from a pipe does not wait for a
        // buffer to fill during long intervals.
        std::cout.flush();
      }
    };
  });
}

void AddScreenshot(CLI::App& app, Program& program) {
  auto* command =
      app.add_subcommand("screenshot", "Save the screen as a 24-bit BMP of 320 x 240 (ZRScreenShoot)");
  auto file = std::make_shared<std::string>();
  command->add_option("FILE", *file, "The BMP file to write")->required();
  command->callback([&program, file] {
    program.action = [file](const Session& session) {
      Screenshot(session, *file);
      Out("saved the screen to " + *file + " (320 x 240, 230454 bytes)");
    };
  });
}

// Makes the parent of a family and insists on exactly one subcommand, so `quorvin scope` by itself
// is a command-line error. The caller adds the subcommands to the pointer returned, which the app
// owns.
CLI::App* AddFamily(CLI::App& app, const char* name, const char* description, const std::string& footer) {
  auto* family = app.add_subcommand(name, description);
  family->require_subcommand(1);
  family->footer(kOnTheVirtualInstrument + footer);
  return family;
}

void AddControls(Program& program, CLI::App* family, const char* name) {
  for (const Control& control : kControls) {
    // The null test must come first, since strcmp may not be given a null pointer; it is what
    // leaves out the power row.
    if (control.family == nullptr || std::strcmp(control.family, name) != 0) continue;
    auto* command =
        family->add_subcommand(control.name, std::string(control.export_name) + ": " + control.help);
    // Sized once, before the options are bound, because each option keeps a reference to its own
    // element; growing the vector later would leave those references dangling. The shared_ptr
    // carries it from here into the callback.
    auto texts = std::make_shared<std::vector<std::string>>(control.arity);
    for (int i = 0; i < control.arity; ++i)
      command->add_option(control.arguments[i], (*texts)[i], std::string(control.arguments[i]) + " (32 bits)")
          ->required();
    // Turns the texts into words during parsing, so a malformed number is reported under its
    // argument's name before a session opens. The reference to control stays good because the
    // table is static.
    command->callback([&program, &control, texts] {
      // Always four words, the largest arity in the table, with the unused ones left at 0.
      std::vector<uint32_t> values(4, 0);
      for (int i = 0; i < control.arity; ++i) values[i] = ParseWord((*texts)[i], control.arguments[i]);
      program.action = [&control, values](const Session& session) { RunControl(session, control, values); };
    });
  }
}

void AddScope(CLI::App& app, Program& program) {
  auto* scope = AddFamily(app, "scope", "Oscilloscope controls (DSO...)", MeaningsText("DSO") + StepsText());
  AddControls(program, scope, "scope");
  auto* command = scope->add_subcommand("settings", "DSOUploadSetting: read the settings block");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      // Must be at least as large as the block the library writes, and the offset of every listed
      // word plus 4 must lie inside it.
      std::vector<uint8_t> block(10116, 0);
      if (QUORVIN_EXPORT(session, DSOUploadSetting, 8, false)(session.handle(), block.data()) != 0)
        throw Failure("DSOUploadSetting could not read the settings block of " + Slot(session));
      JsonObject object;
      for (const sim::SettingsWord& word : sim::kSettingsWords) {
        const uint8_t* at = &block[word.offset];
        // Lowest byte first, and the top byte is made unsigned before the shift so that a value of
        // 0x80 or more does not run into the sign bit of an int.
        const uint32_t value = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
        std::string key = word.what;
        // Turns a readable name into a JSON key without blanks or slashes; names that differ just
        // in those characters would end up with the same key.
        for (char& c : key)
          if (c == ' ' || c == '/') c = '_';
        object.Add(key, value);
        if (!*json)
          Out(std::string(word.what) + " (offset " + std::to_string(word.offset) +
              "): " + std::to_string(value));
      }
      if (*json) Out(object.str());
    };
  });
}

void AddMeter(CLI::App& app, Program& program) {
  auto* meter = AddFamily(app, "meter", "Multimeter controls (DMMSet...); read it with dmm",
                          MeaningsText("DMM") + MeterText());
  AddControls(program, meter, "meter");
}

// The blocks below give each handwritten subcommand its own scope, so names such as command and
// Options can be used again. They cover what the table cannot: a fractional frequency, a file, a
// computed wave and the words on and off.
void AddGenerator(CLI::App& app, Program& program) {
  auto* gen = AddFamily(app, "gen", "Signal generator (DDS...)", MeaningsText("DDS") + GeneratorText());
  AddControls(program, gen, "gen");

  {
    auto* command = gen->add_subcommand("freq", "DDSSetFrequency: plan a frequency and send its divider");
    struct Options {
      double hz = 0;
      bool json = false;
    };
    auto options = std::make_shared<Options>();
    command->add_option("HZ", options->hz, "Frequency in hertz")->required();
    command->add_flag("--json", options->json, "Print JSON");
    command->callback([&program, options] {
      program.action = [options](const Session& session) {
        // Sends the divider as well as working out the plan, whichever output form was chosen.
        const Plan plan = PlanFrequency(session, options->hz);
        Out(options->json ? JsonObject()
                                .Add("frequency", plan.hz)
                                .Add("divider", plan.divider)
                                .Add("points", static_cast<int>(plan.points))
                                .Add("cycles", static_cast<int>(plan.cycles))
                                .str()
                          : PlanText(plan));
      };
    });
  }
  {
    auto* command = gen->add_subcommand("load", "DDSDownload: download the samples of a file");
    command->footer("FILE: integers 0-65535 separated by commas, blanks or line breaks; # starts a comment.");
    auto file = std::make_shared<std::string>();
    command->add_option("FILE", *file, "The samples (.csv)")->required();
    command->callback([&program, file] {
      // Parsed before a session exists; the file name goes along so that a message can say where
      // the bad value is.
      const std::vector<uint16_t> samples = ParseSamples(ReadFile(*file), *file);
      program.action = [file, samples](const Session& session) {
        Download(session, samples);
        Out("downloaded " + std::to_string(samples.size()) + " samples from " + *file);
      };
    });
  }
  {
    auto* command = gen->add_subcommand("shape", "DDSDownload: download a sine, square or triangle wave");
    struct Options {
      std::string shape;
      uint32_t points = 4096;
      uint32_t cycles = 1;
      double volts = 2.0;
      double hz = 0;
    };
    auto options = std::make_shared<Options>();
    command->add_option("SHAPE", options->shape, "sine, square or triangle")
        ->required()
        ->check(CLI::IsMember({"sine", "square", "triangle"}));
    auto* points = command->add_option("--points", options->points, "Points of the table (default 4096)")
                       ->check(CLI::Range(1u, 65535u));
    auto* cycles = command->add_option("--cycles", options->cycles, "Periods in the table (default 1)")
                       ->check(CLI::Range(1u, 32767u));
    command->add_option("--amplitude", options->volts, "Peak volts (default 2)")->check(CLI::Range(0.0, 5.0));
    // Points and cycles come from the plan when a frequency is given, so combining --freq with
    // either option is refused by the parser.
    command->add_option("--freq", options->hz, "Plan this frequency first and take its points and cycles")
        ->excludes(points)
        ->excludes(cycles);
    command->callback([&program, options] {
      // A table needs at least one point for each period. The test also covers defaults, so
      // --cycles 5000 without --points fails against 4096.
      if (options->cycles > options->points) throw Failure("--cycles cannot exceed --points", 2);
      program.action = [options](const Session& session) {
        uint32_t points = options->points;
        uint32_t cycles = options->cycles;
        if (options->hz != 0) {
          // Comes before MakeShape because the table must have the very points and cycles that
          // belong to the divider sent here.
          const Plan plan = PlanFrequency(session, options->hz);
          Out(PlanText(plan));
          // The plan holds signed 16-bit counts; the step through uint16_t brings a count such as
          // 40000, stored as -25536, back to its real size before it is widened to 32 bits.
          points = static_cast<uint16_t>(plan.points);
          cycles = static_cast<uint16_t>(plan.cycles);
        }
        Download(session, MakeShape(options->shape, points, cycles, options->volts));
        Out("downloaded a " + options->shape + " of " + std::to_string(points) + " points over " +
            std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles"));
      };
    });
  }
  {
    auto* command = gen->add_subcommand("power", "DDSSetPowerOn: switch the output on or off");
    auto state = std::make_shared<std::string>();
    command->add_option("STATE", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    command->callback([&program, state] {
      program.action = [state](const Session& session) {
        // Uses the row that has no family, which is why gen offers a single power command, taking
        // on or off instead of a number.
        Send(session, "DDSSetPowerOn", {*state == "on" ? 1u : 0u});
        Out("generator output " + *state);
      };
    });
  }
}

void AddInstrument(CLI::App& app, Program& program) {
  auto* instrument = AddFamily(app, "instrument", "Instrument-level controls (ZR...)", MeaningsText("ZR"));
  AddControls(program, instrument, "instrument");

  // Shared by the read commands, which take no arguments and print in one format. The callback
  // holds a copy of the action, as the parameter does not outlive the call.
  auto add = [&](const char* name, const char* description, std::function<void(const Session&)> action) {
    instrument->add_subcommand(name, description)->callback([&program, action] { program.action = action; });
  };
  add("get-function", "ZRGetFunction: read the instrument's function", [](const Session& session) {
    // The return value carries the answer, so it cannot be tested against 0 as the other calls
    // are; a negative number means failure.
    const int32_t function = QUORVIN_EXPORT(session, ZRGetFunction, 4, true)(session.handle());
    if (function < 0) throw Failure("ZRGetFunction could not read the function of " + Slot(session));
    Out("function: " + std::to_string(function));
  });
  add("read-tdc", "ZRReadTDC: read the TDC word", [](const Session& session) {
    uint32_t low = 0, high = 0;
    if (QUORVIN_EXPORT(session, ZRReadTDC, 12, false)(session.handle(), &low, &high) != 0)
      throw Failure("ZRReadTDC could not read the TDC word of " + Slot(session));
    // high fills the upper 16 bits of the word: high 3 and low 5 give 3 * 65536 + 5 = 196613.
    // write-tdc takes the two in the same order.
    Out("high " + std::to_string(high) + ", low " + std::to_string(low) + " (word " +
        Hex32(high << 16 | low) + ")");
  });
  add("read-wave-cal", "ZRReadWaveCalData: read the wave calibration word", [](const Session& session) {
    WaveCalData record{};
    if (QUORVIN_EXPORT(session, ZRReadWaveCalData, 8, false)(session.handle(), &record) != 0)
      throw Failure("ZRReadWaveCalData could not read the calibration word of " + Slot(session));
    Out("elements " + std::to_string(record.element[0]) + " " + std::to_string(record.element[1]) + " " +
        std::to_string(record.element[2]) + " " + std::to_string(record.element[3]));
  });
  add("get-ets-update", "ZRGetETSUpdate: read the ETS update switch", [](const Session& session) {
    uint8_t value = 0;
    // Expects 1 on success, the same acknowledgement that set-ets-update has in the table.
    if (QUORVIN_EXPORT(session, ZRGetETSUpdate, 8, true)(session.handle(), &value) != 1)
      throw Failure("ZRGetETSUpdate could not read the ETS update switch of " + Slot(session));
    Out("ETS update: " + std::to_string(value));
  });
}

// ---- The demo ---------------------------------------------------------------------------------------------

void Demo(const Session& session, const std::string& screenshot) {
  // Runs through the same helpers as the separate commands, in an order where later steps rely on
  // earlier ones. Any Failure ends the demo there, and settings already sent stay in the
  // instrument.
  const std::string where = session.sim() ? "the virtual instrument" : "the instrument";
  Out("quorvin demo: a short session with " + where + " at slot " + std::to_string(session.slot()));

  const std::vector<uint8_t> list = DeviceList(session);
  std::string slots;
  for (uint32_t slot = 0; slot < 16; ++slot)
    if (list[slot] != 0) slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
  Out("  list        instruments in slot " + slots);

  const DeviceInfo info = ReadInfo(session);
  Out("  info        " + Text(info.textW3) + ", serial " + Text(info.textW23) + ", built " +
      BuildDate(info.dateCode));

  // Both channels at 1 V/div, channel 1 in the upper half and channel 2 in the lower, 500 us/div, an edge
  // trigger on channel 1 rising half a division above its zero level.
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    Send(session, "DSOSetCHEnable", {channel, 1});
    Send(session, "DSOSetVOLTDIV", {channel, 6});
    Send(session, "DSOSetCoupling", {channel, 0});
    Send(session, "DSOSetProbe", {channel, 0});
    // Sets the zero levels apart, 130 for channel 1 and 50 for channel 2, so the traces do not
    // overlap. The trigger level further down is chosen relative to the 130.
    Send(session, "DSOSetChannelLeverPos", {channel, channel == 1 ? 130u : 50u});
  }
  Send(session, "DSOSetTimeBase", {0, 11});
  Send(session, "DSOSetHTriggerPos", {0, 125});
  Send(session, "DSOSetTriggerMode", {0});
  Send(session, "DSOSetTriggerSweep", {0});
  Send(session, "DSOSetTriggerSource", {1});
  Send(session, "DSOSetTriggerSlope", {1, 0});
  // 142 lies 12 above channel 1's zero level of 130, the half division meant above. Moving that
  // level means moving this number too.
  Send(session, "DSOSetVTriggerLeverPos", {1, 142});
  // The indexes 6 and 11 repeat the steps sent above, and must change along with them for the
  // printed labels to stay true.
  Out(std::string("  scope       channels 1 and 2 on, volts/div step 6 (") + sim::kVoltsPerDiv[6].label +
      "), time/div step 11 (" + sim::kTimePerDiv[11].label + "), trigger on channel 1 rising");

  // The divider is sent first and the sine is built from the plan's points and cycles; the output
  // is switched on last, when the new table is already in place.
  const Plan plan = PlanFrequency(session, 1000.0);
  Download(session,
           MakeShape("sine", static_cast<uint16_t>(plan.points), static_cast<uint16_t>(plan.cycles), 2.0));
  Send(session, "DDSSetPowerOn", {1});
  Out("  generator   " + PlanText(plan) + "; a sine of those points downloaded; output on");

  // The meter is switched on before it is configured, then set to the DC voltage with automatic
  // range that the summary line names.
  Send(session, "DMMOpenDMM", {1});
  Send(session, "DMMSetMeasureMode", {0});
  Send(session, "DMMSetVoltACDC", {0});
  Send(session, "DMMSetVoltMode", {0});
  std::string readings;
  for (int i = 0; i < 3; ++i) {
    // Three readings take two waits, so this part lasts about a second on the session's clock.
    if (i > 0) session.Wait(0.5);
    readings += (i > 0 ? ", " : "") + DescribeReading(ReadMeter(session)).text;
  }
  Out("  meter       DC voltage, automatic range, every 0.5 s: " + readings);

  // Taken last, so the picture shows the scope settings and the generator signal set up above.
  Screenshot(session, screenshot);
  Out("  screenshot  " + screenshot + " (320 x 240)");
  Out(session.sim() ? "Done. The screenshot shows the generator's 1 kHz sine on channel 1 (yellow) and the\n"
                      "calibration square wave on channel 2 (cyan), triggered on channel 1."
                    : "Done.");
}

void AddDemo(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("demo",
                                     "A short session: list, info, set up the scope, a sine on the "
                                     "generator, a few meter readings, a screenshot");
  // Starts out holding the default name, which the option overwrites when it is given.
  auto file = std::make_shared<std::string>("screenshot.bmp");
  command->add_option("--screenshot", *file, "Where to save the screen (default screenshot.bmp)");
  command->callback(
      [&program, file] { program.action = [file](const Session& session) { Demo(session, *file); }; });
}

}  // namespace

// Finds a control by the name of its library function, such as DSOSetTimeBase, and returns null
// for an unknown one. The list is built from the control table on the first call and not changed
// afterwards, so the pointers returned stay valid for the rest of the run.
const ControlExport* FindControlExport(const std::string& name) {
  static const std::vector<ControlExport> table = [] {
    std::vector<ControlExport> exports;
    for (const Control& control : kControls)
      exports.push_back(
          {control.export_name, control.arity, control.arguments, control.call, control.acknowledged});
    return exports;
  }();
  for (const ControlExport& control : table)
    if (name == control.name) return &control;
  return nullptr;
}

void AddCommands(CLI::App& app, Program& program) {
  // Lets global options follow a subcommand, as in `quorvin info --sim`. Subcommands inherit the
  // setting when they are created, so this has to come before any of them is added.
  app.fallthrough();
  app.require_subcommand(1);
  app.footer(
      "quorvin tables: what the virtual instrument makes of the numbers.\n"
      "Without --sim the tool uses the installed device library " +
      std::string(
#if defined(_WIN32)
          "QuorvinDev.DLL"
#else
          "libquorvindev.so.1"
#endif
          ) +
      ".");
  app.add_option("--device", program.options.device, "Slot of the instrument, 0-15 (default 0)")
      ->type_name("N")
      ->check(CLI::Range(0, 15));
  app.add_flag("--sim", program.options.sim,
               "Use the virtual instrument instead of the installed device library");
  app.add_option("--sim-state", program.options.sim_state,
                 "Keep the virtual instrument's state in FILE: loaded when it exists, saved at the end "
                 "(implies --sim)")
      ->type_name("FILE");
  app.add_option("--sim-seed", program.options.sim_seed, "With --sim: seed of the meter's noise (default 1)")
      ->type_name("N");
  auto slots = std::make_shared<std::string>();
  app.add_option("--sim-slots", *slots, "With --sim: the slots that hold an instrument, e.g. 0,3 (default 0)")
      ->type_name("LIST");
  // Completes the options during parsing; they must be final by then, because the session is
  // constructed from them afterwards.
  app.callback([&program, slots] {
    // Has to precede the --sim-slots check, so that --sim-state FILE --sim-slots 0,3 is accepted
    // without an explicit --sim.
    if (!program.options.sim_state.empty() && !program.options.sim) program.options.sim = true;
    // Leaves the default mask in program.options alone when no list was given.
    if (slots->empty()) return;
    if (!program.options.sim) throw Failure("--sim-slots needs --sim", 2);
    uint32_t mask = 0;
    std::istringstream list(*slots);
    std::string item;
    while (std::getline(list, item, ',')) {
      const uint32_t slot = ParseWord(item, "--sim-slots");
      // Tested before the shift, since shifting a 32-bit value by 32 or more is undefined.
      if (slot > 15) throw Failure("--sim-slots takes slots from 0 to 15", 2);
      // One bit for each slot: 0,3 gives 1 | 8 = 9. A slot named twice sets the same bit again and
      // does no harm.
      mask |= 1u << slot;
    }
    program.options.sim_slots = mask;
  });

  AddList(app, program);
  AddInfo(app, program);
  AddStatus(app, program);
  AddDmm(app, program);
  AddScreenshot(app, program);
  AddScope(app, program);
  AddMeter(app, program);
  AddGenerator(app, program);
  AddInstrument(app, program);
  AddDemo(app, program);
#if defined(QUORVIN_SERVE)
  // Present in builds that define QUORVIN_SERVE; in others the parser treats serve as an unknown
  // command.
  AddServe(app, program);
#endif
  // Prints while the command line is still being parsed and clears needs_session, so the tables
  // can be read on a machine with neither instrument nor device library. The empty action just
  // fills the slot.
  app.add_subcommand("tables", "What the virtual instrument makes of the numbers")->callback([&program] {
    program.needs_session = false;
    program.action = [](const Session&) {};
    std::cout << TablesText();
  });
}

}  // namespace tool
