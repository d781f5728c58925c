#include "tools/quorvin/cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/screen_file.h"
#include "tools/quorvin/layer/text.h"
#include "tools/quorvin/layer/usb_report.h"

#include "tools/quorvin/cli/doctor.h"
#include "tools/quorvin/cli/serve_command.h"

namespace tool {
namespace {

// The last slot of the device list, for the help texts.
std::string LastSlot() {
  return std::to_string(QUORVIN_DEVICE_LIST_SIZE - 1);
}

void AddList(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand(
      "list", "List the instruments the device library reports (slots 0-" + LastSlot() + ")");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  auto verbose = std::make_shared<bool>(false);
  command->add_flag("--verbose", *verbose,
                    "Also the device library's diagnostics (over USB: each device, why it cannot be opened)");
  command->callback([&program, json, verbose] {
    program.needs_instrument = false;
    program.action = [json, verbose](const Session& session) {
      const std::vector<uint8_t> list = DeviceList(session);
      Json instruments = Json::array();
      std::string text;
      for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot) {
        if (list[slot] == 0) continue;
        const bool opens = QUORVIN_EXPORT(session, ZRUSBCheckConnect)(slot) == 0;
        DeviceInfo info{};
        const bool known = opens && QUORVIN_EXPORT(session, ZRGetDeviceInfo)(slot, &info) == 0;
        Json entry;
        entry["slot"] = slot;
        entry["opens"] = opens;
        entry["model"] = known ? Json(FieldText(info.textW3)) : Json();
        entry["serial"] = known ? Json(FieldText(info.textW23)) : Json();
        instruments.push_back(entry);
        text += "slot " + std::to_string(slot) + ": ";
        if (known) {
          text += FieldText(info.textW3) + ", serial " + FieldText(info.textW23) + "\n";
        } else {
          text += opens ? "instrument present, but its device information cannot be read\n"
                        : "instrument present, but it cannot be opened\n";
        }
      }
      const std::string report = *verbose && !*json ? DeviceLibraryReport() : std::string();
      // The virtual instrument is recognised by what it exports, also where it stands in for the installed
      // device library without --sim.
      const bool virtual_instrument = session.device_library_kind() == DeviceLibraryKind::kVirtual;
      if (*json) {
        Json out;
        out["count"] = instruments.size();
        out["instruments"] = instruments;
        out["device_library"] = {{"file", session.device_library_file()}, {"virtual", virtual_instrument}};
        if (*verbose) out["diagnostics"] = DeviceLibraryDiagnostics();
        OutJson(out);
      } else {
        if (virtual_instrument && !session.sim())
          text += "(the device library " + session.device_library_file() +
                  " is the virtual instrument, not a real instrument's)\n";
        OutText((instruments.empty() ? std::string("no instrument found\n") : text) + report);
      }
    };
  });
}

// Prints one reading of the device information. The text adds where each field comes from and
// shows the numbers in hexadecimal, while the JSON carries them as plain numbers.
void AddInfo(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("info", "Show the instrument's device information (ZRGetDeviceInfo)");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      const DeviceInfo info = ReadInfo(session);
      if (*json) {
        Json out;
        out["model"] = FieldText(info.textW3);
        out["serial"] = FieldText(info.textW23);
        out["build_date"] = BuildDate(info.dateCode);
        out["date_code"] = info.dateCode;
        out["W0"] = info.wordW0;
        out["W1"] = info.wordW1;
        out["W2"] = info.wordW2;
        out["W43"] = info.wordW43;
        out["W45"] = info.wordW45;
        OutJson(out);
        return;
      }
      // With four digits a word the line takes 55 characters, so the buffer has room to spare, and
      // snprintf would cut a longer one instead of overrunning it.
      char words[160];
      std::snprintf(words, sizeof words, "W0 0x%04X  W1 0x%04X  W2 0x%04X  W43 0x%04X  W45 0x%04X",
                    info.wordW0, info.wordW1, info.wordW2, info.wordW43, info.wordW45);
      Out("model:       " + FieldText(info.textW3) + "   (text from W3)");
      Out("serial:      " + FieldText(info.textW23) + "   (text from W23)");
      Out("build date:  " + BuildDate(info.dateCode) + "   (date code " + Hex32(info.dateCode) + ")");
      Out(std::string("words:       ") + words);
    };
  });
}

