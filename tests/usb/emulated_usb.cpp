#include "tests/usb/emulated_usb.h"

#include <umockdev.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "devices/virtual/virtual_instrument.h"
#include "quorvindev.h"
#include "tests/usb/emulated_instrument.h"

namespace emulated {
namespace {

// Bytes as the hexadecimal text of umockdev's records.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// A root hub's descriptors: it has to be there for libusb to know the instruments' port numbers.
std::vector<uint8_t> HubDescriptors() {
  return {// device: hub class, Linux Foundation root hub id
          18, 1, 0x10, 0x01, 9, 0, 0, 64, 0x6b, 0x1d, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1,
          // configuration 1: 25 bytes in all, one interface, self powered
          9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
          // interface 0: the hub's status change endpoint
          9, 4, 0, 0, 1, 9, 0, 0, 0,
          // interrupt IN 0x81
          7, 5, 0x81, 3, 2, 0, 0xFF};
}

}  // namespace

struct Bus::Testbed {
  UMockdevTestbed* testbed = nullptr;
};

// Address 001 on each bus is its hub, which is why next_address_ hands out numbers from 2. The
// doubled backslashes leave a backslash and an n in the record, umockdev's escape for the newline
// that ends a sysfs attribute.
Bus::Bus() : testbed_(std::make_unique<Testbed>()) {
  testbed_->testbed = umockdev_testbed_new();
  for (int bus = 1; bus <= 2; ++bus) {
    const std::string number = std::to_string(bus);
    char busnum[8];
    std::snprintf(busnum, sizeof busnum, "%03d", bus);
    const std::string record =
        "P: /devices/usb" + number + "\nN: bus/usb/" + busnum +
        "/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + busnum +
        "\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/" + busnum + "/001\nA: busnum=" + number +
        "\\n\nA: devnum=1\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
        Hex(HubDescriptors()) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_->testbed, record.c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "?";
      g_clear_error(&error);
      throw std::runtime_error("cannot add the hub: " + message);
    }
  }
}

// Setting removed makes requests that still arrive answer ENODEV. The lock is let go before the
// test bed ends, as a handler may be waiting for it, and the instruments go last because the
// handlers hold raw pointers to them.
Bus::~Bus() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& device : devices_) {
      if (!device->removed) VirtualDeviceClose(device->slot);
      device->removed = true;
    }
  }
  g_object_unref(testbed_->testbed);  // ends the handlers' service first
  devices_.clear();
}

int Bus::Plug(const std::string& port, uint32_t slot, const Identity& identity) {
  const int bus_number = port[0] - '0';
  if (bus_number < 1 || bus_number > 2) throw std::invalid_argument("bus 1 or 2");
  auto device = std::make_unique<Instrument>();
  device->bus = this;
  device->lock = &lock_;
  device->clock = &clock_;
  device->slot = slot;
  device->out_endpoint = identity.out;
  device->in_endpoint = identity.in;
  device->serial = identity.serial;
  device->descriptors = InstrumentDescriptors(identity);
  device->kernel_driver = identity.kernel_driver;
  device->driver_bound = !identity.kernel_driver.empty();
  const int address = next_address_[bus_number]++;
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus_number, address);
  device->node = node;
  device->syspath = "/sys/devices/usb" + std::to_string(bus_number) + "/" + port;
  if (VirtualDeviceOpen(slot) == QUORVINDEV_OPEN_FAILED)
    throw std::runtime_error("the virtual slot cannot be opened");

  // The handler first: libusb may open the node as soon as it hears of it.
  device->handler = umockdev_ioctl_base_new();
  g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(&Instrument::OnIoctl), device.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_->testbed, node, device->handler, &error)) {
    const std::string message = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot attach the handler: " + message);
  }
  char busnum[8], devnum[8];
  std::snprintf(busnum, sizeof busnum, "%03d", bus_number);
  std::snprintf(devnum, sizeof devnum, "%03d", address);
  const std::string record =
      "P: /devices/usb" + std::to_string(bus_number) + "/" + port + "\nN: " + std::string(node + 5) +
      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + busnum +
      "\nE: DEVNUM=" + devnum + "\nE: DEVNAME=" + node + "\nA: busnum=" + std::to_string(bus_number) +
      "\\n\nA: devnum=" + std::to_string(address) +
      "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
      Hex(InstrumentDescriptors(identity)) + "\n";
  if (!umockdev_testbed_add_from_string(testbed_->testbed, record.c_str(), &error)) {
    const std::string message = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot add the device: " + message);
  }
  if (!identity.kernel_driver.empty()) {
    // Its interface, with the driver's link as sysfs has it (/sys/bus/usb/devices/1-1:1.0/driver).
    const std::string interface = device->syspath + "/" + port + ":1.0";
    const std::string interface_record =
        "P: " + interface.substr(4) +
        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=" + identity.kernel_driver +
        "\nA: bInterfaceNumber=00\\n\n";
    if (!umockdev_testbed_add_from_string(testbed_->testbed, interface_record.c_str(), &error)) {
      const std::string message = error != nullptr ? error->message : "?";
      g_clear_error(&error);
      throw std::runtime_error("cannot add the interface: " + message);
    }
    umockdev_testbed_set_attribute_link(testbed_->testbed, interface.c_str(), "driver",
                                        ("../../../../bus/usb/drivers/" + identity.kernel_driver).c_str());
  }
  std::lock_guard<std::mutex> guard(lock_);
  devices_.push_back(std::move(device));
  return static_cast<int>(devices_.size()) - 1;
}

