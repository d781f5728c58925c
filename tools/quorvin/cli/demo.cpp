// The demo: a short session that shows what the tool does, on the virtual instrument or a real one.
#include <CLI/CLI.hpp>

#include <memory>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/reading.h"
#include "tools/quorvin/layer/samples.h"
#include "tools/quorvin/layer/screen_file.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// Runs the steps in a fixed order and prints a line after each. The screenshot comes last because
// it is meant to show what the scope and generator steps before it have set up.
void Demo(const Session& session, const std::string& screenshot) {
  const std::string where = session.sim() ? "the virtual instrument" : "the instrument";
  Out("quorvin demo: a short session with " + where + " at slot " + std::to_string(session.slot()));

  const std::vector<uint8_t> list = DeviceList(session);
  std::string slots;
  // The index is the slot number and a non-zero entry marks an instrument: entries set at 0 and 3
  // print as "0, 3".
  for (uint32_t slot = 0; slot < QUORVIN_DEVICE_LIST_SIZE; ++slot)
    if (list[slot] != 0) slots += (slots.empty() ? "" : ", ") + std::to_string(slot);
  Out("  list        instruments in slot " + slots);

  const DeviceInfo info = ReadInfo(session);
  Out("  info        " + FieldText(info.textW3) + ", serial " + FieldText(info.textW23) + ", built " +
      BuildDate(info.dateCode));

  // Both channels at 1 V/div, channel 1 in the upper half and channel 2 in the lower, 500 us/div, an edge
  // trigger on channel 1 rising half a division above its zero level.
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    // In these calls the first value is the channel, counted from 1, and the second is the
    // setting.
    Send(session, "DSOSetCHEnable", {channel, 1});
    Send(session, "DSOSetVOLTDIV", {channel, 6});
    Send(session, "DSOSetCoupling", {channel, 0});
    Send(session, "DSOSetProbe", {channel, 0});
    // Channel 1 goes to position 130 and channel 2 to 50, which keeps the two traces apart on the
    // screen.
    Send(session, "DSOSetChannelLeverPos", {channel, channel == 1 ? 130u : 50u});
  }
  Send(session, "DSOSetTimeBase", {0, 11});
  Send(session, "DSOSetHTriggerPos", {0, 125});
  Send(session, "DSOSetTriggerMode", {0});
  Send(session, "DSOSetTriggerSweep", {0});
  Send(session, "DSOSetTriggerSource", {1});
  Send(session, "DSOSetTriggerSlope", {1, 0});
  // The level 142 is 12 steps above channel 1's position of 130, the half division announced
  // above. Whoever moves channel 1 has to move this number with it, or the trigger no longer sits
  // where the text says.
  Send(session, "DSOSetVTriggerLeverPos", {1, 142});
  // The steps' labels are the virtual instrument's; a real instrument is told only the numbers.
  const std::string volt_label = session.meanings().Label("DSOSetVOLTDIV", 6);
  const std::string time_label = session.meanings().Label("DSOSetTimeBase", 11);
  // Without a label the brackets go too, so that the line reads "step 6" and not "step 6 ()".
  const std::string volts = volt_label.empty() ? "" : " (" + volt_label + ")";
  const std::string time = time_label.empty() ? "" : " (" + time_label + ")";
  Out("  scope       channels 1 and 2 on, volts/div step 6" + volts + ", time/div step 11" + time +
      ", trigger on channel 1 rising");

  // The plan for 1000 Hz decides how many points the waveform has and how many cycles they hold,
  // so it has to be made before the shape. A shape built from other numbers would not come out at
  // the planned frequency.
  const Plan plan = PlanFrequency(session, 1000.0);
  Download(session,
           MakeShape("sine", static_cast<uint16_t>(plan.points), static_cast<uint16_t>(plan.cycles), 2.0));
  // Switched on after the download, so that the new sine is already in place at this point.
  Send(session, "DDSSetPowerOn", {1});
  Out("  generator   " + PlanText(plan) + "; a sine of those points downloaded; output on");

  Send(session, "DMMOpenDMM", {1});
  Send(session, "DMMSetMeasureMode", {0});
  Send(session, "DMMSetVoltACDC", {0});
  Send(session, "DMMSetVoltMode", {0});
  std::string readings;
  // Three readings with a pause before the second and the third, so the waits add up to 1 s and
  // not 1.5 s.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) session.Wait(0.5);
    readings += (i > 0 ? ", " : "") + DescribeReading(ReadMeter(session)).text;
  }
  Out("  meter       DC voltage, automatic range, every 0.5 s: " + readings);

  SaveScreen(session, screenshot);
  Out("  screenshot  " + screenshot + " (320 x 240)");
  // The picture is described for the virtual instrument alone; on a real one it depends on what is
  // connected to the inputs.
  Out(session.sim() ? "Done. The screenshot shows the generator's 1 kHz sine on channel 1 (yellow) and the\n"
                      "calibration square wave on channel 2 (cyan), triggered on channel 1."
                    : "Done.");
}

}  // namespace

void AddDemo(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("demo",
                                     "A short session: list, info, set up the scope, a sine on the "
                                     "generator, a few meter readings, a screenshot");
  // Shared with the action, which runs after this function has returned. The preset name stays
  // when the option is not given.
  auto file = std::make_shared<std::string>("screenshot.bmp");
  command->add_option("--screenshot", *file, "Where to save the screen (default screenshot.bmp)");
  command->footer(
      "It changes the instrument's settings and switches the generator's output on: on a real "
      "instrument it needs --yes (with --sim it runs on the virtual instrument).");
  // Parsing just stores the action. The check for --yes waits until the action runs, because it
  // asks the session whether the instrument is virtual.
  command->callback([&program, file] {
    program.action = [&program, file](const Session& session) {
      // Like the controls that cannot be undone: a real instrument is changed only when the user says so.
      if (!session.sim() && !program.yes)
        throw Failure(
            "demo would change the instrument's settings and switch the generator's output on; "
            "nothing was sent: add --yes to do it, or --sim for the virtual instrument",
            2);
      Demo(session, *file);
    };
  });
}

}  // namespace tool
