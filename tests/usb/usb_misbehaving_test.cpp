// An instrument that misbehaves, over emulated USB: a reply later than the timeout, a capture abandoned part
// way (the tool killed, the next process checked), a halt that stays until it is cleared, short packets, a
// kernel driver that holds the interface, an instrument that will not stop sending. Each through the
// exports in one process and through the tool across processes: the next command gets its own reply or
// fails, never an earlier command's bytes with success.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb/usb_report.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

void ExpectHas(const std::string& output, const std::string& wanted) {
  EXPECT_NE(output.find(wanted), std::string::npos) << "wanted: " << wanted << "\nin:\n" << output;
}

std::vector<uint8_t> Status(const Chain& chain, int32_t& result) {
  std::vector<uint8_t> status(64, 0xEE);
  result = QUORVIN_GET(chain.library(), DSOGetStatus)(0, status.data());
  return status;
}

std::vector<uint8_t> Information(const Chain& chain, int32_t& result) {
  DeviceInfo info{};
  result = QUORVIN_GET(chain.library(), ZRGetDeviceInfo)(0, &info);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  return std::vector<uint8_t>(bytes, bytes + sizeof info);
}

int32_t LastFailure(const Chain& chain, std::string& text) {
  const auto last =
      reinterpret_cast<decltype(&QuorvinUsbLastFailure)>(chain.DeviceFunction("QuorvinUsbLastFailure"));
  char buffer[1024] = {};
  const int32_t kind = last(0, buffer, sizeof buffer);
  text = buffer;
  return kind;
}

// What the tool prints of the instrument on a clean bus: the reference of a run after a fault.
struct Clean {
  std::string info;
  std::string status;
};

// Standard output and error apart: the device library's warnings go to standard error.
RunOptions Apart(std::vector<std::pair<std::string, std::string>> environment = {}) {
  RunOptions options;
  options.separate = true;
  options.environment = std::move(environment);
  return options;
}

Clean CleanRuns() {
  Clean clean;
  const Ran info = RunQuorvin("info", Apart());
  const Ran status = RunQuorvin("status", Apart());
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(status.status, 0) << status.output;
  clean.info = info.output;
  clean.status = status.output;
  return clean;
}

// ---- A reply later than the timeout ----------------------------------------------------------------------

struct LateCase {
  const char* recover_ms;  // QUORVIN_USB_RECOVER_MS of the failing call
  int wait_ms;             // before the next call
  const char* who;         // which step discards the late reply
};

const LateCase kLateCases[] = {
    {"1000", 0, "the failing call, waiting for it"},
    {"0", 600, "the next command (same process) or the first open (next process)"},
};

TEST(UsbMisbehaving, ALateReplyIsNeverTakenForTheNextCommandsInOneProcess) {
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.who);
    InChild([&c] {
      setenv("QUORVIN_USB_TIMEOUT_MS", "100", 1);
      setenv("QUORVIN_USB_RECOVER_MS", c.recover_ms, 1);
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      Chain chain;
      int32_t result = 0;
      const std::vector<uint8_t> information = Information(chain, result);
      ASSERT_EQ(result, 0);
      Faults late;
      late.reply_late_ms = 350;
      bus.SetFaults(device, late);
      Status(chain, result);
      EXPECT_EQ(result, 1) << "the status came after the timeout";
      std::string why;
      EXPECT_EQ(LastFailure(chain, why), QUORVIN_USB_FAILURE_TIMEOUT);
      if (std::string(c.recover_ms) != "0") ExpectHas(why, "which came within");
      std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
      const std::vector<uint8_t> again = Information(chain, result);
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(again == information) << "the device information is its own, not the late status";
      EXPECT_EQ(bus.Queued(device), 0);
    });
  }
}

