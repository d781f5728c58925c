// The checks, in the order a user meets them: is a device library installed (which file, which version, is
// it the USB one), is there a udev rule, read by its content, that matches the instrument's ids and grants
// access, who is asking (named from the process's uid), is an instrument plugged in, may this user open its
// node (tried with the caller's own credentials, as the device library opens it: a mode, a group or an
// ACL from uaccess all count), has the rule been applied to the node as it is now, is it held by another
// program or a kernel driver, and does it answer a device-information request. It needs no instrument and
// loads the library only for the last check; every finding that is a problem names the command that fixes
// it, and the exit status is 1 when there is any.
#include "tools/quorvin/cli/doctor.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/session.h"
#include "tools/quorvin/layer/text.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "tools/quorvin/cli/udev_rules.h"
#endif

namespace tool {
namespace {

#if !defined(_WIN32)

// Where udev reads its rules, in its order of precedence.
const std::vector<std::string> kUdevRuleFolders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                   "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                   "/lib/udev/rules.d"};
constexpr const char* kRuleName = "60-quorvin.rules";
constexpr const char* kInstallCommand =
    "sudo apt install ./libquorvindev1_*.deb (the package that cpack makes), or from the build tree: sudo "
    "cmake --install build/linux --component usb --prefix /usr";

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The users that the node's ACL names (uaccess gives the seat's user one), with their permissions.
std::string AclUsers(const std::string& node) {
  uint8_t acl[1024];
  const ssize_t size = getxattr(node.c_str(), "system.posix_acl_access", acl, sizeof acl);
  std::string users;
  // The kernel's form: a 4-byte version, then entries of a 2-byte tag, 2-byte permissions, 4-byte id.
  for (ssize_t at = 4; size > 4 && at + 8 <= size; at += 8) {
    const unsigned tag = acl[at] | acl[at + 1] << 8;
    const unsigned perm = acl[at + 2] | acl[at + 3] << 8;
    const uint32_t id = static_cast<uint32_t>(acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 |
                                              static_cast<uint32_t>(acl[at + 7]) << 24);
    if (tag != 0x02) continue;  // ACL_USER
    users += (users.empty() ? "" : ", ") + UserName(id) + " (" + ((perm & 4) ? "r" : "-") +
             ((perm & 2) ? "w" : "-") + ")";
  }
  return users;
}

// The node as it is now: owner, group, mode and the ACL's users.
struct Node {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  unsigned mode = 0;
  std::string acl_users;
  std::string Text() const {
    return UserName(owner) + ":" + GroupName(group) + " with mode " + Octal(mode) +
           (acl_users.empty() ? std::string(", no ACL") : ", an ACL for " + acl_users);
  }
};

Node NodeNow(const std::string& path) {
  Node node;
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return node;
  node.exists = true;
  node.owner = file.st_uid;
  node.group = file.st_gid;
  node.mode = static_cast<unsigned>(file.st_mode & 07777);
  node.acl_users = AclUsers(path);
  return node;
}

struct Id {
  uint16_t vendor = 0x4348;
  uint16_t product = 0x5537;
  std::string text = "4348:5537";
};

class Doctor {
 public:
  Doctor(std::vector<std::string> rule_folders, std::string device_library)
      : rule_folders_(std::move(rule_folders)), device_library_(std::move(device_library)) {}
  // The device library stays loaded: the library loaded for the last check is bound to it.
  ~Doctor() = default;
  Doctor(const Doctor&) = delete;
  Doctor& operator=(const Doctor&) = delete;

  std::vector<Finding> Run() {
    CheckDeviceLibrary();
    CheckRules();
    CheckUser();
    CheckInstruments();
    return findings_;
  }

 private:
  void Add(bool ok, const std::string& what, const std::string& fix = "") {
    findings_.push_back({ok, what, fix});
  }

