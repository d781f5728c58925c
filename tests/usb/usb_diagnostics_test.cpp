// Failures and settings that explain themselves, over emulated USB: the device library keeps why the last
// call on an index failed (QuorvinUsbLastFailure) and the tool says so instead of blaming the instrument;
// a malformed setting is reported; list --verbose shows the settings in force and, with --json, every
// diagnostic as a field; QUORVIN_USB_LOG writes one line per event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "devices/usb/usb_report.h"
#include "tests/support/privileges.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

using Json = nlohmann::json;

// Provokes failures on an emulated bus and checks how they are explained, both in this process
// through a Chain and by the tool run as a child process. LastFailure asks the device library
// about one index, RunQuorvin returns the tool's text or JSON, and CaptureStderr collects the log
// lines. Tests with a bus call PowerOn first, then plug into a Bus, and only then load the Chain
// or start the tool. Faults set on a device stay in the test's hands: it replaces them before it
// provokes the next failure.
struct Failure {
  int32_t kind;
  std::string text;
};

// Looks the function up in the device library itself, not in the shipped library that the calls go
// through. The pointer type comes from the function's own declaration, so the cast follows a
// changed signature.
Failure LastFailure(const Chain& chain, uint32_t index) {
  const auto last =
      reinterpret_cast<decltype(&QuorvinUsbLastFailure)>(chain.DeviceFunction("QuorvinUsbLastFailure"));
  // Zeroed, so that the text is a valid empty string even when nothing is written into it.
  char text[512] = {};
  const int32_t kind = last(index, text, sizeof text);
  return {kind, text};
}

// Does not stop the test, so one run shows every missing text, each with the whole output it was
// sought in.
void ExpectHas(const std::string& output, const std::string& wanted) {
  EXPECT_NE(output.find(wanted), std::string::npos) << "wanted: " << wanted << "\nin:\n" << output;
}

TEST(UsbDiagnostics, TheLastFailureOfAnIndexSaysWhatWentWrong) {
  InChild([] {
    setenv("QUORVIN_USB_TIMEOUT_MS", "5", 1);
    setenv("QUORVIN_USB_RECOVER_MS", "50", 1);
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    Chain chain;
    const auto set = QUORVIN_GET(chain.library(), DSOSetVOLTDIV);
    EXPECT_EQ(LastFailure(chain, 0).kind, QUORVIN_USB_FAILURE_NONE);
    Faults hang;
    hang.hang_after_in = 0;
    bus.SetFaults(device, hang);
    EXPECT_EQ(set(0, 1, 3), 1);
    Failure failure = LastFailure(chain, 0);
    EXPECT_EQ(failure.kind, QUORVIN_USB_FAILURE_TIMEOUT);
    EXPECT_EQ(
        failure.text,
        "timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS) waiting for bulk IN 0x82: 0 of 64 bytes came; then "
        "nothing more of the reply to 0xA0 code 17 came within 50 ms (QUORVIN_USB_RECOVER_MS): what comes "
        "later is discarded before the next command");
    bus.SetFaults(device, Faults());
    setenv("QUORVIN_USB_TIMEOUT_MS", "1000", 1);
    EXPECT_EQ(set(0, 1, 3), 0);
    EXPECT_EQ(LastFailure(chain, 0).kind, QUORVIN_USB_FAILURE_NONE) << "a call that works clears it";

    Faults stall;
    stall.stall_next_out = true;
    bus.SetFaults(device, stall);
    EXPECT_EQ(set(0, 1, 3), 1);
    failure = LastFailure(chain, 0);
    EXPECT_EQ(failure.kind, QUORVIN_USB_FAILURE_STALL);
    EXPECT_EQ(
        failure.text,
        "the instrument stalled bulk OUT 0x02 (0 of 12 bytes went); its halt was cleared (CLEAR_FEATURE) "
        "before this call returned");

    EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(3), 1);
    failure = LastFailure(chain, 3);
    EXPECT_EQ(failure.kind, QUORVIN_USB_FAILURE_NO_INSTRUMENT);
    ExpectHas(failure.text, "no instrument at slot 3 (1 found");

    Faults unplug;
    unplug.unplug_after_in = 0;
    bus.SetFaults(device, unplug);
    EXPECT_EQ(set(0, 1, 3), 1);
    EXPECT_EQ(LastFailure(chain, 0).kind, QUORVIN_USB_FAILURE_NO_DEVICE);
  });
}

