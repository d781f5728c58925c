// The diagnostics text: what is plugged in, at which slot, and why an instrument cannot be opened.
#include "devices/usb/usb_report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "devices/usb/usb_config.h"
#include "devices/usb/usb_registry.h"

namespace usbdev {
namespace {

std::string IdsText(const std::vector<UsbId>& ids) {
  std::string text;
  for (const UsbId& id : ids) text += (text.empty() ? "" : ", ") + FormatId(id);
  return text;
}

std::string NodeOf(const Found& found) {
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", found.bus, found.address);
  return node;
}

// The other processes that hold `device_node` open: "1234 (name)", comma separated; empty when none is seen.
std::string Holders(const std::string& device_node) {
  std::string holders;
  // Compared by device and inode: a link in /proc/<pid>/fd names the file another way than the node does.
  struct stat node {};
  if (stat(device_node.c_str(), &node) != 0) return holders;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return holders;
  const std::string self = std::to_string(getpid());
  while (const dirent* process = readdir(processes)) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* folder = opendir(fds.c_str());
    if (folder == nullptr) continue;
    bool holds = false;
    while (const dirent* fd = readdir(folder)) {
      struct stat file {};
      if (fd->d_name[0] == '.' || stat((fds + "/" + fd->d_name).c_str(), &file) != 0) continue;
      holds = holds || (file.st_dev == node.st_dev && file.st_ino == node.st_ino);
    }
    closedir(folder);
    if (!holds) continue;
    std::string name;
    std::ifstream(fds.substr(0, fds.size() - 3) + "/comm") >> name;
    holders += (holders.empty() ? "" : ", ") + pid + " (" + name + ")";
  }
  closedir(processes);
  return holders;
}

std::string Explain(int error, const Found& found) {
  const std::string node = NodeOf(found);
  switch (error) {
    case LIBUSB_ERROR_ACCESS:
      return "cannot be opened: permission denied on " + node +
             ": install the udev rule 60-quorvin.rules (lib/udev/rules.d), then unplug and plug the "
             "instrument "
             "in again; without a desktop session, be a member of the group plugdev";
    case LIBUSB_ERROR_BUSY: {
      const std::string holders = Holders(node);
      return "cannot be opened: busy: its interface is claimed by another program" +
             (holders.empty() ? std::string() : " (" + node + " is open in process " + holders + ")");
    }
    case LIBUSB_ERROR_NOT_FOUND:
      return "cannot be used: it has no interface with a bulk OUT and a bulk IN endpoint";
    case LIBUSB_ERROR_NO_DEVICE:
      return "cannot be opened: it was unplugged";
    default:
      return std::string("cannot be opened: ") + libusb_strerror(static_cast<libusb_error>(error));
  }
}

}  // namespace

std::string Registry::Report() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!EnsureContext())
    return std::string("libusb cannot start: ") + libusb_strerror(static_cast<libusb_error>(context_error_)) +
           "\n";
  Refresh();
  const IdChoice ids = ConfiguredIds();
  const libusb_version* version = libusb_get_version();
  std::string text = "USB device library over libusb " + std::to_string(version->major) + "." +
                     std::to_string(version->minor) + "." + std::to_string(version->micro) +
                     "; instruments: id " + IdsText(ids.ids) +
                     (ids.malformed || ids.given.empty() ? " (the default)" : " (from QUORVIN_USB_IDS)") +
                     "; timeout " + std::to_string(ConfiguredTimeoutMs()) + " ms\n";
  if (ids.malformed)
    text += "QUORVIN_USB_IDS=\"" + ids.given +
            "\" is malformed (expected vvvv:pppp[,vvvv:pppp...] in hexadecimal) and is ignored\n";
  if (found_.empty())
    text +=
        "no instrument found: no USB device with id " + IdsText(ids.ids) +
        " is connected (is it plugged in and switched on? QUORVIN_USB_IDS=vvvv:pppp searches other ids)\n";
  for (std::size_t slot = 0; slot < found_.size(); ++slot) {
    const Found& found = found_[slot];
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(found.device, &descriptor);
    std::string state;
    std::string serial = "none";
    int error = 0;
    const auto open = links_.find(found.device);
    if (open != links_.end() && Held(open->second.get())) {
      state = "open, in use by this program";
    } else if (Link* link = LinkFor(found.device, error)) {
      char detail[96];
      std::snprintf(detail, sizeof detail, "ready (interface %d, bulk OUT 0x%02x, bulk IN 0x%02x)",
                    link->endpoints().interface, link->endpoints().out, link->endpoints().in);
      state = detail;
      if (descriptor.iSerialNumber != 0)
        serial = "\"" + link->StringDescriptor(descriptor.iSerialNumber) + "\"";
    } else {
      state = Explain(error, found);
    }
    if (descriptor.iSerialNumber != 0 && serial == "none") serial = "not readable now";
    text += "slot " + std::to_string(slot) + (slot >= 16 ? " (beyond the 16 listed slots)" : "") + ": bus " +
            std::to_string(found.bus) + " port " + PortPath(found) + ", id " + FormatId(found.id) +
            ", serial " + serial + ": " + state + "\n";
  }
  return text;
}

}  // namespace usbdev

extern "C" uint32_t QuorvinUsbReport(char* buffer, uint32_t capacity) {
  const std::string text = usbdev::Registry::The().Report();
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<uint32_t>(text.size());
}
