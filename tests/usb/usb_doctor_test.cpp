// `quorvin doctor` over emulated USB: each thing that stands between a user and a working instrument is
// found and named with its fix: a missing or broken udev rule (read by its content), a rule not applied to
// the node, a user who may not open the node (tried with their own credentials), a group that does not
// exist, a node held by another account or a kernel driver, a missing device library, an absent
// instrument; and a machine where everything is in place says so.
//
// Each case sets up what its verdict depends on: the rule folders are its own (--rules-dir), the node's
// mode, group and ACL are set on the emulated node, and where the groups of the system matter (their names,
// whether plugdev exists) the case runs the tool in a private mount namespace over a group and password
// database of its own. So a case gives the same verdict for root, a normal user and CI; what needs root
// (another user, a mount namespace) skips without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/privileges.h"
#include "tests/usb/emulated_usb.h"
#include "tests/usb/forked.h"
#include "tests/usb/run_tool.h"
#include "tests/usb/sessions.h"
#include "tools/quorvin/cli/udev_rules.h"

namespace emulated {
namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-doctor-XXXXXX").string();
    path = mkdtemp(pattern.data());
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::string Folder(const std::string& name) const {
    const std::string folder = path + "/" + name;
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    return folder;
  }
  std::string File(const std::string& name, const std::string& text) const {
    const std::string file = path + "/" + name;
    std::ofstream(file) << text;
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    return file;
  }
};

void ExpectHas(const std::string& output, const std::string& wanted) {
  EXPECT_NE(output.find(wanted), std::string::npos) << "wanted: " << wanted << "\nin:\n" << output;
}

constexpr const char* kModeRule =
    "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE=\"0666\"\n";
constexpr uid_t kNobody = 65534;
constexpr gid_t kPlugdev = 4242;  // the group database's own, not the machine's
constexpr gid_t kUsbUsers = 4243;

// A folder of rules with one file.
std::string Rules(const Scratch& scratch, const std::string& folder, const std::string& name,
                  const std::string& text) {
  const std::string rules = scratch.Folder(folder);
  std::ofstream(rules + "/" + name) << text;
  std::filesystem::permissions(rules + "/" + name, std::filesystem::perms(0644));
  return rules;
}

std::string ShippedRule(const Scratch& scratch) {
  const std::string rules = scratch.Folder("shipped");
  std::filesystem::copy_file(QUORVIN_UDEV_RULE, rules + "/60-quorvin.rules");
  std::filesystem::permissions(rules + "/60-quorvin.rules", std::filesystem::perms(0644));
  return rules;
}

// The emulated node as the test bed keeps it (a file of the test's own): its mode, group and ACL are
// what a rule would have made of it.
struct NodeSetup {
  unsigned mode = 0644;
  gid_t group = 0;     // set only as root
  uid_t acl_user = 0;  // an ACL entry giving this user rw (0: none), as uaccess gives one
};

void SetNode(const Bus& bus, int device, const NodeSetup& setup) {
  const std::string file = bus.RootDirectory() + bus.Node(device);
  if (setup.group != 0) {
    ASSERT_EQ(chown(file.c_str(), 0, setup.group), 0);
  }
  ASSERT_EQ(chmod(file.c_str(), setup.mode), 0);
  if (setup.acl_user == 0) return;
  // The kernel's form of an access ACL: version 2; owner, the user, the owning group, the mask, others.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                  static_cast<uint8_t>(perm), static_cast<uint8_t>(perm >> 8)};
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return bytes;
  };
  std::vector<uint8_t> acl = {2, 0, 0, 0};
  for (const auto& part : {entry(0x01, (setup.mode >> 6) & 7, 0xFFFFFFFF), entry(0x02, 6, setup.acl_user),
                           entry(0x04, (setup.mode >> 3) & 7, 0xFFFFFFFF), entry(0x10, 6, 0xFFFFFFFF),
                           entry(0x20, setup.mode & 7, 0xFFFFFFFF)})
    acl.insert(acl.end(), part.begin(), part.end());
  ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << "this file system takes no ACL";
}