TEST(UsbDiagnostics, TheToolSaysATimeoutInsteadOfBlamingTheInstrument) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    Faults hang;
    hang.hang_after_in = 0;
    bus.SetFaults(device, hang);
    RunOptions options;
    options.environment = {{"QUORVIN_USB_TIMEOUT_MS", "5"}, {"QUORVIN_USB_RECOVER_MS", "20"}};
    const Ran ran = RunQuorvin("status", options);
    EXPECT_EQ(ran.status, 1) << ran.output;
    ExpectHas(
        ran.output,
        "quorvin: slot 0: timed out after 5 ms (QUORVIN_USB_TIMEOUT_MS) waiting for bulk IN 0x82: 0 of 64 "
        "bytes came; then nothing more of the reply to 0xA1 code 6 came within 20 ms "
        "(QUORVIN_USB_RECOVER_MS): "
        "what comes later is discarded before the next command; so the call failed: DSOGetStatus could not "
        "read "
        "the status of the instrument at slot 0");
    // A malformed timeout is named where it matters, and the default it gives.
    options.environment = {
        {"QUORVIN_USB_TIMEOUT_MS", "5 "}, {"QUORVIN_USB_READ_AHEAD", "0"}, {"QUORVIN_USB_RECOVER_MS", "0"}};
    const std::string listed = RunQuorvin("list --verbose", options).output;
    ExpectHas(listed, "; timeout 1000 ms; recovery wait 0 ms; read-ahead off; trace off\n");
    ExpectHas(listed, "QUORVIN_USB_TIMEOUT_MS=\"5 \" is malformed (expected a whole number of milliseconds");
  });
  // The virtual instrument has no such function: the failure's own text stays.
  const Ran ran = RunQuorvin("--sim --sim-slots 1 status");
  ExpectHas(ran.output, "quorvin: no instrument answers at slot 0\n");
}

TEST(UsbDiagnostics, ListVerboseJsonCarriesEveryDiagnosticAsAField) {
  InChild([] {
    PowerOn(0x3);
    Bus bus;
    Identity with_serial;
    with_serial.serial = "QVS-0042";
    bus.Plug("1-2", 0, with_serial);
    const int busy = bus.Plug("2-1", 1);
    // This process claims the second one's interface, as another program would.
    const int node = open(bus.Node(busy).c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(node, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    RunOptions options;
    options.environment = {{"QUORVIN_USB_READ_AHEAD", "8"},
                           {"QUORVIN_USB_IDS", "4348:5537"},
                           {"QUORVIN_USB_TIMEOUT_MS", "1500"},
                           {"QUORVIN_USB_RECOVER_MS", "250"},
                           {"QUORVIN_USB_LOG", "Info"}};
    options.separate = true;
    const Ran ran = RunQuorvin("list --verbose --json", options);
    close(node);
    const Json out = Json::parse(ran.output);
    const Json& diagnostics = out["diagnostics"];
    ASSERT_TRUE(diagnostics.is_object()) << ran.output;
    EXPECT_EQ(diagnostics["settings"]["ids"], Json::array({"4348:5537"}));
    EXPECT_EQ(diagnostics["settings"]["ids_from"], "QUORVIN_USB_IDS");
    EXPECT_EQ(diagnostics["settings"]["timeout_ms"], 1500);
    EXPECT_EQ(diagnostics["settings"]["recover_ms"], 250);
    EXPECT_EQ(diagnostics["settings"]["read_ahead"], 8);
    EXPECT_EQ(diagnostics["settings"]["detach"], false);
    EXPECT_EQ(diagnostics["settings"]["trace"]["recording"], false);
    EXPECT_EQ(diagnostics["settings"]["trace"]["files"], 1);
    EXPECT_EQ(diagnostics["settings"]["log"], "info") << "read without regard to case";
    const Json& instruments = diagnostics["instruments"];
    ASSERT_EQ(instruments.size(), 2u);
    const Json& ready = instruments[0];
    EXPECT_EQ(ready["slot"], 0);
    EXPECT_EQ(ready["bus"], 1);
    EXPECT_EQ(ready["port_path"], "1-2");
    EXPECT_EQ(ready["vendor"], "4348");
    EXPECT_EQ(ready["product"], "5537");
    EXPECT_EQ(ready["serial"], "QVS-0042");
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["interface"], 0);
    EXPECT_EQ(ready["endpoints"]["out"], "0x02");
    EXPECT_EQ(ready["endpoints"]["in"], "0x82");
    EXPECT_EQ(ready["endpoints"]["in_packet"], 64);
    EXPECT_EQ(ready["first_open"], Json::array()) << "nothing to clear or discard";
    EXPECT_EQ(ready["node"], "/dev/bus/usb/001/" +
                                 std::string(ready["address"].get<int>() < 10 ? "00" : "0") +
                                 std::to_string(ready["address"].get<int>()));
    const Json& held = instruments[1];
    EXPECT_EQ(held["port_path"], "2-1");
    EXPECT_EQ(held["state"], "busy");
    ASSERT_EQ(held["holders"].size(), 1u);
    EXPECT_EQ(held["holders"][0]["pid"], getpid());
  });
  // The virtual instrument has no diagnostics: the field is the text that says so.
  const Json out = Json::parse(RunQuorvin("--sim list --verbose --json").output);
  ASSERT_TRUE(out["diagnostics"].is_string());
  EXPECT_NE(out["diagnostics"].get<std::string>().find("gives no diagnostics"), std::string::npos);
}

TEST(UsbDiagnostics, ListVerboseJsonGivesThePermissionsOfANodeThatCannotBeOpened) {
  QUORVIN_NEEDS_ROOT("to run the tool as another user");
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    bus.WithoutUdevRule();
    RunOptions options;
    options.separate = true;
    // The prefix ends in a space because RunQuorvin joins it to the tool's path without adding
    // one. Clearing the groups keeps root's supplementary groups from reaching the tool, so
    // nogroup is the only one listed.
    const Ran ran =
        RunQuorvin("list --verbose --json", options, "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    const Json out = Json::parse(ran.output);
    const Json& entry = out["diagnostics"]["instruments"][0];
    EXPECT_EQ(entry["state"], "permission_denied");
    EXPECT_EQ(entry["permissions"]["node_owner"], "root");
    // The user is neither the owner nor in the group, and mode 0644 gives others reading only,
    // while USB transfers need the node opened for writing too.
    EXPECT_EQ(entry["permissions"]["node_mode"], "0644");
    EXPECT_EQ(entry["permissions"]["user"], "nobody");
    EXPECT_EQ(entry["permissions"]["user_groups"], Json::array({"nogroup"}));
  });
}

