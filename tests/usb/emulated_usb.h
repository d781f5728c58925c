// A test bed of emulated USB instruments (umockdev): each one a usbfs device node whose ioctls an
// in-process handler answers, carrying the bridge's descriptors (full speed, one vendor-specific interface,
// bulk OUT 0x02 and bulk IN 0x82 of 64 bytes) and feeding the bulk OUT bytes to the virtual instrument's
// protocol engine (one virtual slot per device), its replies coming back as bulk IN packets of 64 bytes.
//
// The handler answers SUBMITURB, REAPURB, REAPURBNDELAY, DISCARDURB, CLAIMINTERFACE, RELEASEINTERFACE,
// GET_CAPABILITIES, CLEAR_HALT and SETINTERFACE. IN URBs stay pending until the instrument owes a packet,
// as a real endpoint NAKs; on the control endpoint only GET_DESCRIPTOR for strings is answered, anything
// else stalls. Faults can be injected per device: a
// stall of the next OUT or IN transfer, IN transfers that never complete, an unplug after n IN packets.
//
// Create it in the process that uses it, before anything starts libusb, and under umockdev-wrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/usb/frame_clock.h"

namespace emulated {

struct Instrument;

// What the device says about itself: by default the bridge (4348:5537, bulk OUT 0x02 and IN 0x82, no
// serial string).
struct Identity {
  uint16_t vendor = 0x4348;
  uint16_t product = 0x5537;
  uint8_t out = 0x02;
  uint8_t in = 0x82;
  std::string serial;  // empty: none (iSerialNumber 0); else string descriptor 3, in answer to GET_DESCRIPTOR
};

struct Faults {
  bool stall_next_out = false;
  bool stall_next_in = false;
  int hang_after_in = -1;    // IN transfers never complete once this many IN packets were delivered
  int unplug_after_in = -1;  // the device vanishes (ENODEV) once this many IN packets were delivered
};

class Bus {
 public:
  Bus();  // the hub of bus 1 and bus 2, no instrument yet
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Plugs an instrument into `port` ("1-2", "2-1", ...) of bus 1 or 2, speaking for the virtual
  // instrument's `slot` (which it opens); returns its number for the calls below. Every plug gets a new
  // device address.
  int Plug(const std::string& port, uint32_t slot, const Identity& identity = Identity());
  // Unplugs it: its node answers ENODEV from then on, libusb hears a remove event, the virtual slot closes.
  void Unplug(int device);

  void SetFaults(int device, const Faults& faults);
  int ClearHalts(int device);          // CLEAR_HALT requests seen
  int InterfaceClaims(int device);     // CLAIMINTERFACE requests granted
  bool InterfaceHeld(int device);      // claimed now, by a client that still has the node open
  std::string Node(int device) const;  // its /dev/bus/usb/BBB/DDD
  bool Removed(int device);            // unplugged by a fault
  std::string RootDirectory() const;   // where umockdev keeps the emulated /sys and /dev
  // Everyone may look at the emulated /sys and /dev (and bind the sockets by which umockdev emulates udev's
  // event monitor), but only root may open a node for writing, as without the udev rule.
  void WithoutUdevRule();

  // The timing model (off unless enabled), shared by all devices.
  void EnableTiming(bool on);
  uint64_t ModelledMicroseconds();

 private:
  struct Testbed;
  std::unique_ptr<Testbed> testbed_;
  std::mutex lock_;  // guards every device's state, and the clock, against the handler's thread
  FrameClock clock_;
  std::vector<std::unique_ptr<Instrument>> devices_;
  int next_address_[3] = {0, 2, 2};
};

}  // namespace emulated