RunOptions WithoutSession() {
  RunOptions options;
  options.unset = {"XDG_SEAT"};
  options.environment = {{"USER", "somebody-else"}};  // never believed: the user is the process's uid
  return options;
}

// The doctor run as `uid` (setpriv, as root) in a mount namespace of its own whose group and password
// databases are `groups` and the test's passwd: the names and groups it sees are the test's, not the
// machine's.
Ran DoctorWithOwnGroups(const Scratch& scratch, const std::string& rules, const std::string& groups,
                        uid_t uid) {
  const std::string group_file = scratch.File("group", "root:x:0:\nnogroup:x:65534:\n" + groups);
  const std::string passwd_file = scratch.File(
      "passwd",
      "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
  std::vector<std::string> words = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount --bind \"$1\" /etc/group && mount --bind \"$2\" /etc/passwd && shift 2 && exec \"$@\"",
      "sh",
      group_file,
      passwd_file,
      "setpriv",
      "--reuid=" + std::to_string(uid),
      "--regid=" + std::to_string(uid),
      "--clear-groups",
      QUORVIN_TOOL_FILE,
      "doctor",
      "--rules-dir",
      rules};
  RunOptions options = WithoutSession();
  options.environment.push_back({"LD_LIBRARY_PATH", UsbDeviceFolder()});
  return RunProgram(words, options);
}

std::string MyName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(geteuid());
}

TEST(UsbDoctor, SaysEverythingIsInPlaceWhenItIs) {
  InChild([] {
    Scratch scratch;
    const std::string rules = Rules(scratch, "rules.d", "70-lab.rules", kModeRule);
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    SetNode(bus, device, {0666});
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession());
    EXPECT_EQ(ran.status, 0) << ran.output;
    ExpectHas(ran.output, "ok       device library: " + UsbDeviceFolder() + "/libquorvindev.so.1");
    ExpectHas(ran.output, "(the USB device library, libusb 1.0.");
    ExpectHas(ran.output,
              "ok       udev rule: " + rules + "/70-lab.rules (line 1: mode 0666) matches 4348:5537");
    ExpectHas(ran.output, "ok       user: " + MyName() + " (uid " + std::to_string(geteuid()));
    ExpectHas(
        ran.output,
        "ok       instrument at slot 0 (bus 1 port 1-1, /dev/bus/usb/001/002): plugged in and opens for you "
        "(the node is ");
    ExpectHas(ran.output, "ok       slot 0 answers a device-information request: QUORVIN-SIM, serial ");
    ExpectHas(ran.output, "nothing stands between you and the instrument");
    EXPECT_EQ(ran.output.find("PROBLEM"), std::string::npos);
    EXPECT_EQ(ran.output.find("somebody-else"), std::string::npos) << "$USER is not who asks";
  });
}

// The project's own rule, with the group it names in the group database, applied to the node.
TEST(UsbDoctor, SaysEverythingIsInPlaceWithTheShippedRule) {
  QUORVIN_NEEDS_PRIVATE_MOUNTS("a group database of the test's own");
  InChild([] {
    Scratch scratch;
    const std::string rules = ShippedRule(scratch);
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    SetNode(bus, device, {0660, kPlugdev});
    const Ran ran = DoctorWithOwnGroups(scratch, rules, "plugdev:x:4242:\n", 0);
    EXPECT_EQ(ran.status, 0) << ran.output;
    ExpectHas(ran.output, "ok       udev rule: " + rules +
                              "/60-quorvin.rules (line 3: uaccess; line 4: mode 0660, group plugdev) matches "
                              "4348:5537 and grants access");
    ExpectHas(ran.output, "(the node is root:plugdev with mode 0660, no ACL)");
    EXPECT_EQ(ran.output.find("PROBLEM"), std::string::npos) << ran.output;
  });
}