TEST(UsbMisbehaving, ALateReplyIsNeverTakenForTheNextCommandsAcrossProcesses) {
  for (const LateCase& c : kLateCases) {
    SCOPED_TRACE(c.who);
    InChild([&c] {
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      const Clean clean = CleanRuns();
      Faults late;
      late.reply_late_ms = 350;
      bus.SetFaults(device, late);
      const Ran timed_out = RunQuorvin(
          "status", Apart({{"QUORVIN_USB_TIMEOUT_MS", "100"}, {"QUORVIN_USB_RECOVER_MS", c.recover_ms}}));
      EXPECT_EQ(timed_out.status, 1) << timed_out.error;
      ExpectHas(timed_out.error, "timed out after 100 ms (QUORVIN_USB_TIMEOUT_MS)");
      std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
      const Ran next = RunQuorvin("info", Apart());
      EXPECT_EQ(next.status, 0) << next.error;
      EXPECT_EQ(next.output, clean.info) << "its own information, not the late reply's bytes";
    });
  }
}

// ---- A capture abandoned part way ----------------------------------------------------------------------

TEST(UsbMisbehaving, AKilledCaptureLeavesNothingForTheNextProcess) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    const Clean clean = CleanRuns();
    // The screen stops half way, so that the tool is surely killed in the middle of it.
    Faults hold;
    hold.hang_after_in = bus.Delivered(device) + 1 + 300;
    bus.SetFaults(device, hold);
    const ScratchFolder folder("usb_test");
    const pid_t capture = StartQuorvin("screenshot " + folder.Path("screen.bmp"));
    for (int i = 0; i < 3000 && bus.Delivered(device) < hold.hang_after_in; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(bus.Delivered(device), hold.hang_after_in) << "the capture did not get half way";
    kill(capture, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(capture, &status, 0), capture);
    bus.Killed(device);  // its claim and its queued URBs go, as the kernel frees them at the close
    bus.SetFaults(device, Faults());  // the rest of the screen waits in the bridge
    ASSERT_GT(bus.Queued(device), 200);
    const Ran next = RunQuorvin("status", Apart());
    EXPECT_EQ(next.status, 0) << next.error;
    EXPECT_EQ(next.output, clean.status) << "its own status, not screen bytes";
    ExpectHas(next.error, "at the first open (what an earlier program or call left unread)");
    EXPECT_EQ(bus.Queued(device), 0);
    const Ran info = RunQuorvin("info", Apart());
    EXPECT_EQ(info.output, clean.info);
  });
}

TEST(UsbMisbehaving, AFailedCaptureLeavesNothingForTheNextCall) {
  for (const char* read_ahead : {"0", "32"}) {
    SCOPED_TRACE(std::string("read-ahead ") + read_ahead);
    InChild([read_ahead] {
      setenv("QUORVIN_USB_READ_AHEAD", read_ahead, 1);
      setenv("QUORVIN_USB_TIMEOUT_MS", "200", 1);
      setenv("QUORVIN_USB_RECOVER_MS", "200", 1);
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      Chain chain;
      int32_t result = 0;
      const std::vector<uint8_t> status = Status(chain, result);
      ASSERT_EQ(result, 0);
      Faults hold;
      hold.hang_after_in = bus.Delivered(device) + 1 + 300;
      bus.SetFaults(device, hold);
      const ScratchFolder folder("usb_test");
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRScreenShoot)(0, folder.Path("screen.bmp").c_str()), 1);
      bus.SetFaults(device, Faults());  // the rest comes only now, after the failed call's recovery
      EXPECT_TRUE(Status(chain, result) == status) << "its own status, not screen bytes";
      EXPECT_EQ(result, 0);
      EXPECT_EQ(bus.Queued(device), 0);
    });
  }
}

// ---- A halt that stays until it is cleared ---------------------------------------------------------------

