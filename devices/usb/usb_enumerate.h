// Finding the instruments among the USB devices: which ones match the ids, in which stable order, and which
// interface and endpoints carry the instrument's traffic.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/usb/usb_config.h"

namespace usbdev {

// A matching device. `device` holds a reference of its own (libusb_ref_device); ReleaseFound drops it.
struct Found {
  libusb_device* device = nullptr;
  uint8_t bus = 0;
  std::vector<uint8_t> ports;  // from the root hub down; empty when libusb does not know them
  uint8_t address = 0;
  UsbId id;
};

// Every device of `context` whose ids are in `ids`, sorted by bus number, then port path (then address, for
// devices whose ports are unknown), so that index 0 stays the same instrument whatever order libusb lists
// them in.
std::vector<Found> FindInstruments(libusb_context* context, const std::vector<UsbId>& ids);
void ReleaseFound(std::vector<Found>& found);

// "1-2.3": bus, then the port path, as the kernel names the device in sysfs.
std::string PortPath(const Found& found);

// The interface that carries the instrument's traffic: the first one (alternate setting 0) of the active
// configuration with a bulk OUT and a bulk IN endpoint, a vendor-specific one preferred.
struct Endpoints {
  int interface = -1;
  uint8_t out = 0;
  uint8_t in = 0;
  uint16_t out_packet = 64;
  uint16_t in_packet = 64;
};
// 0 or a libusb error (LIBUSB_ERROR_NOT_FOUND when no interface fits).
int FindEndpoints(libusb_device* device, Endpoints& endpoints);

}  // namespace usbdev