// Before, a user outside plugdev got a second problem here (the group, read from the machine), whatever the
// node allowed: the verdict now comes from trying the node, which lets everyone read and write.
TEST(UsbDoctor, FindsAMissingRuleAndARuleUnderAnotherName) {
  InChild([] {
    Scratch scratch;
    const std::string empty = scratch.Folder("empty");
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    bus.WithoutUdevRule();  // the test bed's folders and sockets open to every user
    SetNode(bus, device, {0666});
    std::vector<std::string> as = {""};
    if (privileges::Root()) as.push_back("setpriv --reuid=65534 --regid=65534 --clear-groups ");
    for (const std::string& user : as) {
      SCOPED_TRACE(user.empty() ? "as the caller" : "as nobody, who is in no group");
      Ran ran = RunQuorvin("doctor --rules-dir " + empty, WithoutSession(), user);
      EXPECT_EQ(ran.status, 1);
      ExpectHas(ran.output, "PROBLEM  udev rule: none of " + empty +
                                " holds a rule that matches 4348:5537 and grants access (as 60-quorvin.rules "
                                "does)");
      ExpectHas(ran.output, "         fix: sudo apt install ./libquorvindev1_*.deb");
      ExpectHas(ran.output, "sudo udevadm control --reload-rules && sudo udevadm trigger");
      ExpectHas(ran.output, "quorvin: 1 problem between you and a working instrument");
      // A rule of the user's own that names the instrument's ids counts, in any folder given.
      const std::string own = scratch.Folder("own");
      std::ofstream(own + "/99-lab.rules") << kModeRule;
      std::ofstream(own + "/98-other.rules")
          << "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", MODE=\"0666\"\n";
      ran = RunQuorvin("doctor --rules-dir " + empty + " --rules-dir " + own, WithoutSession(), user);
      ExpectHas(ran.output, "ok       udev rule: " + own + "/99-lab.rules");
      EXPECT_EQ(ran.status, 0) << ran.output;
    }
  });
}

// The rule's file by its content: the project's name alone is no rule.
TEST(UsbDoctor, TheRuleIsReadByItsContent) {
  struct Case {
    const char* what;
    const char* text;  // of 60-quorvin.rules
    const char* says;
  };
  const Case cases[] = {
      {"empty", "", "it holds no rule"},
      {"comments only", "# SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\"\n", "it holds no rule"},
      {"a mistyped id",
       "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5573\", MODE=\"0666\"\n",
       "its rules name 4348:5573, not 4348:5537"},
      {"no ids", "SUBSYSTEM==\"usb\", MODE=\"0666\"\n", "none of its rules names a vendor and product id"},
      {"no access",
       "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", RUN+=\"/bin/true\"\n",
       "its rules for 4348:5537 grant no access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InChild([&c] {
      Scratch scratch;
      const std::string rules = Rules(scratch, "rules.d", "60-quorvin.rules", c.text);
      PowerOn(0x1);
      Bus bus;
      SetNode(bus, bus.Plug("1-1", 0), {0666});
      const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession());
      EXPECT_EQ(ran.status, 1);
      ExpectHas(ran.output,
                "PROBLEM  udev rule: " + rules +
                    "/60-quorvin.rules holds no rule that matches 4348:5537 and grants access: " + c.says);
    });
  }
  // A name in an earlier folder hides the same name in a later one, as udev reads them; a link to /dev/null
  // switches it off.
  InChild([] {
    Scratch scratch;
    const std::string etc = Rules(scratch, "etc", "60-quorvin.rules", "");
    const std::string lib = ShippedRule(scratch);
    PowerOn(0x1);
    Bus bus;
    SetNode(bus, bus.Plug("1-1", 0), {0666});
    Ran ran = RunQuorvin("doctor --rules-dir " + etc + " --rules-dir " + lib, WithoutSession());
    ExpectHas(ran.output,
              "/etc/60-quorvin.rules holds no rule that matches 4348:5537 and grants access: it holds "
              "no rule (and it hides " +
                  lib + "/60-quorvin.rules)");
    std::filesystem::remove(etc + "/60-quorvin.rules");
    std::filesystem::create_symlink("/dev/null", etc + "/60-quorvin.rules");
    ran = RunQuorvin("doctor --rules-dir " + etc + " --rules-dir " + lib, WithoutSession());
    ExpectHas(ran.output,
              "PROBLEM  udev rule: " + etc +
                  "/60-quorvin.rules is a link to /dev/null, which switches 60-quorvin.rules off");
  });
}

