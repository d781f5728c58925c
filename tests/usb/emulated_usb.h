// A test bed of emulated USB instruments (umockdev): each one a usbfs device node whose ioctls an
// in-process handler answers, carrying the bridge's descriptors (full speed, one vendor-specific interface,
// bulk OUT 0x02 and bulk IN 0x82 of 64 bytes) and feeding the bulk OUT bytes to the virtual instrument's
// protocol engine (one virtual slot per device), its replies coming back as bulk IN packets of 64 bytes.
//
// The handler answers SUBMITURB, REAPURB, REAPURBNDELAY, DISCARDURB, CLAIMINTERFACE, RELEASEINTERFACE,
// GET_CAPABILITIES, CLEAR_HALT, SETINTERFACE, RESET, GETDRIVER, DISCONNECT_CLAIM and IOCTL (a kernel
// driver's DISCONNECT and CONNECT). IN URBs stay pending until the instrument owes a packet, as a real
// endpoint NAKs; the instrument's packets wait in the bridge until an IN URB takes them, across clients and
// processes, as a real bridge keeps what nobody read. A client that is gone (its process killed) loses its
// URBs, and what they had taken, as the kernel kills them at the close. On the control endpoint
// GET_DESCRIPTOR (device, configuration, strings) and GET_STATUS of an endpoint are answered, anything else
// stalls. The bridge sends a block's last piece only as long as the block's stated length leaves (22 bytes
// of the meter's frame), as the instrument does.
//
// Assumptions, not facts about the hardware: the bridge drops what it has queued when it stalls an IN
// transfer and at a reset, and a reset clears its halts.
//
// Faults can be injected per device (Faults): a stall of the next OUT or IN transfer that stays until
// CLEAR_FEATURE, a halt left by an earlier program, IN transfers held back after n packets (until the fault
// is cleared), a reply later than the client's timeout, short packets, an unplug after n IN packets, an
// instrument that sends without end until a reset; and a kernel driver bound to the interface (Identity).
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
  // Empty: none. Else a kernel driver of that name is bound to interface 0 (sysfs names it): a claim is
  // refused (EBUSY) until it is detached (DISCONNECT or DISCONNECT_CLAIM); CONNECT binds it again.
  std::string kernel_driver;
};

struct Faults {
  bool stall_next_out = false;  // the next OUT transfer stalls, and the endpoint stays halted until cleared
  bool stall_next_in = false;
  bool stall_reply = false;  // the instrument halts bulk IN instead of answering the next command
  bool halted_out = false;   // halted now, as an earlier program left it
  bool halted_in = false;
  int hang_after_in = -1;    // IN transfers stay pending once this many IN packets were delivered in all
                             // (until the fault is cleared)
  int unplug_after_in = -1;  // the device vanishes (ENODEV) once this many IN packets were delivered
  int reply_late_ms = -1;    // the packets owed for the next command come this long after it (real time)
  int short_reply = -1;      // the next command's reply packet is cut to this many bytes
  int short_piece = -1;      // piece (counted from 0) of the next block that is cut, to short_piece_bytes
  int short_piece_bytes = 0;
  bool babble = false;  // the instrument sends packets without end, until a reset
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
  int ClearHalts(int device);    // CLEAR_HALT requests seen
  int Resets(int device);        // RESET requests seen
  int Delivered(int device);     // IN packets delivered in all
  int Queued(int device);        // packets the instrument owes that no IN URB took yet
  bool DriverBound(int device);  // the kernel driver of its Identity is bound now
  // The process that has the node open was killed: its claim and URBs go, as the kernel frees them at the
  // close (umockdev does not always hear of a client killed in the middle of an ioctl).
  void Killed(int device);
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