  void CheckDeviceLibrary() {
    dlerror();
    // Globally, as the library's dependency would be: the library loaded later binds to this one.
    device_ = dlopen(device_library_.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (device_ == nullptr) {
      const char* error = dlerror();
      Add(false,
          "no device library: " + device_library_ + " cannot be loaded (" + (error != nullptr ? error : "?") +
              "), so no program can reach an instrument",
          "install the USB device library: " + std::string(kInstallCommand));
      return;
    }
    const std::string file = FileOfSymbol(dlsym(device_, "CH375OpenDevice"));
    const std::string version = file.empty() ? "" : FileVersion(file);
    const std::string named =
        (file.empty() ? device_library_ : file) + (version.empty() ? "" : ", version " + version);
    const auto json = reinterpret_cast<uint32_t (*)(char*, uint32_t)>(dlsym(device_, "QuorvinUsbReportJson"));
    if (json == nullptr) {
      const bool usb = dlsym(device_, "QuorvinUsbReport") != nullptr;
      Add(usb,
          "device library: " + named +
              (usb ? " (an older USB device library without structured diagnostics: the checks of the "
                     "instrument are skipped)"
                   : " is not the USB device library (it gives no diagnostics)"),
          usb ? "" : "install the USB device library: " + std::string(kInstallCommand));
      return;
    }
    std::vector<char> text(json(nullptr, 0) + 1);
    json(text.data(), static_cast<uint32_t>(text.size()));
    survey_ = Json::parse(text.data(), nullptr, false);
    if (survey_.is_discarded() || !survey_.is_object()) {
      Add(false, "device library: " + named + " gives diagnostics that cannot be read",
          "reinstall it: " + std::string(kInstallCommand));
      survey_ = Json();
      return;
    }
    Add(true, "device library: " + named + " (the USB device library, libusb " +
                  survey_.value("libusb", "?") + ")");
    if (survey_.contains("error")) {
      Add(false, survey_["error"].get<std::string>(),
          "check that /dev/bus/usb exists (a container needs it passed in)");
      return;
    }
    for (const auto& malformed : survey_["settings"]["malformed"])
      Add(false, malformed["text"].get<std::string>(),
          "unset " + malformed["variable"].get<std::string>() + " or correct it");
  }

  std::vector<Id> SearchedIds() const {
    std::vector<Id> ids;
    if (survey_.is_object() && survey_.contains("settings"))
      for (const auto& text : survey_["settings"]["ids"]) {
        Id id;
        id.text = text.get<std::string>();
        id.vendor = static_cast<uint16_t>(std::stoul(id.text.substr(0, 4), nullptr, 16));
        id.product = static_cast<uint16_t>(std::stoul(id.text.substr(5, 4), nullptr, 16));
        ids.push_back(id);
      }
    if (ids.empty()) ids.push_back(Id());
    return ids;
  }

  std::string TriggerCommand(const std::string& id) const {
    return "sudo udevadm control --reload-rules && sudo udevadm trigger --action=add --subsystem-match=usb "
           "--attr-match=idVendor=" +
           id.substr(0, 4) + " --attr-match=idProduct=" + id.substr(5, 4) +
           " (or unplug and plug the instrument in again)";
  }

  // The rules by their content: for every id searched, the rules that match it and grant access.
  void CheckRules() {
    std::string folders;
    for (const std::string& folder : rule_folders_) folders += (folders.empty() ? "" : ", ") + folder;
    const std::vector<udev::RuleFile> files = udev::RuleFiles(rule_folders_);
    for (const Id& id : SearchedIds()) {
      std::vector<udev::Grant> grants;
      for (const udev::RuleFile& file : files) {
        if (file.disabled) {
          if (file.name == kRuleName)
            Add(false,
                "udev rule: " + file.path + " is a link to /dev/null, which switches " + kRuleName + " off",
                "sudo rm " + file.path + ", then " + TriggerCommand(id.text));
          continue;
        }
        std::ifstream in(file.path);
        std::stringstream content;
        content << in.rdbuf();
        const std::vector<udev::Grant> found = udev::Grants(content.str(), file.path, id.vendor, id.product);
        grants.insert(grants.end(), found.begin(), found.end());
        if (found.empty() && file.name == kRuleName)
          Add(false,
              "udev rule: " + file.path + " holds no rule that matches " + id.text +
                  " and grants access: " + udev::WhyNoGrant(content.str(), id.vendor, id.product) +
                  (file.hides.empty() ? "" : " (and it hides " + file.hides + ")"),
              "put the rule back: " + std::string(kInstallCommand) + ", then " + TriggerCommand(id.text));
      }
      effects_[id.text] = udev::Combine(grants);
      granted_[id.text] = !grants.empty();
      if (grants.empty()) {
        Add(false,
            "udev rule: none of " + folders + " holds a rule that matches " + id.text +
                " and grants access (as " + kRuleName + " does), so only root may open the instrument's node",
            std::string(kInstallCommand) + " (it puts " + kRuleName + " into lib/udev/rules.d), then " +
                TriggerCommand(id.text));
        continue;
      }
      // By file: "F (line 3: uaccess; line 4: mode 0660, group plugdev)".
      std::string what;
      for (std::size_t i = 0; i < grants.size(); ++i) {
        const bool first_of_file = i == 0 || grants[i].file != grants[i - 1].file;
        const bool last_of_file = i + 1 == grants.size() || grants[i + 1].file != grants[i].file;
        what += (first_of_file ? (i == 0 ? "" : "; and ") + grants[i].file + " (" : "; ") +
                std::string("line ") + std::to_string(grants[i].line) + ": " + grants[i].Text() +
                (last_of_file ? ")" : "");
      }
      Add(true, "udev rule: " + what + " matches " + id.text + " and grants access");
    }
  }

  // Who is asking, by the process's own uid: whether they may open a node is tried on each node below.
  void CheckUser() {
    user_ = UserName(geteuid());
    std::vector<gid_t> ids(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    ids.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(ids.size()), ids.data()), 0)));
    ids.push_back(getegid());
    for (gid_t id : ids) {
      const std::string name = GroupName(id);
      if (std::find(groups_.begin(), groups_.end(), name) == groups_.end()) groups_.push_back(name);
      my_groups_.push_back(id);
    }
    std::string groups;
    for (const std::string& name : groups_) groups += (groups.empty() ? "" : ", ") + name;
    Add(true, "user: " + user_ + " (uid " + std::to_string(geteuid()) + ", groups " + groups + ")" +
                  (geteuid() == 0 ? ", who may open every device node"
                                  : ": whether you may open the instrument is tried on its node below"));
  }

  std::string AccessFix(const Json& entry, const Node& node, bool applied) const {
    const std::string id = entry["vendor"].get<std::string>() + ":" + entry["product"].get<std::string>();
    const auto effect = effects_.find(id);
    if (!granted_.count(id) || !granted_.at(id))
      return "install the udev rule as above, then " + TriggerCommand(id);
    if (!applied) return "apply the rule to the node: " + TriggerCommand(id);
    std::vector<std::string> ways;
    const std::string& group = effect->second.group;
    if (!group.empty()) {
      if (getgrnam(group.c_str()) != nullptr) {
        ways.push_back("join the rule's group: sudo usermod -aG " + group + " " + user_ +
                       ", then log out and in again");
      } else {
        ways.push_back("the rule's group " + group +
                       " does not exist on this system (Fedora and Arch have no plugdev): create it (sudo "
                       "groupadd --system " +
                       group + " && sudo usermod -aG " + group + " " + user_ + ", then " +
                       TriggerCommand(id) + ")");
      }
    }
    // A group that the node has now and that may read and write it, other than the rule's.
    const std::string node_group = GroupName(node.group);
    if (node.group != 0 && (node.mode & 060) == 060 && node_group != group && getgrgid(node.group) != nullptr)
      ways.push_back("join the node's group: sudo usermod -aG " + node_group + " " + user_ +
                     ", then log out and in again");
    if (effect->second.uaccess)
      ways.push_back("log in at the machine's own desktop, where uaccess gives the seat's user access");
    if (ways.empty()) ways.push_back("add a rule of your own that grants you access (MODE=\"0666\", say)");
    std::string fix;
    for (const std::string& way : ways) fix += (fix.empty() ? "" : "; or ") + way;
    return fix;
  }

  // Whether the node is as the matching rules make it: mode, owner and group (a rule's group or owner that
  // does not exist here is one udev could not apply either). uaccess cannot be told from the node alone.
  bool Applied(const std::string& id, const Node& node, std::string& expected) const {
    const auto effect = effects_.find(id);
    if (effect == effects_.end() || !granted_.at(id)) return true;
    bool applied = true;
    if (effect->second.mode) {
      expected += "mode " + Octal(*effect->second.mode);
      applied = applied && node.mode == *effect->second.mode;
    }
    if (!effect->second.group.empty())
      if (const group* entry = getgrnam(effect->second.group.c_str())) {
        expected += (expected.empty() ? "" : ", ") + std::string("group ") + entry->gr_name;
        applied = applied && node.group == entry->gr_gid;
      }
    if (!effect->second.owner.empty())
      if (const passwd* entry = getpwnam(effect->second.owner.c_str())) {
        expected += (expected.empty() ? "" : ", ") + std::string("owner ") + entry->pw_name;
        applied = applied && node.owner == entry->pw_uid;
      }
    return applied;
  }

  void CheckInstruments() {
    if (!survey_.is_object() || !survey_.contains("instruments")) return;
    std::string ids;
    for (const auto& id : survey_["settings"]["ids"])
      ids += (ids.empty() ? "" : ", ") + id.get<std::string>();
    const Json& instruments = survey_["instruments"];
    if (instruments.empty()) {
      Add(false,
          "instrument: none is plugged in (no USB device with id " + ids + "); there is nothing to ask",
          "plug the instrument in and switch it on; lsusb lists the USB devices there are "
          "(QUORVIN_USB_IDS=vvvv:pppp searches another id)");
      return;
    }
    std::vector<uint32_t> ready;
    for (const auto& entry : instruments) {
      const unsigned slot = entry["slot"].get<unsigned>();
      const std::string path = entry["node"].get<std::string>();
      const std::string where = "instrument at slot " + std::to_string(slot) + " (bus " +
                                std::to_string(entry["bus"].get<unsigned>()) + " port " +
                                entry["port_path"].get<std::string>() + ", " + path + ")";
      const std::string id = entry["vendor"].get<std::string>() + ":" + entry["product"].get<std::string>();
      const std::string state = entry["state"].get<std::string>();
      const Node node = NodeNow(path);
      std::string expected;
      const bool applied = !node.exists || Applied(id, node, expected);
      if (state == "ready" || state == "in_use") {
        // What the device library's first open found (a halt, bytes an earlier program left) and did.
        std::string found;
        for (const auto& note : entry.value("first_open", Json::array()))
          found += "; " + note.get<std::string>();
        Add(true, where + ": plugged in and opens for you (the node is " +
                      (node.exists ? node.Text() : std::string("not to be seen")) + ")" + found);
        if (slot < QUORVIN_DEVICE_LIST_SIZE) ready.push_back(slot);
      } else if (state == "permission_denied") {
        std::string groups;
        for (const std::string& name : groups_) groups += (groups.empty() ? "" : ", ") + name;
        Add(false,
            where + ": permission denied: you (" + user_ + ", groups " + groups +
                ") may not open it: the node is " +
                (node.exists ? node.Text() : std::string("not to be seen")),
            AccessFix(entry, node, applied));
      } else if (state == "busy") {
        std::string holders;
        for (const auto& holder : entry.value("holders", Json::array()))
          holders += (holders.empty() ? "" : ", ") + std::to_string(holder["pid"].get<long>()) + " (" +
                     holder["name"].get<std::string>() + ")";
        Add(false,
            where + ": busy, another program has claimed it" +
                (holders.empty() ? ", one that you may not see (another account's)" : ": process " + holders),
            holders.empty()
                ? "find it with sudo fuser -v " + path + " (or sudo lsof " + path +
                      "), then close that program"
                : "close that program (kill " + std::to_string(entry["holders"][0]["pid"].get<long>()) + ")");
      } else if (state == "kernel_driver") {
        const std::string driver = entry.value("kernel_driver", std::string("a kernel driver"));
        const std::string interface = entry.value("interface_name", std::string());
        Add(false,
            where + ": the kernel driver " + driver + " holds " +
                (interface.empty() ? std::string("its interface") : "interface " + interface) +
                ", so no program may claim it",
            "let the device library detach it while it runs: QUORVIN_USB_DETACH=1 (quorvin --usb-detach "
            "...)" +
                (interface.empty() ? std::string()
                                   : "; or unbind it until the next plug: echo " + interface +
                                         " | sudo tee /sys/bus/usb/drivers/" + driver + "/unbind"));
      } else {
        Add(false, where + ": " + entry["detail"].get<std::string>(),
            "unplug and plug the instrument in again; if it stays, report it (see quorvin --help: "
            "--usb-trace)");
      }
      if (!applied)
        Add(false,
            "udev rule: it has not been applied to " + path + " as it is now: the node is " + node.Text() +
                ", the rule makes it " + expected,
            TriggerCommand(id));
    }
    AskForInformation(ready);
  }

  // The device-information request, through the library as every program makes it.
  void AskForInformation(const std::vector<uint32_t>& slots) {
    if (slots.empty()) return;
    std::unique_ptr<Session> session;
    try {
      session = std::make_unique<Session>(SessionOptions());
    } catch (const Failure& failure) {
      Add(false, std::string("library: ") + failure.what(),
          "install the library: sudo apt install ./libquorvin1_*.deb");
      return;
    }
    const auto last =
        reinterpret_cast<int32_t (*)(uint32_t, char*, uint32_t)>(dlsym(device_, "QuorvinUsbLastFailure"));
    for (uint32_t slot : slots) {
      DeviceInfo info{};
      if (QUORVIN_EXPORT(*session, ZRGetDeviceInfo)(slot, &info) == 0) {
        Add(true, "slot " + std::to_string(slot) + " answers a device-information request: " +
                      FieldText(info.textW3) + ", serial " + FieldText(info.textW23));
        continue;
      }
      char why[1024] = {};
      if (last != nullptr) last(slot, why, sizeof why);
      Add(false,
          "slot " + std::to_string(slot) + " does not answer a device-information request" +
              (why[0] != '\0' ? std::string(": ") + why
                              : std::string(" (the transfers went, the answer was wrong)")),
          "switch the instrument off and on, unplug and plug it in again; if it stays, record what happens "
          "as docs/usb.md says (Reporting a problem)");
    }
  }

  std::vector<std::string> rule_folders_;
  std::string device_library_;
  void* device_ = nullptr;
  Json survey_;
  std::map<std::string, udev::Effect> effects_;  // by id, "4348:5537"
  std::map<std::string, bool> granted_;
  std::string user_;
  std::vector<std::string> groups_;
  std::vector<gid_t> my_groups_;
  std::vector<Finding> findings_;
};

