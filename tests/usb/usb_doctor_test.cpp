// `quorvin doctor` over emulated USB: each thing that stands between a user and a working instrument is
// found and named with its fix: a missing udev rule, a user outside plugdev, a missing device library, an
// absent instrument; and a machine where everything is in place says so. The rule folders are the test's
// own (--rules-dir): the test never looks at the system's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/privileges.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"

namespace emulated {
namespace {

// Runs the tool's doctor command in prepared situations and checks its exit status, its "ok" and
// "PROBLEM" lines and the fixes it offers. A test makes its rule folders in a Scratch, which
// deletes them when it goes out of scope, and mostly sets up an emulated bus as well. It then
// starts the tool with the options from WithoutSession, adding to them where another user or
// library path is needed. The status is expected to be 0 when everything is in place and 1 when a
// problem is found.
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-doctor-XXXXXX").string();
    path = mkdtemp(pattern.data());
    // mkdtemp creates the folder with mode 0700; a tool started as another user could not reach
    // the rules inside it.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string Folder(const std::string& name) const {
    const std::string folder = path + "/" + name;
    std::filesystem::create_directory(folder);
    // Set explicitly, since the umask of this process may have narrowed the mode at creation.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    return folder;
  }
};

void ExpectHas(const std::string& output, const std::string& wanted) {
  EXPECT_NE(output.find(wanted), std::string::npos) << "wanted: " << wanted << "\nin:\n" << output;
}

// Without this, a seat inherited from the desktop where the tests run could change the answer to
// the user check, which one test expects to say "has no desktop session".
RunOptions WithoutSession() {
  RunOptions options;
  options.unset = {"XDG_SEAT"};  // no desktop session: uaccess does not apply
  return options;
}

TEST(UsbDoctor, SaysEverythingIsInPlaceWhenItIs) {
  QUORVIN_NEEDS_ROOT("as a normal user the group check depends on this machine's groups");
  InChild([] {
    Scratch scratch;
    const std::string rules = scratch.Folder("rules.d");
    std::filesystem::copy_file(QUORVIN_UDEV_RULE, rules + "/60-quorvin.rules");
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession());
    EXPECT_EQ(ran.status, 0) << ran.output;
    ExpectHas(ran.output, "ok       device library: " + UsbDeviceFolder() + "/libquorvindev.so.1");
    ExpectHas(ran.output, "(the USB device library, libusb 1.0.");
    ExpectHas(ran.output, "ok       udev rule: " + rules + "/60-quorvin.rules");
    ExpectHas(ran.output, "ok       user: root");
    // The node is spelled out, so this relies on the first device plugged into bus 1 getting
    // address 2.
    ExpectHas(ran.output,
              "ok       instrument at slot 0 (bus 1 port 1-1, /dev/bus/usb/001/002): plugged in and opens");
    ExpectHas(ran.output, "ok       slot 0 answers a device-information request: QUORVIN-SIM, serial ");
    ExpectHas(ran.output, "nothing stands between you and the instrument");
    // Also covers checks that have no expected line above.
    EXPECT_EQ(ran.output.find("PROBLEM"), std::string::npos);
  });
}

TEST(UsbDoctor, FindsAMissingRuleAndARuleUnderAnotherName) {
  InChild([] {
    Scratch scratch;
    const std::string empty = scratch.Folder("empty");
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    Ran ran = RunQuorvin("doctor --rules-dir " + empty, WithoutSession());
    EXPECT_EQ(ran.status, 1);
    ExpectHas(ran.output, "PROBLEM  udev rule: none of " + empty + " holds 60-quorvin.rules");
    ExpectHas(ran.output, "         fix: sudo apt install ./libquorvindev1_*.deb");
    ExpectHas(ran.output, "sudo udevadm control --reload-rules");
    // The count shows that the missing rule is the only thing found wrong; the instrument is
    // plugged in.
    ExpectHas(ran.output, "quorvin: 1 problem between you and a working instrument");
    // A rule of the user's own that names the instrument's ids counts, in any folder given.
    const std::string own = scratch.Folder("own");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool reads it.
    std::ofstream(own + "/99-lab.rules")
        << "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", "
           "MODE=\"0666\"\n";
    // Names the vendor but not the product, so it must not count, although its name sorts before
    // the rule that does.
    std::ofstream(own + "/98-other.rules") << "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", MODE=\"0666\"\n";
    // The empty folder comes first: finding nothing there must not end the search.
    ran = RunQuorvin("doctor --rules-dir " + empty + " --rules-dir " + own, WithoutSession());
    ExpectHas(ran.output, "ok       udev rule: " + own + "/99-lab.rules");
  });
}

