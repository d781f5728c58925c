// One opened instrument: its libusb handle with the interface claimed, kept across the library's open/close
// pairs, and the transfers of one transaction at a time.
#pragma once

#include <libusb-1.0/libusb.h>

#include <deque>
#include <memory>
#include <string>

#include "devices/usb/usb_enumerate.h"
#include "devices/usb/usb_read_ahead.h"

namespace usbdev {

class Link {
 public:
  // Opens `device` and claims its instrument interface: 0 and `link` set, or a libusb error.
  static int Open(libusb_context* context, libusb_device* device, std::unique_ptr<Link>& link);
  ~Link();  // cancels what is queued, releases the interface, closes the handle
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A transaction runs from a successful open of the index to its close.
  void BeginTransaction(unsigned read_ahead_depth);  // clears a stalled endpoint first
  void EndTransaction();                             // cancels the read-ahead, keeping what arrived

  // `count` in: bytes to send / asked for; out: bytes sent / delivered. False on any failure.
  bool Write(const void* data, uint32_t& count, unsigned timeout_ms);
  bool Read(void* buffer, uint32_t& count, unsigned timeout_ms);

  // The device is gone (unplugged): the link is dropped at the end of the transaction.
  bool gone() const { return gone_; }
  libusb_device* device() const { return device_; }
  const Endpoints& endpoints() const { return endpoints_; }
  // The string descriptor `index` (the serial number's, say) in ASCII; empty when it cannot be read.
  std::string StringDescriptor(uint8_t index);

 private:
  Link(libusb_context* context, libusb_device* device, libusb_device_handle* handle,
       const Endpoints& endpoints);
  void Failed(int error, uint8_t endpoint);
  // The next packet that the IN endpoint delivered: kept ones first, then read-ahead or one plain transfer.
  int NextPacket(Packet& packet, uint32_t wanted, Clock::time_point deadline, unsigned timeout_ms);

  libusb_context* context_;
  libusb_device* device_;  // referenced
  libusb_device_handle* handle_;
  Endpoints endpoints_;
  bool gone_ = false;
  bool stalled_in_ = false;
  bool stalled_out_ = false;
  unsigned reads_ = 0;  // reads in this transaction
  unsigned read_ahead_depth_ = 0;
  std::unique_ptr<ReadAhead> read_ahead_;
  std::deque<Packet> kept_;  // packets that arrived for read-ahead and were not read yet, in order
};

}  // namespace usbdev
