// The diagnostics: what is plugged in, at which slot, why an instrument cannot be opened, the settings in
// force, and why the last call on an index failed. One survey of the devices, given as text for a person
// and as JSON for a program.
#include "devices/usb/usb_report.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "devices/usb/usb_config.h"
#include "devices/usb/usb_registry.h"

namespace usbdev {
namespace {

using Json = nlohmann::ordered_json;

std::string Hex8(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

struct Holder {
  long pid;
  std::string name;
};

// The other processes that hold `device_node` open.
std::vector<Holder> Holders(const std::string& device_node) {
  // An empty result means that no holder was seen, not that there is none: it also comes back when
  // the node or /proc cannot be read. HoldersText then gives "", and ExplainOpenError leaves out
  // its process clause.
  std::vector<Holder> holders;
  // Compared by device and inode: a link in /proc/<pid>/fd names the file another way than the node does.
  struct stat node {};
  if (stat(device_node.c_str(), &node) != 0) return holders;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return holders;
  const std::string self = std::to_string(getpid());
  while (const dirent* process = readdir(processes)) {
    const std::string pid = process->d_name;
    // The digit test drops ".", ".." and entries such as "meminfo". This process is skipped
    // because it may have the node open itself.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* folder = opendir(fds.c_str());
    // The fd folder of another user's process is normally unreadable without privileges, and a
    // process may end during the scan; both are passed over.
    if (folder == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(folder)) {
      struct stat file {};
      // stat follows the fd link to the opened file. lstat would give the link's own inode, which
      // could not match the node's.
      if (fd->d_name[0] == '.' || stat((fds + "/" + fd->d_name).c_str(), &file) != 0) continue;
      holds = holds || (file.st_dev == node.st_dev && file.st_ino == node.st_ino);
    }
    closedir(folder);
    if (!holds) continue;
    std::string name;
    // Dropping the three characters of "/fd" turns "/proc/812/fd" into "/proc/812", whose comm
    // file holds the process name. The name stays empty when the process has gone by now.
    std::ifstream(fds.substr(0, fds.size() - 3) + "/comm") >> name;
    holders.push_back({std::stol(pid), name});
  }
  closedir(processes);
  return holders;
}

std::string HoldersText(const std::vector<Holder>& holders) {
  std::string text;
  for (const Holder& holder : holders)
    text += (text.empty() ? "" : ", ") + std::to_string(holder.pid) + " (" + holder.name + ")";
  return text;
}

std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  // An id without an entry in the user database is shown as its number. The name is copied into a
  // string at once, since getpwuid may reuse its storage on the next call.
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::vector<std::string> MyGroups() {
  // The first getgroups call, with size 0, just counts. The extra element keeps the size above 0,
  // so that the second call fills the array instead of counting again.
  std::vector<gid_t> ids(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
  const int count = getgroups(static_cast<int>(ids.size()), ids.data());
  ids.resize(static_cast<std::size_t>(std::max(count, 0)));
  const gid_t primary = getegid();
  // getgroups need not include the effective group, yet that group counts for file access too, so
  // it goes in front when it is absent.
  if (std::find(ids.begin(), ids.end(), primary) == ids.end()) ids.insert(ids.begin(), primary);
  std::vector<std::string> names;
  for (gid_t id : ids) names.push_back(GroupName(id));
  return names;
}

// The node's owner, group and mode, and who is asking: what decides a permission.
Json Permissions(const std::string& node) {
  Json out;
  struct stat file {};
  // When the node cannot be examined, the three node_ fields are left out, while the user and the
  // groups are still given.
  if (stat(node.c_str(), &file) == 0) {
    char mode[8];
    // The mask removes the file type and keeps the permission and set-id bits: a character device
    // with st_mode 020664 gives "0664".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    out["node_owner"] = UserName(file.st_uid);
    out["node_group"] = GroupName(file.st_gid);
    out["node_mode"] = mode;
  }
  // The effective user is reported, because file access is decided by it and not by the real user.
  out["user"] = UserName(geteuid());
  out["user_groups"] = MyGroups();
  return out;
}

std::string StateOfError(const OpenError& open) {
  if (!open.kernel_driver.empty()) return "kernel_driver";
  switch (open.error) {
    case LIBUSB_ERROR_ACCESS:
      return "permission_denied";
    case LIBUSB_ERROR_BUSY:
      return "busy";
    case LIBUSB_ERROR_NOT_FOUND:
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "no_driver";
    case LIBUSB_ERROR_NO_DEVICE:
      return "unplugged";
    default:
      return "error";
  }
}

}  // namespace

std::string NodeOf(const Found& found) {
  char node[32];
  // The kernel names these nodes with three-digit, zero-padded numbers, so bus 1, address 2 gives
  // /dev/bus/usb/001/002.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", found.bus, found.address);
  return node;
}

FailureKind KindOfError(const OpenError& open) {
  if (!open.kernel_driver.empty()) return FailureKind::kKernelDriver;
  switch (open.error) {
    case LIBUSB_ERROR_ACCESS:
      return FailureKind::kPermission;
    case LIBUSB_ERROR_BUSY:
      return FailureKind::kBusy;
    case LIBUSB_ERROR_NO_DEVICE:
      return FailureKind::kNoDevice;
    case LIBUSB_ERROR_TIMEOUT:
      return FailureKind::kTimeout;
    case LIBUSB_ERROR_PIPE:
      return FailureKind::kStall;
    default:
      return FailureKind::kOther;
  }
}

std::string ExplainOpenError(const OpenError& open, const Found& found) {
  const std::string node = NodeOf(found);
  if (!open.kernel_driver.empty()) {
    const std::string interface = open.interface.empty() ? "its interface" : "interface " + open.interface;
    return "cannot be opened: the kernel driver " + open.kernel_driver + " holds " + interface +
           " (no program: the kernel gave the instrument to that driver): QUORVIN_USB_DETACH=1 (quorvin "
           "--usb-detach) lets the device library detach it while it uses the instrument" +
           (open.interface.empty()
                ? std::string()
                : ", or unbind it: echo " + open.interface + " | sudo tee /sys/bus/usb/drivers/" +
                      open.kernel_driver + "/unbind");
  }
  const int error = open.error;
  switch (error) {
    case LIBUSB_ERROR_ACCESS:
      return "cannot be opened: permission denied on " + node +
             ": install the udev rule 60-quorvin.rules (lib/udev/rules.d), then unplug and plug the "
             "instrument in again; without a desktop session, be a member of the group plugdev";
    case LIBUSB_ERROR_BUSY: {
      const std::string holders = HoldersText(Holders(node));
      return "cannot be opened: busy: its interface is claimed by another program" +
             (holders.empty() ? " (none that this user may see: sudo fuser -v " + node + " names it)"
                              : " (" + node + " is open in process " + holders + ")");
    }
    case LIBUSB_ERROR_NOT_FOUND:
      return "cannot be used: it has no interface with a bulk OUT and a bulk IN endpoint";
    case LIBUSB_ERROR_NO_DEVICE:
      return "cannot be opened: it was unplugged";
    default:
      return std::string("cannot be opened: ") + libusb_strerror(static_cast<libusb_error>(error));
  }
}

// One survey, as JSON; the text is made from it, so that both always say the same.
std::string Registry::ReportJson() {
  std::lock_guard<std::mutex> lock(lock_);
  Json out;
  const libusb_version* version = libusb_get_version();
  out["device_library"] = "USB device library (libusb)";
  out["libusb"] = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                  std::to_string(version->micro);
  if (!EnsureContext()) {
    out["error"] =
        std::string("libusb cannot start: ") + libusb_strerror(static_cast<libusb_error>(context_error_));
    return out.dump();
  }
  Refresh();
  const Settings now = ReadSettings();
  Json settings;
  settings["ids"] = Json::array();
  for (const UsbId& id : now.ids.ids) settings["ids"].push_back(FormatId(id));
  settings["ids_from"] = now.ids.malformed || now.ids.given.empty() ? "default" : "QUORVIN_USB_IDS";
  settings["timeout_ms"] = now.timeout_ms.value;
  settings["recover_ms"] = now.recover_ms.value;
  settings["read_ahead"] = now.read_ahead.value;
  settings["detach"] = now.detach.value == 1;
  Json trace;
  trace["file"] = settings_.trace.empty() ? Json() : Json(settings_.trace);
  trace["recording"] = trace_ != nullptr;
  if (!trace_error_.empty()) trace["error"] = trace_error_;
  trace["snaplen"] = settings_.snaplen.value;
  trace["max_mb"] = settings_.trace_max_mb.value;
  trace["files"] = settings_.trace_files.value;
  settings["trace"] = trace;
  settings["log"] = LevelName(settings_.log.level);
  settings["malformed"] = Json::array();
  for (const Malformed& malformed : now.malformed)
    settings["malformed"].push_back(
        {{"variable", malformed.variable}, {"given", malformed.given}, {"text", malformed.Text()}});
  out["settings"] = settings;
  out["instruments"] = Json::array();
  for (std::size_t slot = 0; slot < found_.size(); ++slot) {
    const Found& found = found_[slot];
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(found.device, &descriptor);
    Json entry;
    entry["slot"] = slot;
    entry["listed"] = slot < 16;
    entry["bus"] = found.bus;
    entry["port_path"] = PortPath(found);
    entry["address"] = found.address;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", found.id.vendor);
    entry["vendor"] = hex;
    std::snprintf(hex, sizeof hex, "%04x", found.id.product);
    entry["product"] = hex;
    entry["node"] = NodeOf(found);
    entry["has_serial"] = descriptor.iSerialNumber != 0;
    entry["serial"] = Json();  // its text, when it could be read
    OpenError error;
    const auto open = links_.find(found.device);
    const Link* link = nullptr;
    if (open != links_.end() && Held(open->second.get())) {
      entry["state"] = "in_use";
      entry["detail"] = "open, in use by this program";
      link = open->second.get();
    } else if (Link* ready = LinkFor(found.device, static_cast<uint32_t>(slot), error)) {
      link = ready;
      entry["state"] = "ready";
      if (descriptor.iSerialNumber != 0) {
        const std::string serial = ready->StringDescriptor(descriptor.iSerialNumber);
        if (!serial.empty()) entry["serial"] = serial;
      }
      char detail[96];
      std::snprintf(detail, sizeof detail, "ready (interface %d, bulk OUT 0x%02x, bulk IN 0x%02x)",
                    ready->endpoints().interface, ready->endpoints().out, ready->endpoints().in);
      std::string text = detail;
      // What its first open in this process found and did: a halt cleared, bytes an earlier program left.
      for (const std::string& note : ready->opened_notes()) text += "; " + note;
      entry["detail"] = text;
      entry["first_open"] = ready->opened_notes();
    } else {
      entry["state"] = StateOfError(error);
      entry["detail"] = ExplainOpenError(error, found);
      if (!error.kernel_driver.empty()) {
        entry["kernel_driver"] = error.kernel_driver;
        if (!error.interface.empty()) entry["interface_name"] = error.interface;
      } else if (error.error == LIBUSB_ERROR_BUSY) {
        Json holders = Json::array();
        for (const Holder& holder : Holders(NodeOf(found)))
          holders.push_back({{"pid", holder.pid}, {"name", holder.name}});
        entry["holders"] = holders;
      }
      if (error.error == LIBUSB_ERROR_ACCESS) entry["permissions"] = Permissions(NodeOf(found));
    }
    if (link != nullptr) {
      const Endpoints& endpoints = link->endpoints();
      entry["interface"] = endpoints.interface;
      entry["endpoints"] = {{"out", Hex8(endpoints.out)},
                            {"in", Hex8(endpoints.in)},
                            {"out_packet", endpoints.out_packet},
                            {"in_packet", endpoints.in_packet}};
    }
    const auto failure = failures_.find(static_cast<uint32_t>(slot));
    if (failure != failures_.end()) entry["last_failure"] = failure->second.text;
    out["instruments"].push_back(entry);
  }
  return out.dump();
}

std::string Registry::Report() {
  const Json survey = Json::parse(ReportJson());
  if (survey.contains("error")) return survey["error"].get<std::string>() + "\n";
  const Json& settings = survey["settings"];
  std::string ids;
  for (const auto& id : settings["ids"]) ids += (ids.empty() ? "" : ", ") + id.get<std::string>();
  const Json& trace = settings["trace"];
  std::string text =
      "USB device library over libusb " + survey["libusb"].get<std::string>() + "; instruments: id " + ids +
      (settings["ids_from"] == "default" ? " (the default)" : " (from QUORVIN_USB_IDS)") + "; timeout " +
      std::to_string(settings["timeout_ms"].get<unsigned>()) + " ms; recovery wait " +
      std::to_string(settings["recover_ms"].get<unsigned>()) + " ms; read-ahead " +
      (settings["read_ahead"] == 0 ? std::string("off")
                                   : std::to_string(settings["read_ahead"].get<unsigned>()) + " transfers") +
      "; trace " +
      (trace["recording"].get<bool>() ? "to " + trace["file"].get<std::string>() : std::string("off")) +
      (settings["detach"].get<bool>() ? "; kernel drivers detached (QUORVIN_USB_DETACH=1)" : "") + "\n";
  for (const auto& malformed : settings["malformed"]) text += malformed["text"].get<std::string>() + "\n";
  if (trace.contains("error")) text += trace["error"].get<std::string>() + "\n";
  if (survey["instruments"].empty())
    text +=
        "no instrument found: no USB device with id " + ids +
        " is connected (is it plugged in and switched on? QUORVIN_USB_IDS=vvvv:pppp searches other ids)\n";
  for (const auto& entry : survey["instruments"]) {
    const unsigned slot = entry["slot"].get<unsigned>();
    std::string serial = "none";
    if (entry["serial"].is_string()) {
      serial = "\"" + entry["serial"].get<std::string>() + "\"";
    } else if (entry["has_serial"].get<bool>()) {
      serial = "not readable now";
    }
    text += "slot " + std::to_string(slot) + (slot >= 16 ? " (beyond the 16 listed slots)" : "") + ": bus " +
            std::to_string(entry["bus"].get<unsigned>()) + " port " + entry["port_path"].get<std::string>() +
            ", id " + entry["vendor"].get<std::string>() + ":" + entry["product"].get<std::string>() +
            ", serial " + serial + ": " + entry["detail"].get<std::string>() + "\n";
    if (entry.contains("last_failure"))
      text += "slot " + std::to_string(slot) +
              ": its last call failed: " + entry["last_failure"].get<std::string>() + "\n";
  }
  return text;
}

}  // namespace usbdev

namespace {

uint32_t CopyOut(const std::string& text, char* buffer, uint32_t capacity) {
  // Testing the capacity first keeps capacity - 1 from wrapping round at 0. Ten bytes of text with
  // capacity 4 copy three bytes and the zero, and 10 is returned; the text was cut when the result
  // is not below the capacity.
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<uint32_t>(text.size());
}

}  // namespace

extern "C" uint32_t QuorvinUsbReport(char* buffer, uint32_t capacity) {
  // Each call makes a new survey, so the length learned from a first call with a null buffer may
  // no longer fit the text of the second.
  return CopyOut(usbdev::Registry::The().Report(), buffer, capacity);
}

extern "C" uint32_t QuorvinUsbReportJson(char* buffer, uint32_t capacity) {
  return CopyOut(usbdev::Registry::The().ReportJson(), buffer, capacity);
}

extern "C" int32_t QuorvinUsbLastFailure(uint32_t index, char* buffer, uint32_t capacity) {
  const usbdev::LastFailure failure = usbdev::Registry::The().Failure(index);
  // The return value carries the kind, so the text's full length is dropped here and the caller
  // cannot learn from it whether the text was cut.
  CopyOut(failure.text, buffer, capacity);
  return static_cast<int32_t>(failure.kind);
}