TEST(UsbDiagnostics, TheLogHasOneLinePerEventWithTimeProcessThreadAndIndex) {
  InChild([] {
    setenv("QUORVIN_USB_LOG", "INFO", 1);
    setenv("QUORVIN_USB_TIMEOUT_MS", "200", 1);
    setenv("QUORVIN_USB_RECOVER_MS", "100", 1);
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    const std::string log = CaptureStderr([&] {
      Chain chain;
      const auto set = QUORVIN_GET(chain.library(), DSOSetVOLTDIV);
      EXPECT_EQ(set(0, 1, 3), 0);
      Faults faults;
      faults.stall_next_in = true;
      bus.SetFaults(device, faults);
      EXPECT_EQ(set(0, 1, 3), 1);
      EXPECT_EQ(set(0, 1, 3), 0);
      faults = Faults();
      faults.hang_after_in = 0;
      bus.SetFaults(device, faults);
      EXPECT_EQ(set(0, 1, 3), 1);
      faults = Faults();
      faults.unplug_after_in = 0;
      bus.SetFaults(device, faults);
      EXPECT_EQ(set(0, 1, 3), 1);
      bus.Unplug(device);
      bus.Plug("1-1", 0);
      uint8_t list[16];
      for (int i = 0; i < 1000 && QUORVIN_GET(chain.library(), ZRGetUSBDeviceList)(list) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(set(0, 1, 3), 0);
    });
    const std::regex line(
        R"(quorvindev \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z pid (\d+) tid (\d+) (warning|info|debug)( \[\d+\])?: .+)");
    std::istringstream lines(log);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
      std::smatch ids;
      EXPECT_TRUE(std::regex_match(text, ids, line)) << text;
      if (ids.size() > 2) {
        EXPECT_EQ(ids[1], std::to_string(getpid()));
        EXPECT_EQ(ids[2], std::to_string(getpid())) << "the calling thread is the main one";
      }
    }
    EXPECT_GE(count, 8);
    ExpectHas(log, "info [0]: opened /dev/bus/usb/001/");
    ExpectHas(log, "info [0]: claimed interface 0 (bulk OUT 0x02, bulk IN 0x82)");
    ExpectHas(log,
              "warning [0]: the instrument stalled bulk IN 0x82 (0 of 64 bytes came); its halt was cleared");
    ExpectHas(log, "warning [0]: timed out after 200 ms (QUORVIN_USB_TIMEOUT_MS)");
    ExpectHas(log,
              "warning [0]: the instrument was unplugged while the device library discarded what was left "
              "before this command; the command was not sent");
    ExpectHas(log, "info [0]: the instrument was unplugged: its handle is closed");
    const std::regex replugged(
        R"(info: enumerated again: instruments at 1-1 address (\d+) \(before: 1-1 address (\d+)\))");
    std::smatch addresses;
    ASSERT_TRUE(std::regex_search(log, addresses, replugged)) << log;
    EXPECT_NE(addresses[1], addresses[2]) << "a new device address after the replug";
    EXPECT_EQ(log.find("debug"), std::string::npos) << "info shows no debug lines";
  });
}

// A level that is not understood is said, whatever the level: the default (warning) stays.
TEST(UsbDiagnostics, AnUnknownLogLevelIsSaidOnStandardError) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    RunOptions options;
    options.environment = {{"QUORVIN_USB_LOG", "verbose"}};
    options.separate = true;
    const Ran ran = RunQuorvin("status", options);
    EXPECT_EQ(ran.status, 0);
    ExpectHas(ran.error,
              "warning: QUORVIN_USB_LOG=\"verbose\" is malformed (expected none, warning, info or debug");
    options.environment = {{"QUORVIN_USB_LOG", "none"}, {"QUORVIN_USB_TIMEOUT_MS", "5 "}};
    EXPECT_EQ(RunQuorvin("status", options).error, "") << "none silences the log";
  });
}

}  // namespace
}  // namespace emulated