// The state changes first, so that whoever reacts to the event finds ENODEV. The event comes
// before the removal because its syspath must still exist. The entry stays in devices_, keeping
// the other numbers valid.
void Bus::Unplug(int device) {
  Instrument& instrument = *devices_.at(static_cast<std::size_t>(device));
  {
    std::lock_guard<std::mutex> guard(lock_);
    instrument.Disconnect();
  }
  // umockdev's removal sends no uevent of its own; libusb learns of the unplug from this one.
  umockdev_testbed_uevent(testbed_->testbed, instrument.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_->testbed, instrument.syspath.c_str());
  VirtualDeviceClose(instrument.slot);
}

void Bus::SetFaults(int device, const Faults& faults) {
  std::lock_guard<std::mutex> guard(lock_);
  Instrument& instrument = *devices_.at(static_cast<std::size_t>(device));
  instrument.faults = faults;
  instrument.halted_out = instrument.halted_out || faults.halted_out;
  instrument.halted_in = instrument.halted_in || faults.halted_in;
  instrument.Serve();  // what a lifted hold lets go
}

int Bus::ClearHalts(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->clear_halts;
}

int Bus::Resets(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->resets;
}

int Bus::Delivered(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->in_delivered;
}

int Bus::Queued(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(devices_.at(static_cast<std::size_t>(device))->owed.size());
}

void Bus::Killed(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  devices_.at(static_cast<std::size_t>(device))->ClientsGone();
}

bool Bus::DriverBound(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->driver_bound;
}

int Bus::InterfaceClaims(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->claims;
}

bool Bus::InterfaceHeld(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  const Instrument& instrument = *devices_.at(static_cast<std::size_t>(device));
  return instrument.claimer != nullptr && !instrument.Gone(instrument.claimer);
}

// Takes no lock: node is set before Plug adds the device and stays the same.
std::string Bus::Node(int device) const {
  return devices_.at(static_cast<std::size_t>(device))->node;
}

bool Bus::Removed(int device) {
  std::lock_guard<std::mutex> guard(lock_);
  return devices_.at(static_cast<std::size_t>(device))->removed;
}

std::string Bus::RootDirectory() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_->testbed);
  const std::string text = root;
  g_free(root);
  return text;
}

void Bus::WithoutUdevRule() {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(RootDirectory())) {
    // permissions() follows links and would throw on a dangling one.
    if (entry.is_symlink()) continue;
    const auto mode = entry.is_directory() ? std::filesystem::perms(0777)
                      : entry.is_socket()
                          ? std::filesystem::perms(0666)  // umockdev's event and ioctl sockets
                          : std::filesystem::perms(0644);
    std::filesystem::permissions(entry.path(), mode);
  }
  // The iterator yields what is inside the root but not the root itself.
  std::filesystem::permissions(RootDirectory(), std::filesystem::perms(0777));
}

void Bus::EnableTiming(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_.Enable(on);
}

// Advances only when a client reaps a URB, so real time spent waiting does not count.
uint64_t Bus::ModelledMicroseconds() {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_.now();
}

}  // namespace emulated
