// The checks, in the order a user meets them: is a device library installed (which file, which version, is
// it the USB one), is the udev rule where udev reads it, may this user open the device node (root, the
// group plugdev, or uaccess in a desktop session), is an instrument plugged in and can it be opened, and
// does it answer a device-information request. It needs no instrument and loads the library only for the
// last check; every finding that is a problem names the command that fixes it, and the exit status is 1
// when there is any.
#include "tools/quorvin/cli/doctor.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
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
#include <unistd.h>

#include <filesystem>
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

struct Finding {
  bool ok;
  std::string what;
  std::string fix;  // empty when ok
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
    CheckRule();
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

  // A rule that names every id searched, or the project's rule file by name.
  void CheckRule() {
    std::vector<std::string> ids;
    if (survey_.is_object())
      for (const auto& id : survey_["settings"]["ids"]) ids.push_back(id.get<std::string>());
    std::string folders;
    for (const std::string& folder : rule_folders_) {
      folders += (folders.empty() ? "" : ", ") + folder;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".rules") continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const bool names_ids =
            !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
              return text.find("\"" + id.substr(0, 4) + "\"") != std::string::npos &&
                     text.find("\"" + id.substr(5, 4) + "\"") != std::string::npos;
            });
        if (name == kRuleName || names_ids) {
          rule_grants_group_ = text.find("plugdev") != std::string::npos;
          Add(true, "udev rule: " + entry.path().string() + " (udev reads " + folder + ")");
          return;
        }
      }
    }
    Add(false,
        "udev rule: none of " + folders + " holds " + kRuleName +
            ", so only root may open the instrument's device node",
        std::string(kInstallCommand) + " (it puts " + kRuleName +
            " into lib/udev/rules.d), then: sudo udevadm control --reload-rules, and unplug and plug the "
            "instrument in again");
  }

  void CheckUser() {
    if (geteuid() == 0) {
      Add(true, "user: root, who may open every device node without a rule or a group");
      return;
    }
    std::vector<gid_t> ids(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
    ids.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(ids.size()), ids.data()), 0)));
    ids.push_back(getegid());
    std::string names;
    bool plugdev = false;
    for (gid_t id : ids) {
      const group* entry = getgrgid(id);
      const std::string name = entry != nullptr ? entry->gr_name : std::to_string(id);
      if (names.find(name) == std::string::npos) names += (names.empty() ? "" : ", ") + name;
      plugdev = plugdev || name == "plugdev";
    }
    const char* seat = std::getenv("XDG_SEAT");
    const bool uaccess = seat != nullptr && *seat != '\0';
    const char* login = std::getenv("USER");
    const std::string user = login != nullptr && *login != '\0' ? login : std::to_string(geteuid());
    if (plugdev || uaccess) {
      Add(true, "user: " + user + (plugdev ? " is in the group plugdev" : "") +
                    (plugdev && uaccess ? ", and" : "") +
                    (uaccess ? " has a desktop session on " + std::string(seat) + " (uaccess applies)" : ""));
      return;
    }
    Add(false,
        "user: " + user + " is not in the group plugdev (groups: " + names +
            ") and has no desktop session that uaccess would apply to, so the rule gives no access",
        "sudo adduser " + user + " plugdev, then log out and in again");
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
      const std::string where = "instrument at slot " + std::to_string(slot) + " (bus " +
                                std::to_string(entry["bus"].get<unsigned>()) + " port " +
                                entry["port_path"].get<std::string>() + ", " +
                                entry["node"].get<std::string>() + ")";
      const std::string state = entry["state"].get<std::string>();
      if (state == "ready" || state == "in_use") {
        Add(true, where + ": plugged in and opens");
        if (slot < 16) ready.push_back(slot);
      } else if (state == "permission_denied") {
        const Json& permissions = entry["permissions"];
        std::string groups;
        for (const auto& name : permissions["user_groups"])
          groups += (groups.empty() ? "" : ", ") + name.get<std::string>();
        Add(false,
            where + ": permission denied: the node belongs to " + permissions.value("node_owner", "?") + ":" +
                permissions.value("node_group", "?") + " with mode " + permissions.value("node_mode", "?") +
                ", and you are " + permissions["user"].get<std::string>() + " in the groups " + groups,
            "install the udev rule as above, then unplug and plug the instrument in again" +
                std::string(rule_grants_group_ ? " (and be in the group plugdev without a desktop session)"
                                               : ""));
      } else if (state == "busy") {
        std::string holders;
        for (const auto& holder : entry.value("holders", Json::array()))
          holders += (holders.empty() ? "" : ", ") + std::to_string(holder["pid"].get<long>()) + " (" +
                     holder["name"].get<std::string>() + ")";
        Add(false,
            where + ": busy, another program has claimed it" +
                (holders.empty() ? "" : ": process " + holders),
            holders.empty()
                ? "close the other program that uses the instrument"
                : "close that program (kill " + std::to_string(entry["holders"][0]["pid"].get<long>()) + ")");
      } else {
        Add(false, where + ": " + entry["detail"].get<std::string>(),
            "unplug and plug the instrument in again; if it stays, report it (see quorvin --help: "
            "--usb-trace)");
      }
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
      char why[512] = {};
      if (last != nullptr) last(slot, why, sizeof why);
      Add(false,
          "slot " + std::to_string(slot) + " does not answer a device-information request" +
              (why[0] != '\0' ? std::string(": ") + why
                              : std::string(" (the transfers went, the answer was wrong)")),
          "switch the instrument off and on, unplug and plug it in again; if it stays, record what happens: "
          "quorvin --usb-trace trace.pcap info, and QUORVIN_USB_LOG=debug quorvin info 2> log.txt");
    }
  }

  std::vector<std::string> rule_folders_;
  std::string device_library_;
  void* device_ = nullptr;
  Json survey_;
  bool rule_grants_group_ = true;
  std::vector<Finding> findings_;
};

#endif

}  // namespace

void AddDoctor(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand(
      "doctor",
#if defined(_WIN32)
      "Say what stands between you and a working instrument (the QuorvinDev.DLL Windows finds, the library, "
      "each instrument), each with what fixes it; runs without an instrument");
#else
      "Say what stands between you and a working instrument (device library, udev rule, group, instrument), "
      "each with the command that fixes it; runs without an instrument");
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
    RunWindowsDoctor();
#else
    Doctor doctor(folders->empty() ? kUdevRuleFolders : *folders, *library);
    int problems = 0;
    for (const Finding& finding : doctor.Run()) {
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
#endif
  });
}

}  // namespace tool