void AddStatus(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("status", "Read the 64-byte status (DSOGetStatus)");
  command->footer("With --sim the fields are named by the virtual instrument's status layout.");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json, "Print JSON");
  command->callback([&program, json] {
    program.action = [json](const Session& session) {
      // Has to be the full status size, as the export is handed no length with the pointer.
      uint8_t status[QUORVIN_STATUS_SIZE] = {};
      if (QUORVIN_EXPORT(session, DSOGetStatus)(session.handle(), status) != 0)
        throw Failure("DSOGetStatus could not read the status of " + Slot(session));
      Json out;
      // The field names come from the session's meanings. When it has none, the text output says
      // so and the raw bytes are all that is shown; the JSON then holds just the raw entry.
      if (!session.meanings().status.empty()) {
        for (const DeviceMeanings::StatusField& field : session.meanings().status) {
          uint32_t value = 0;
          // Puts the field together low byte first: a field of width 2 over the bytes 34 12 gives
          // 0x1234, printed as 4660. The width may be at most 4, the size of the value.
          for (int i = 0; i < field.width; ++i)
            value |= static_cast<uint32_t>(status[field.offset + i]) << (8 * i);
          out[field.key] = value;
          if (!*json) Out(field.what + ": " + std::to_string(value));
        }
      } else if (!*json) {
        Out(kNoMeaningFromTheLibrary);
      }
      out["raw"] = Hex(status, sizeof status);
      if (*json) {
        OutJson(out);
      } else {
        Out("raw: " + Hex(status, sizeof status));
      }
    };
  });
}

// SaveScreen picks the format and reports it back together with the size, so the message tells
// what was written and does not judge the file name a second time.
void AddScreenshot(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand(
      "screenshot",
      "Save the screen (320 x 240, ZRScreenShoot): NAME.png as PNG, any other name as 24-bit BMP");
  auto file = std::make_shared<std::string>();
  command->add_option("FILE", *file, "The file to write (an existing one is replaced whole or not at all)")
      ->required();
  command->callback([&program, file] {
    program.action = [file](const Session& session) {
      const SavedScreen saved = SaveScreen(session, *file);
      Out("saved the screen to " + *file + " (320 x 240, " + (saved.png ? "PNG, " : "") +
          std::to_string(saved.bytes) + " bytes)");
    };
  });
}

void AddGlobalOptions(CLI::App& app, Program& program) {
  auto device_text = std::make_shared<std::string>();
  auto* device =
      app.add_option("--device", *device_text, "Slot of the instrument, 0-" + LastSlot() + " (default 0)")
          ->type_name("N");
  auto serial = std::make_shared<std::string>();
  app.add_option("--serial", *serial, "The instrument with this serial (see list), instead of --device")
      ->type_name("S")
      ->excludes(device);
  app.add_flag("--sim", program.options.sim,
               "Use the virtual instrument instead of the installed device library");
  auto state = std::make_shared<std::optional<std::string>>();
  app.add_option(
         "--sim-state", *state,
         "Keep the virtual instrument's state in FILE: loaded when it exists, saved at the end, locked "
         "in between (implies --sim)")
      ->type_name("FILE");
  auto lock_timeout = std::make_shared<std::string>();
  auto* lock_option = app.add_option("--lock-timeout", *lock_timeout,
                                     "With --sim-state: seconds to wait for another run's hold on the state "
                                     "(default 30)")
                          ->type_name("S");
  auto seed_text = std::make_shared<std::string>();
  auto* seed = app.add_option("--sim-seed", *seed_text, "With --sim: seed of the meter's noise (default 1)")
                   ->type_name("N");
  auto slots = std::make_shared<std::string>();
  auto* slot_option = app.add_option("--sim-slots", *slots,
                                     "With --sim: the slots that hold an instrument, e.g. 0,3 (default 0)")
                          ->type_name("LIST");
  auto* realtime = app.add_flag("--sim-realtime", program.options.sim_realtime,
                                "With --sim: intervals (dmm --interval) pass in real time too");
  app.add_flag("--yes", program.yes,
               "Run a command that cannot be undone (shutdown, factory set-up, calibration)");
  app.callback([&program, state, slots, serial, seed, slot_option, realtime, lock_timeout, lock_option,
                device, device_text, seed_text] {
    try {
      if (device->count() > 0) program.options.device = rules::Slot(*device_text);
      if (seed->count() > 0) program.options.sim_seed = rules::Seed(*seed_text);
    } catch (const rules::Refused& refused) {
      throw Failure(refused.what(), 2);
    }
    if (state->has_value()) {
      if ((*state)->empty()) throw Failure("--sim-state needs a file name", 2);
      program.options.sim_state = **state;
      program.options.sim = true;
    }
    if (!serial->empty()) program.options.serial = *serial;
    if (lock_option->count() > 0) {
      if (program.options.sim_state.empty()) throw Failure("--lock-timeout needs --sim-state", 2);
      program.options.lock_timeout = ParseSeconds(*lock_timeout, "--lock-timeout", 0,
                                                  static_cast<double>(quorvin::controls::kMostInterval));
    }
    for (const CLI::Option* option : {seed, slot_option, realtime})
      if (option->count() > 0 && !program.options.sim) throw Failure(option->get_name() + " needs --sim", 2);
    if (slots->empty()) return;
    uint32_t mask = 0;
    std::istringstream list(*slots);
    std::string item;
    while (std::getline(list, item, ',')) {
      try {
        mask |= 1u << rules::Slot(item);
      } catch (const rules::Refused& refused) {
        throw Failure(std::string("--sim-slots: ") + refused.what(), 2);
      }
    }
    program.options.sim_slots = mask;
  });
}

}  // namespace