TEST(UsbMisbehaving, AHaltIsClearedWhenItHappensSoTheNextCallWorks) {
  for (bool out : {true, false}) {
    SCOPED_TRACE(out ? "bulk OUT" : "bulk IN");
    InChild([out] {
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      {
        Chain chain;
        int32_t result = 0;
        const std::vector<uint8_t> status = Status(chain, result);
        Faults stall;
        (out ? stall.stall_next_out : stall.stall_next_in) = true;
        bus.SetFaults(device, stall);
        Status(chain, result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(bus.ClearHalts(device), 1) << "cleared before the failing call returned";
        std::string why;
        EXPECT_EQ(LastFailure(chain, why), QUORVIN_USB_FAILURE_STALL);
        ExpectHas(why, "its halt was cleared (CLEAR_FEATURE) before this call returned");
        EXPECT_TRUE(Status(chain, result) == status);
        EXPECT_EQ(result, 0);
      }
      // Across processes: the tool's failing run clears it, and the next run works. (The tool's first
      // open reads bulk IN itself, so there the instrument stalls its reply.)
      Faults stall;
      (out ? stall.stall_next_out : stall.stall_reply) = true;
      bus.SetFaults(device, stall);
      const Ran failed = RunQuorvin("status");
      EXPECT_EQ(failed.status, 1) << failed.output;
      ExpectHas(failed.output, "its halt was cleared (CLEAR_FEATURE) before this call returned");
      for (int run = 0; run < 2; ++run) {
        const Ran next = RunQuorvin("status");
        EXPECT_EQ(next.status, 0) << next.output;
      }
    });
  }
}

TEST(UsbMisbehaving, TheFirstOpenClearsAHaltAnEarlierProgramLeft) {
  for (bool out : {true, false}) {
    SCOPED_TRACE(out ? "bulk OUT" : "bulk IN");
    InChild([out] {
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      Faults halted;
      (out ? halted.halted_out : halted.halted_in) = true;
      bus.SetFaults(device, halted);
      const std::string endpoint = out ? "bulk OUT 0x02" : "bulk IN 0x82";
      const Ran listed = RunQuorvin("list --verbose");
      ExpectHas(listed.output, "ready (interface 0, bulk OUT 0x02, bulk IN 0x82); found " + endpoint +
                                   " halted at the first open and cleared it");
      bus.SetFaults(device, halted);
      const Ran status = RunQuorvin("status");
      EXPECT_EQ(status.status, 0) << status.output;
      ExpectHas(status.output, "found " + endpoint + " halted at the first open and cleared it");
      EXPECT_EQ(bus.ClearHalts(device), 2);
    });
  }
}

// ---- Short packets --------------------------------------------------------------------------------------

TEST(UsbMisbehaving, AShortReadIsAWarningAndTheCallStillSucceeds) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    auto owned = std::make_unique<Chain>();
    const Chain& chain = *owned;
    int32_t result = -1;
    std::string said = CaptureStderr([&] {
      const Log log = UsbFamilies(chain, 0, 0, 1);
      EXPECT_EQ(log.failures(), 0);
    });
    EXPECT_EQ(said.find("short read"), std::string::npos)
        << "the last pieces of the meter's frame, the information and the settings are no short reads:\n"
        << said;
    Faults cut;
    cut.short_reply = 10;
    bus.SetFaults(device, cut);
    said = CaptureStderr([&] {
      const std::vector<uint8_t> status = Status(chain, result);
      EXPECT_EQ(std::vector<uint8_t>(status.begin() + 10, status.end()), std::vector<uint8_t>(54, 0xEE))
          << "the library's own rule: what did not come keeps what the caller's area held";
    });
    EXPECT_EQ(result, 0) << "a short reply is still a successful transaction";
    ExpectHas(said,
              "warning [0]: short read on bulk IN 0x82 of slot 0: asked 64 bytes, delivered 10 where 64 "
              "were owed (the reply to 0xA1 code ");
    cut = Faults();
    cut.short_piece = 1;
    cut.short_piece_bytes = 5;
    bus.SetFaults(device, cut);
    said = CaptureStderr([&] { Information(chain, result); });
    EXPECT_EQ(result, 0);
    ExpectHas(said,
              "short read on bulk IN 0x82 of slot 0: asked 64 bytes, delivered 5 where 64 were owed "
              "(block 6 (176 bytes stated; 48 still owed))");
    // Through the tool, at the default log level.
    owned.reset();
    cut = Faults();
    cut.short_reply = 10;
    bus.SetFaults(device, cut);
    RunOptions options;
    options.unset = {"QUORVIN_USB_LOG"};
    const Ran status = RunQuorvin("status", options);
    EXPECT_EQ(status.status, 0) << status.output;
    ExpectHas(status.output,
              "warning [0]: short read on bulk IN 0x82 of slot 0: asked 64 bytes, delivered 10");
  });
}

