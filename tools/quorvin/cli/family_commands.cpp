// scope, meter, gen and instrument: the control functions of each family, and the family's own commands.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/cli/control_commands.h"
#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// "1000 Hz: divider 48, 2083 points, 1 cycle, plays 1000.16 Hz"; the plan's warnings (as the panel shows
// them) on stderr.
std::string FrequencyText(const Plan& plan) {
  // Prints as a side effect, so call it once per plan. The JSON branch of AddFrequency does not
  // come here and puts the same warnings into its object instead.
  for (const std::string& warning : PlanWarnings(plan))
    std::fprintf(stderr, "quorvin: warning: %s\n", warning.c_str());
  // The produced frequency follows from the table: at divider 48 the samples leave at 1e8 / 48 a
  // second, and 2083 points holding one cycle then repeat at 1000.16 Hz, shown to six digits.
  return PlanText(plan) + ", plays " + FormatNumber("%.6g", plan.produced_hz) + " Hz";
}

// Works in two stages, as the other subcommands here do: the callback runs while the command line
// is parsed and stores an action, and main runs that action once a session exists. The flag lives
// in a shared_ptr because the option writes to it, and the action reads it, after this function
// has returned.
void AddSettings(CLI::App* scope, Program& program) {
  auto* command = scope->add_subcommand("settings", "DSOUploadSetting: read the settings block");
  // Passed as a function so that --sim is looked up when the help is printed; while the
  // subcommands are being built no option has been parsed yet.
  command->footer([&program] {
    return program.options.sim
               ? std::string("With --sim the words are named by the virtual instrument's layout.")
               : std::string(kNoMeaningFromTheLibrary);
  });
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      // Starts as zeros, so a word the library leaves alone reads as 0 and drops out of the
      // listing made without a layout.
      std::vector<uint8_t> block(QUORVIN_SETTINGS_SIZE, 0);
      if (QUORVIN_EXPORT(session, DSOUploadSetting)(session.handle(), block.data()) != 0)
        throw Failure("DSOUploadSetting could not read the settings block of " + Slot(session));
      // Joins four bytes, lowest first: 10 27 00 00 (hex) gives 0x2710, or 10000. The top byte is
      // widened to unsigned before its shift because 0x80 << 24 does not fit a signed int. The
      // caller keeps offset + 4 within the block.
      auto word_at = [&block](std::size_t offset) {
        const uint8_t* at = &block[offset];
        return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
      };
      Json out;
      if (!session.meanings().settings.empty()) {
        for (const auto& [offset, what] : session.meanings().settings) {
          std::string key = what;
          // JSON keys carry no blanks or slashes: a name such as "time/div step" becomes
          // time_div_step, while the text output keeps the name as it is.
          for (char& c : key)
            if (c == ' ' || c == '/') c = '_';
          const auto at = static_cast<std::size_t>(offset);
          out[key] = word_at(at);
          if (!*json) Out(what + " (offset " + std::to_string(offset) + "): " + std::to_string(word_at(at)));
        }
      } else {
        // Without a layout: every nonzero 32-bit word by its offset.
        if (!*json) Out(kNoMeaningFromTheLibrary);
        // The bound is tested on the end of the word, so a tail shorter than four bytes is never
        // read.
        for (std::size_t offset = 0; offset + 4 <= block.size(); offset += 4) {
          if (word_at(offset) == 0) continue;
          out["offset_" + std::to_string(offset)] = word_at(offset);
          if (!*json) Out("offset " + std::to_string(offset) + ": " + std::to_string(word_at(offset)));
        }
      }
      if (*json) OutJson(out);
    };
  });
}