TEST(UsbDoctor, FindsAUserOutsidePlugdevAndTheNodeTheyCannotOpen) {
  QUORVIN_NEEDS_ROOT("to run the tool as another user");
  InChild([] {
    Scratch scratch;
    const std::string rules = scratch.Folder("rules.d");
    std::filesystem::copy_file(QUORVIN_UDEV_RULE, rules + "/60-quorvin.rules");
    // Makes the copy readable to the other user whatever mode the source file has, so that the
    // rule itself is no second problem.
    std::filesystem::permissions(rules + "/60-quorvin.rules", std::filesystem::perms(0644));
    PowerOn(0x1);
    Bus bus;
    bus.Plug("1-1", 0);
    bus.WithoutUdevRule();
    RunOptions options = WithoutSession();
    // setpriv changes the ids but leaves the environment alone, so USER would otherwise still name
    // the caller.
    options.environment = {{"USER", "nobody"}};
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, options,
                               "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(ran.status, 1);
    ExpectHas(
        ran.output,
        "PROBLEM  user: nobody is not in the group plugdev (groups: nogroup) and has no desktop session");
    ExpectHas(ran.output, "         fix: sudo adduser nobody plugdev, then log out and in again");
    ExpectHas(
        ran.output,
        "PROBLEM  instrument at slot 0 (bus 1 port 1-1, /dev/bus/usb/001/002): permission denied: the node "
        "belongs to root:root with mode 0644, and you are nobody in the groups nogroup");
  });
}

TEST(UsbDoctor, FindsAMissingDeviceLibrary) {
  InChild([] {
    Scratch scratch;
    RunOptions options = WithoutSession();
    // RunQuorvin adds the folder of the device library only when LD_LIBRARY_PATH is not given, so
    // naming an empty folder here hides it.
    options.environment = {{"LD_LIBRARY_PATH", scratch.Folder("nothing")}};
    const Ran ran = RunQuorvin("doctor --rules-dir " + scratch.Folder("rules"), options);
    // The loader goes on to the system's folders after LD_LIBRARY_PATH, so an installed library is
    // still found and the case cannot be set up.
    if (ran.output.find("ok       device library:") != std::string::npos)
      GTEST_SKIP() << "a device library is installed on this machine: " << ran.output;
    EXPECT_EQ(ran.status, 1);
    ExpectHas(ran.output, "PROBLEM  no device library: libquorvindev.so.1 cannot be loaded (");
    ExpectHas(ran.output,
              "         fix: install the USB device library: sudo apt install ./libquorvindev1_*.deb");
  });
}

TEST(UsbDoctor, RunsWithoutAnInstrumentAndSaysSo) {
  InChild([] {
    Scratch scratch;
    PowerOn(0x1);
    // Nothing is plugged in on purpose: the virtual instrument is on, but the bus has no device.
    Bus bus;
    const Ran ran = RunQuorvin("doctor --rules-dir " + scratch.Folder("rules"), WithoutSession());
    EXPECT_EQ(ran.status, 1);
    // The library check must still pass, so that the absent instrument is not put down to a
    // library that did not load.
    ExpectHas(ran.output, "ok       device library: ");
    ExpectHas(
        ran.output,
        "PROBLEM  instrument: none is plugged in (no USB device with id 4348:5537); there is nothing to ask");
    ExpectHas(ran.output, "         fix: plug the instrument in and switch it on; lsusb lists");
  });
}

}  // namespace
}  // namespace emulated