// ---- A kernel driver bound to the interface --------------------------------------------------------------

TEST(UsbMisbehaving, AKernelDriverIsNamedWithTheFixAndDetachedOnlyOnRequest) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    Identity bound;
    bound.kernel_driver = "usbtest";
    const int device = bus.Plug("1-1", 0, bound);
    {
      Chain chain;
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), 1);
      std::string why;
      EXPECT_EQ(LastFailure(chain, why), QUORVIN_USB_FAILURE_KERNEL_DRIVER);
      ExpectHas(why, "the kernel driver usbtest holds interface 1-1:1.0");
      ExpectHas(why, "QUORVIN_USB_DETACH=1");
      EXPECT_TRUE(bus.DriverBound(device)) << "never detached unasked";
      setenv("QUORVIN_USB_DETACH", "1", 1);
      EXPECT_EQ(QUORVIN_GET(chain.library(), ZRUSBCheckConnect)(0), 0);
      EXPECT_FALSE(bus.DriverBound(device));
      unsetenv("QUORVIN_USB_DETACH");
    }
    EXPECT_TRUE(bus.DriverBound(device)) << "attached again when the device library let the interface go";

    const Ran status = RunQuorvin("status");
    EXPECT_EQ(status.status, 1);
    ExpectHas(status.output, "the kernel driver usbtest holds interface 1-1:1.0");
    EXPECT_EQ(status.output.find("another program"), std::string::npos) << status.output;
    RunOptions quiet;
    quiet.separate = true;
    const nlohmann::json listed = nlohmann::json::parse(RunQuorvin("list --verbose --json", quiet).output);
    const nlohmann::json& entry = listed["diagnostics"]["instruments"][0];
    EXPECT_EQ(entry["state"], "kernel_driver");
    EXPECT_EQ(entry["kernel_driver"], "usbtest");
    EXPECT_EQ(entry["interface_name"], "1-1:1.0");
    EXPECT_FALSE(entry.contains("holders"));
    for (const std::string& asked : {std::string("--usb-detach status"), std::string("status")}) {
      RunOptions options;
      if (asked == "status") options.environment = {{"QUORVIN_USB_DETACH", "1"}};
      const Ran detached = RunQuorvin(asked, options);
      EXPECT_EQ(detached.status, 0) << asked << ": " << detached.output;
      EXPECT_TRUE(bus.DriverBound(device)) << asked << ": attached again at the end of the run";
    }
  });
}

// ---- An instrument that will not stop sending ------------------------------------------------------------

TEST(UsbMisbehaving, AnInstrumentThatWillNotFallQuietIsResetAsTheLastResort) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    Faults babble;
    babble.babble = true;
    bus.SetFaults(device, babble);
    std::string said;
    said = CaptureStderr([&] {
      Chain chain;
      int32_t result = 0;
      Status(chain, result);
      EXPECT_EQ(result, 0);
    });
    EXPECT_EQ(bus.Resets(device), 1);
    ExpectHas(said, "it was still sending after ");
    ExpectHas(said, "bytes at the first open: reset it (its hub port), and it fell quiet");
  });
}

}  // namespace
}  // namespace emulated