TEST(UsbDoctor, ANodeTheRuleHasNotReachedIsNamedWithUdevadmTrigger) {
  InChild([] {
    Scratch scratch;
    const std::string rules = Rules(scratch, "rules.d", "70-lab.rules", kModeRule);
    PowerOn(0x1);
    Bus bus;
    SetNode(bus, bus.Plug("1-1", 0), {0644});  // as before the rule: plugged in before it was installed
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession());
    EXPECT_EQ(ran.status, 1);
    ExpectHas(
        ran.output,
        "PROBLEM  udev rule: it has not been applied to /dev/bus/usb/001/002 as it is now: the node is ");
    ExpectHas(ran.output, "with mode 0644, no ACL, the rule makes it mode 0666");
    ExpectHas(
        ran.output,
        "         fix: sudo udevadm control --reload-rules && sudo udevadm trigger --action=add "
        "--subsystem-match=usb --attr-match=idVendor=4348 --attr-match=idProduct=5537 (or unplug and plug "
        "the instrument in again)");
  });
}

// Whether nobody (in no group but their own, with no desktop session) may open the node is tried, not
// guessed: a mode, a group and an ACL all count; when they may not, the fix names a group that exists.
TEST(UsbDoctor, AccessIsTriedWithTheCallersOwnCredentials) {
  QUORVIN_NEEDS_PRIVATE_MOUNTS("a group database of the test's own, and another user");
  struct Case {
    const char* what;
    const char* rule;    // empty: the shipped one
    const char* groups;  // the group database's lines beyond root and nogroup
    NodeSetup node;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a node everyone may use",
       kModeRule,
       "plugdev:x:4242:\n",
       {0666},
       0,
       "plugged in and opens for you (the node is root:root with mode 0666, no ACL)"},
      // An ACL's mask shows as the mode's group bits: 0600 with an ACL entry reads 0660.
      {"an ACL for nobody, as uaccess gives the seat's user",
       "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", TAG+=\"uaccess\"\n",
       "",
       {0600, 0, kNobody},
       0,
       "plugged in and opens for you (the node is root:root with mode 0660, an ACL for nobody (rw))"},
      {"outside the rule's group",
       "",
       "plugdev:x:4242:\n",
       {0660, kPlugdev},
       1,
       "fix: join the rule's group: sudo usermod -aG plugdev nobody, then log out and in again; or log in at "
       "the "
       "machine's own desktop, where uaccess gives the seat's user access"},
      {"no plugdev on this system",
       "",
       "",
       {0660},
       1,
       "fix: the rule's group plugdev does not exist on this system (Fedora and Arch have no plugdev): "
       "create it "
       "(sudo groupadd --system plugdev && sudo usermod -aG plugdev nobody"},
      {"a group of the system's own",
       "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE=\"0660\", "
       "GROUP=\"usbusers\"\n",
       "usbusers:x:4243:\n",
       {0660, kUsbUsers},
       1,
       "fix: join the rule's group: sudo usermod -aG usbusers nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InChild([&c] {
      Scratch scratch;
      const std::string rules = std::string(c.rule).empty()
                                    ? ShippedRule(scratch)
                                    : Rules(scratch, "rules.d", "70-lab.rules", c.rule);
      PowerOn(0x1);
      Bus bus;
      const int device = bus.Plug("1-1", 0);
      bus.WithoutUdevRule();
      SetNode(bus, device, c.node);
      const Ran ran = DoctorWithOwnGroups(scratch, rules, c.groups, kNobody);
      EXPECT_EQ(ran.status, c.status) << ran.output;
      ExpectHas(ran.output, "ok       user: nobody (uid 65534, groups nogroup)");
      ExpectHas(ran.output, c.says);
      if (c.status == 1)
        ExpectHas(ran.output,
                  "PROBLEM  instrument at slot 0 (bus 1 port 1-1, /dev/bus/usb/001/002): permission "
                  "denied: you (nobody, groups nogroup) may not open it: the node is ");
    });
  }
}