void AddFrequency(CLI::App* gen, Program& program) {
  auto* command = gen->add_subcommand("freq", "DDSSetFrequency: plan a frequency and send its divider");
  struct Options {
    double hz = 0;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  auto hz_text = std::make_shared<std::string>();
  command
      ->add_option("HZ", *hz_text,
                   "Frequency in hertz, above 0 and at most " + std::to_string(QUORVIN_GENERATOR_MAX_HZ))
      ->required();
  command->add_flag("--json", options->json, "Print JSON");
  command->callback([&program, options, hz_text] {
    try {
      options->hz = rules::FrequencyText(*hz_text);
    } catch (const rules::Refused& refused) {
      throw Failure(refused.what(), 2);
    }
    program.action = [options](const Session& session) {
      const Plan plan = PlanFrequency(session, options->hz);
      if (!options->json) {
        Out(FrequencyText(plan));
        return;
      }
      Json out;
      out["frequency"] = JsonNumber(plan.hz);
      out["divider"] = plan.divider;
      out["points"] = plan.points;
      out["cycles"] = plan.cycles;
      out["produced_frequency"] = JsonNumber(plan.produced_hz);
      out["warnings"] = PlanWarnings(plan);
      OutJson(out);
    };
  });
}

void AddLoad(CLI::App* gen, Program& program) {
  auto* command = gen->add_subcommand("load", "DDSDownload: download the samples of a file");
  command->footer(
      "FILE: integers 0-65535 separated by commas, blanks or line breaks; # starts a comment; a first line\n"
      "that does not start with a number (a header) is skipped. At most " +
      std::to_string(QUORVIN_DOWNLOAD_MAX_SAMPLES) + " samples.");
  auto file = std::make_shared<std::string>();
  command->add_option("FILE", *file, "The samples (.csv)")->required();
  command->callback([&program, file] {
    // Reads the file during parsing, so an unreadable or malformed one is reported before a
    // session is opened. The action keeps its own copy of the samples.
    const std::vector<uint16_t> samples = ReadSamples(*file);
    program.action = [file, samples](const Session& session) {
      Download(session, samples);
      Out("downloaded " + std::to_string(samples.size()) + (samples.size() == 1 ? " sample" : " samples") +
          " from " + *file);
    };
  });
}

// The shape's options are typed as text and read by the input rules, so that a refusal has the rules' words.
void AddShape(CLI::App* gen, Program& program) {
  auto* command = gen->add_subcommand("shape", "DDSDownload: download a sine, square or triangle wave");
  struct Options {
    std::string shape, points, cycles, volts, hz;
  };
  auto options = std::make_shared<Options>();
  command->add_option("SHAPE", options->shape, "sine, square or triangle")->required();
  auto* points =
      command
          ->add_option("--points", options->points,
                       "Points of the table, 1 to " + std::to_string(QUORVIN_DOWNLOAD_MAX_SAMPLES) +
                           " (default " + std::to_string(QUORVIN_GENERATOR_MAX_POINTS) +
                           ", the most the frequency plan gives)")
          ->type_name("N");
  auto* cycles =
      command->add_option("--cycles", options->cycles, "Periods in the table (default 1)")->type_name("N");
  command
      ->add_option("--amplitude", options->volts,
                   "Peak volts, 0 to " + Number(kFullScaleVolts) + " (default " + Number(kDefaultVolts) + ")")
      ->type_name("V");
  auto* hz =
      command->add_option("--freq", options->hz, "Plan this frequency first and take its points and cycles")
          ->type_name("HZ")
          ->excludes(points)
          ->excludes(cycles);
  command->callback([&program, options, hz] {
    struct Shape {
      std::string name;
      uint32_t points = QUORVIN_GENERATOR_MAX_POINTS, cycles = 1;
      double volts = kDefaultVolts;
      std::optional<double> hz;
    };
    Shape shape;
    shape.name = options->shape;
    try {
      rules::Shape(shape.name);
      if (!options->points.empty()) shape.points = rules::Points(options->points);
      if (!options->cycles.empty()) shape.cycles = rules::Cycles(options->cycles, shape.points);
      if (!options->volts.empty()) shape.volts = rules::Amplitude(options->volts);
      if (hz->count() > 0) {
        try {
          shape.hz = rules::FrequencyText(options->hz);
        } catch (const rules::Refused& refused) {
          throw rules::Refused(std::string("--freq: ") + refused.what());
        }
      }
    } catch (const rules::Refused& refused) {
      throw Failure(refused.what(), 2);
    }
    program.action = [shape](const Session& session) {
      uint32_t points = shape.points;
      uint32_t cycles = shape.cycles;
      if (shape.hz) {
        const Plan plan = PlanFrequency(session, *shape.hz);
        Out(FrequencyText(plan));
        points = static_cast<uint16_t>(plan.points);
        cycles = static_cast<uint16_t>(plan.cycles);
      }
      Download(session, MakeShape(shape.name, points, cycles, shape.volts));
      Out("downloaded a " + shape.name + " of " + std::to_string(points) + " points over " +
          std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles"));
    };
  });
}

void AddPower(CLI::App* gen, Program& program) {
  auto* command = gen->add_subcommand("power", "DDSSetPowerOn: switch the output on or off");
  auto state = std::make_shared<std::string>();
  command->add_option("STATE", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  command->callback([&program, state] {
    program.action = [state](const Session& session) {
      // The parser has already limited STATE to on and off, so whatever is not "on" here is "off".
      Send(session, "DDSSetPowerOn", {*state == "on" ? 1u : 0u});
      Out("generator output " + *state);
    };
  });
}

}  // namespace

// AddFamily makes the parent command and gets a function that picks this family's text out of the
// meanings handed to it. AddControls and AddSettings then hang their subcommands on that parent,
// so it must exist first.
void AddScope(CLI::App& app, Program& program) {
  auto* scope = AddFamily(app, program, "scope", "Oscilloscope controls (DSO...)",
                          [](const DeviceMeanings& m) { return FamilyText(m, "oscilloscope"); });
  AddControls(program, scope, "scope");
  AddSettings(scope, program);
}

void AddMeter(CLI::App& app, Program& program) {
  auto* meter = AddFamily(app, program, "meter", "Multimeter controls (DMMSet...); read it with dmm",
                          [](const DeviceMeanings& m) { return FamilyText(m, "multimeter"); });
  AddControls(program, meter, "meter");
}

void AddGenerator(CLI::App& app, Program& program) {
  auto* gen = AddFamily(app, program, "gen", "Signal generator (DDS...)",
                        [](const DeviceMeanings& m) { return FamilyText(m, "generator"); });
  AddControls(program, gen, "gen");
  AddFrequency(gen, program);
  AddLoad(gen, program);
  AddShape(gen, program);
  AddPower(gen, program);
}

void AddInstrument(CLI::App& app, Program& program) {
  auto* instrument = AddFamily(app, program, "instrument", "Instrument-level controls (ZR...)",
                               [](const DeviceMeanings& m) { return FamilyText(m, "instrument"); });
  AddControls(program, instrument, "instrument");

  // Registers a subcommand without arguments. The action is copied into the callback, because the
  // parameter is gone by the time the command line is parsed.
  auto add = [&](const char* name, const char* description, std::function<void(const Session&)> action) {
    instrument->add_subcommand(name, description)->callback([&program, action] { program.action = action; });
  };
  add("get-function", "ZRGetFunction: read the instrument's function", [](const Session& session) {
    // The result is the function number itself, so failure shows as a negative value and 0 is a
    // valid answer.
    const int32_t function = QUORVIN_EXPORT(session, ZRGetFunction)(session.handle());
    if (function < 0) throw Failure("ZRGetFunction could not read the function of " + Slot(session));
    Out("function: " + std::to_string(function));
  });
  add("read-tdc", "ZRReadTDC: read the TDC word", [](const Session& session) {
    uint32_t low = 0, high = 0;
    if (QUORVIN_EXPORT(session, ZRReadTDC)(session.handle(), &low, &high) != 0)
      throw Failure("ZRReadTDC could not read the TDC word of " + Slot(session));
    // Shows the halves and the joined word: high 1 and low 2 make 1 << 16 | 2, which is 65538.
    Out("high " + std::to_string(high) + ", low " + std::to_string(low) + " (word " +
        Hex32(high << 16 | low) + ")");
  });
  add("read-wave-cal", "ZRReadWaveCalData: read the wave calibration word", [](const Session& session) {
    WaveCalData record{};
    if (QUORVIN_EXPORT(session, ZRReadWaveCalData)(session.handle(), &record) != 0)
      throw Failure("ZRReadWaveCalData could not read the calibration word of " + Slot(session));
    Out("elements " + std::to_string(record.element[0]) + " " + std::to_string(record.element[1]) + " " +
        std::to_string(record.element[2]) + " " + std::to_string(record.element[3]));
  });
  add("get-ets-update", "ZRGetETSUpdate: read the ETS update switch", [](const Session& session) {
    uint8_t value = 0;
    // Success is 1 for this call, unlike the other reads here, where 0 or a non-negative number
    // means success.
    if (QUORVIN_EXPORT(session, ZRGetETSUpdate)(session.handle(), &value) != 1)
      throw Failure("ZRGetETSUpdate could not read the ETS update switch of " + Slot(session));
    Out("ETS update: " + std::to_string(value));
  });
}

}  // namespace tool