// Creates a command that needs exactly one subcommand and returns it for the caller to fill. The
// footer refers to the program and looks at it when the help is printed, so the program must
// outlive the application, and the table text is made just when it is shown.
CLI::App* AddFamily(CLI::App& app, const Program& program, const char* name, const char* description,
                    std::function<std::string(const DeviceMeanings&)> table) {
  auto* family = app.add_subcommand(name, description);
  family->require_subcommand(1);
  // A callback, which CLI11 does not copy into the family's subcommands as it would a footer text.
  family->footer([&program, table] {
    if (program.options.sim) return kOnTheVirtualInstrument + table(LoadMeanings(program.options));
    return std::string(kNoMeaningFromTheLibrary) + "\nWith --sim: what the virtual instrument makes of them.";
  });
  return family;
}

void AddCommands(CLI::App& app, Program& program) {
  app.fallthrough();
  app.require_subcommand(1);
  // A callback, not a text: CLI11 copies a footer text into every subcommand made after it.
  app.footer([] {
    return "quorvin tables: what the virtual instrument makes of the numbers.\n"
           "Without --sim the tool uses the installed device library " +
           std::string(DeviceLibraryName()) + ".";
  });
  AddGlobalOptions(app, program);
  app.add_flag_callback(
      "--version",
      [&program] {
        OutText(VersionText(program.options.sim));
        FlushOutput();
        throw CLI::Success();
      },
      "Print the tool's version, the library's and which device library is loaded");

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
  AddServe(app, program);
  app.add_subcommand("tables", "What the virtual instrument makes of the numbers")->callback([&program] {
    program.needs_session = false;
    program.action = [](const Session&) {};
    OutText(TablesText(TablesMeanings(program.options)));
  });
}

const char* const kDescription =
    "quorvin: drive the Quorvin oscilloscope, multimeter and signal generator through its library";

void AddCommandLine(CLI::App& app, Program& program) {
  // "/tmp/x.bmp" is a file name, also on Windows: options begin with "-" only (set before any subcommand
  // exists, since each copies the setting).
  app.allow_windows_style_options(false);
  AddCommands(app, program);
  AddUsbOptions(app, program);
  AddDoctor(app, program);
}

void AddUsbOptions(CLI::App& app, Program& program) {
#if !defined(_WIN32)
  app.add_option_function<std::string>(
         "--usb-trace",
         [&program](const std::string& file) {
           if (file.empty()) throw Failure("--usb-trace needs a file name", 2);
           setenv("QUORVIN_USB_TRACE", file.c_str(), 1);
           // Asked for on the command line, a trace that is not written fails the run before it starts.
           program.before_action = [](const Session&) { RequireUsbTrace(); };
         },
         "Record every USB transfer in FILE, a new file (pcap for Wireshark and tshark; the USB device "
         "library's QUORVIN_USB_TRACE); the run fails when it cannot be written")
      ->type_name("FILE")
      ->excludes(app.get_option("--sim"))
      ->excludes(app.get_option("--sim-state"));
  app.add_flag_callback(
         "--usb-detach", [] { setenv("QUORVIN_USB_DETACH", "1", 1); },
         "Let the USB device library detach a kernel driver that holds the instrument's interface, for "
         "this run (QUORVIN_USB_DETACH=1)")
      ->excludes(app.get_option("--sim"))
      ->excludes(app.get_option("--sim-state"));
#else
  (void)app;
  (void)program;
#endif
}

}  // namespace tool