#endif

}  // namespace

void ReportFindings(const std::vector<Finding>& findings) {
  int problems = 0;
  for (const Finding& finding : findings) {
    Out(std::string(finding.ok ? "ok       " : "PROBLEM  ") + finding.what);
    if (!finding.ok) {
      Out("         fix: " + finding.fix);
      ++problems;
    }
  }
  if (problems > 0)
    throw Failure(std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                  " between you and a working instrument (see above)");
  Out("nothing stands between you and the instrument");
}

void AddDoctor(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand(
      "doctor",
#if defined(_WIN32)
      "Say what stands between you and a working instrument (the QuorvinDev.DLL Windows finds, the library, "
      "each instrument), each with what fixes it; runs without an instrument");
#else
      "Say what stands between you and a working instrument (device library, udev rule, access, instrument, "
      "kernel driver), each with the command that fixes it; runs without an instrument");
#endif
  auto folders = std::make_shared<std::vector<std::string>>();
  auto library = std::make_shared<std::string>(DeviceLibraryName());
#if !defined(_WIN32)
  command
      ->add_option("--rules-dir", *folders,
                   "A folder of udev rules to look in, instead of those udev reads (may be repeated)")
      ->type_name("DIR");
  command
      ->add_option("--device-library", *library,
                   "The device library to check, instead of the one the system's loader finds")
      ->type_name("FILE");
#endif
  command->callback([&program, folders, library] {
    program.needs_session = false;
    program.action = [](const Session&) {};
    if (program.options.sim) throw Failure("doctor looks at the real instrument: --sim does not apply", 2);
#if defined(_WIN32)
    (void)folders;
    (void)library;
    ReportFindings(WindowsFindings());
#else
    Doctor doctor(folders->empty() ? kUdevRuleFolders : *folders, *library);
    ReportFindings(doctor.Run());
#endif
  });
}

}  // namespace tool
