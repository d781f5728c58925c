/*
 * Lists the USB devices, keeps those whose vendor and product ids match, and later picks the
 * interface and bulk endpoints of one of them. The two steps are separate: the scan reads
 * descriptors without opening a device, and the endpoint search runs when a device is about to be
 * opened. Each entry found carries a reference, so the caller has to hand the vector to
 * ReleaseFound before dropping or refilling it.
 */
#include "devices/usb/usb_enumerate.h"

#include <algorithm>
#include <tuple>

namespace usbdev {

std::vector<Found> FindInstruments(libusb_context* context, const std::vector<UsbId>& ids) {
  std::vector<Found> found;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    const UsbId id{descriptor.idVendor, descriptor.idProduct};
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    Found entry;
    entry.device = libusb_ref_device(list[i]);
    entry.bus = libusb_get_bus_number(list[i]);
    entry.address = libusb_get_device_address(list[i]);
    entry.id = id;
    uint8_t ports[8] = {};
    const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
    if (depth > 0) entry.ports.assign(ports, ports + depth);
    found.push_back(std::move(entry));
  }
  // A negative count is an error and leaves no list to free. The 1 drops the list's own
  // references; the entries survive through the one taken with libusb_ref_device.
  if (count >= 0) libusb_free_device_list(list, 1);
  // Ports compare element by element as numbers, so on one bus {2} comes before {2, 3}, and that
  // before {10}.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.bus, a.ports, a.address) < std::tie(b.bus, b.ports, b.address);
  });
  return found;
}

void ReleaseFound(std::vector<Found>& found) {
  for (Found& entry : found) libusb_unref_device(entry.device);
  found.clear();
}

std::string PortPath(const Found& found) {
  std::string path = std::to_string(found.bus);
  if (found.ports.empty()) return path + " (address " + std::to_string(found.address) + ")";
  for (std::size_t i = 0; i < found.ports.size(); ++i)
    path += (i == 0 ? "-" : ".") + std::to_string(found.ports[i]);
  return path;
}

namespace {

// Fills `endpoints` from one interface setting; true when it has a bulk endpoint each way.
bool BulkPair(const libusb_interface_descriptor& setting, Endpoints& endpoints) {
  Endpoints candidate;
  candidate.interface = setting.bInterfaceNumber;
  for (int e = 0; e < setting.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
    if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
    // The low 11 bits hold the size in bytes: 0x0200 gives 512.
    const uint16_t packet = endpoint.wMaxPacketSize & 0x7FF;
    if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
      if (candidate.in == 0) candidate.in = endpoint.bEndpointAddress, candidate.in_packet = packet;
    } else if (candidate.out == 0) {
      candidate.out = endpoint.bEndpointAddress, candidate.out_packet = packet;
    }
  }
  // Zero means not found, as endpoint 0 is the control endpoint. A zero IN packet size is refused
  // because Link divides by it.
  if (candidate.in == 0 || candidate.out == 0 || candidate.in_packet == 0) return false;
  endpoints = candidate;
  return true;
}

}  // namespace

int FindEndpoints(libusb_device* device, Endpoints& endpoints) {
  libusb_config_descriptor* config = nullptr;
  int result = libusb_get_active_config_descriptor(device, &config);
  // An unconfigured device has no active configuration, so its first one is read instead.
  if (result == LIBUSB_ERROR_NOT_FOUND) result = libusb_get_config_descriptor(device, 0, &config);
  if (result != 0) return result;
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
      if (config->interface[i].num_altsetting < 1) continue;
      const libusb_interface_descriptor& setting = config->interface[i].altsetting[0];
      // First pass: vendor-specific interfaces only; second pass: any.
      if (pass == 0 && setting.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
      found = BulkPair(setting, endpoints);
    }
  }
  libusb_free_config_descriptor(config);
  return found ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

}  // namespace usbdev
