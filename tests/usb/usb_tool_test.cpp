// `quorvin list --verbose` over emulated USB: the tool, run as a program against the installed-style device
// library (found through LD_LIBRARY_PATH), explains what it sees: every matching device with its bus, port
// and slot, a busy instrument and which process holds it, no instrument and the ids searched, a malformed
// QUORVIN_USB_IDS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/privileges.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

// The tool's standard output and error together.
std::string RunTool(const std::string& arguments, const std::string& as = "") {
  return RunQuorvin(arguments, RunOptions(), as).output;
}

void ExpectHas(const std::string& output, const std::string& wanted) {
  EXPECT_NE(output.find(wanted), std::string::npos) << "wanted: " << wanted << "\nin:\n" << output;
}

TEST(UsbTool, ListVerboseShowsEveryInstrumentWithItsPortAndSlot) {
  InChild([] {
    PowerOn(0x3);
    Bus bus;
    Identity with_serial;
    with_serial.serial = "QVS-0042";
    bus.Plug("1-2", 0, with_serial);
    bus.Plug("1-1", 1);
    const std::string output = RunTool("list --verbose");
    // The list names each instrument by the model and serial of its device information.
    ExpectHas(output, "slot 0: QUORVIN-SIM, serial ");
    ExpectHas(output, "slot 1: QUORVIN-SIM, serial ");
    ExpectHas(output,
              "slot 0: bus 1 port 1-1, id 4348:5537, serial none: ready (interface 0, bulk OUT 0x02, bulk IN "
              "0x82)");
    ExpectHas(output, "slot 1: bus 1 port 1-2, id 4348:5537, serial \"QVS-0042\": ready");
  });
}

TEST(UsbTool, ListVerboseSaysWhenNothingMatchesAndWhichIdsItSearched) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    Identity other;
    other.vendor = 0x1234;
    other.product = 0xABCD;
    bus.Plug("1-1", 0, other);
    ExpectHas(RunTool("list --verbose"), "no instrument found: no USB device with id 4348:5537 is connected");
    setenv("QUORVIN_USB_IDS", "1234:abcd,5678:0001", 1);
    ExpectHas(RunTool("list --verbose"), "slot 0: bus 1 port 1-1, id 1234:abcd");
    setenv("QUORVIN_USB_IDS", "1234", 1);
    const std::string output = RunTool("list --verbose");
    ExpectHas(output, "QUORVIN_USB_IDS=\"1234\" is malformed");
    ExpectHas(output, "no USB device with id 4348:5537");
  });
}

TEST(UsbTool, ListVerboseNamesTheProcessThatHoldsABusyInstrument) {
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    // This process claims the interface itself, as another program would.
    const int node = open(bus.Node(device).c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(node, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    const std::string output = RunTool("list --verbose");
    ExpectHas(output, "slot 0: instrument present, but it cannot be opened");
    ExpectHas(output, "busy: its interface is claimed by another program");
    ExpectHas(output, "is open in process " + std::to_string(getpid()));
    close(node);
  });
}

TEST(UsbTool, ListVerbosePointsAUserWithoutAccessToTheUdevRule) {
  QUORVIN_NEEDS_ROOT("to run the tool as another user");
  InChild([] {
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    bus.WithoutUdevRule();
    const std::string output =
        RunTool("list --verbose", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    ExpectHas(output,
              "cannot be opened: permission denied on /dev/bus/usb/001/002: install the udev rule "
              "60-quorvin.rules");
  });
}

TEST(UsbTool, ListVerboseSaysTheVirtualInstrumentHasNoDiagnostics) {
  ExpectHas(RunTool("--sim list --verbose"), "the device library in use gives no diagnostics");
}

}  // namespace
}  // namespace emulated