// Held by a process of another account, which this user cannot see in /proc: how to find it.
TEST(UsbDoctor, ABusyNodeSaysHowToFindAHolderItCannotSee) {
  QUORVIN_NEEDS_ROOT("to hold the node as one user and ask as another");
  InChild([] {
    Scratch scratch;
    const std::string rules = Rules(scratch, "rules.d", "70-lab.rules", kModeRule);
    PowerOn(0x1);
    Bus bus;
    const int device = bus.Plug("1-1", 0);
    bus.WithoutUdevRule();
    SetNode(bus, device, {0666});
    const int node = open(bus.Node(device).c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(node, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession(),
                               "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    close(node);
    EXPECT_EQ(ran.status, 1);
    ExpectHas(ran.output,
              "busy, another program has claimed it, one that you may not see (another account's)");
    ExpectHas(ran.output,
              "fix: find it with sudo fuser -v /dev/bus/usb/001/002 (or sudo lsof /dev/bus/usb/001/002)");
  });
}

TEST(UsbDoctor, AKernelDriverIsNamedWithTheFix) {
  InChild([] {
    Scratch scratch;
    const std::string rules = Rules(scratch, "rules.d", "70-lab.rules", kModeRule);
    PowerOn(0x1);
    Bus bus;
    Identity bound;
    bound.kernel_driver = "usbtest";
    SetNode(bus, bus.Plug("1-1", 0, bound), {0666});
    const Ran ran = RunQuorvin("doctor --rules-dir " + rules, WithoutSession());
    EXPECT_EQ(ran.status, 1);
    ExpectHas(ran.output,
              "PROBLEM  instrument at slot 0 (bus 1 port 1-1, /dev/bus/usb/001/002): the kernel driver "
              "usbtest holds interface 1-1:1.0, so no program may claim it");
    ExpectHas(ran.output,
              "fix: let the device library detach it while it runs: QUORVIN_USB_DETACH=1 (quorvin "
              "--usb-detach ...); or unbind it until the next plug: echo 1-1:1.0 | sudo tee "
              "/sys/bus/usb/drivers/usbtest/unbind");
    EXPECT_EQ(ran.output.find("another program"), std::string::npos);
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

// The reading of rules as udev reads them.
TEST(UsbDoctor, RulesMatchAsUdevMatchesThem) {
  struct Case {
    const char* text;
    std::size_t grants;
    const char* first;  // the first grant's text
  };
  const Case cases[] = {
      {"SUBSYSTEM==\"usb\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE=\"0666\"", 1,
       "mode 0666"},
      {"ATTRS{idVendor}==\"4348\", ATTRS{idProduct}==\"5537\", GROUP=\"lab\", MODE=\"0660\"", 1,
       "mode 0660, group lab"},
      {"ATTR{idVendor}==\"43*\", ATTR{idProduct}==\"1111|5537\", TAG+=\"uaccess\"", 1, "uaccess"},
      {"ATTR{idVendor}==\"4348\", \\\n  ATTR{idProduct}==\"5537\", OWNER=\"lab\"", 1, "owner lab"},
      {"ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE:=\"0664\"", 1, "mode 0664"},
      {"ATTR{idVendor}==\"4348\", ATTR{idProduct}!=\"5537\", MODE=\"0666\"", 0, ""},
      {"SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"4348\", ATTRS{idProduct}==\"5537\", MODE=\"0666\"", 0, ""},
      {"ACTION==\"remove\", ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE=\"0666\"", 0, ""},
      {"# ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE=\"0666\"", 0, ""},
      {"ATTR{idVendor}==\"4348\", ATTR{idProduct}==\"5537\", MODE==\"0666\"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto grants = tool::udev::Grants(c.text, "test.rules", 0x4348, 0x5537);
    ASSERT_EQ(grants.size(), c.grants);
    if (!grants.empty()) {
      EXPECT_EQ(grants[0].Text(), c.first);
    }
  }
}

}  // namespace
}  // namespace emulated
