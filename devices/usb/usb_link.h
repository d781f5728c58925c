// One opened instrument: its libusb handle with the interface claimed, kept across the library's open/close
// pairs, and the transfers of one transaction at a time.
#pragma once

#include <libusb-1.0/libusb.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb/usb_enumerate.h"
#include "devices/usb/usb_read_ahead.h"
#include "devices/usb/usb_trace.h"

namespace usbdev {

// How the last write or read of a link failed.
struct TransferFailure {
  int error = 0;         // the libusb error
  uint8_t endpoint = 0;  // where
  uint32_t done = 0;     // bytes sent or received before it
  uint32_t asked = 0;    // of these
  unsigned timeout_ms = 0;
};

class Link {
 public:
  // Opens `device` and claims its instrument interface: 0 and `link` set, or a libusb error. `trace` (null
  // when off) records every transfer of the link.
  static int Open(libusb_context* context, libusb_device* device, Trace* trace, std::unique_ptr<Link>& link);
  ~Link();  // cancels what is queued, releases the interface, closes the handle
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A transaction runs from a successful open of the index to its close.
  // Clears a stalled endpoint first: the endpoints cleared, 0 for none.
  std::vector<uint8_t> BeginTransaction(unsigned read_ahead_depth);
  void EndTransaction();  // cancels the read-ahead, keeping what arrived

  // `count` in: bytes to send / asked for; out: bytes sent / delivered. False on any failure.
  bool Write(const void* data, uint32_t& count, unsigned timeout_ms);
  bool Read(void* buffer, uint32_t& count, unsigned timeout_ms);

  // The device is gone (unplugged): the link is dropped at the end of the transaction.
  bool gone() const { return gone_; }
  libusb_device* device() const { return device_; }
  const Endpoints& endpoints() const { return endpoints_; }
  const TransferFailure& failure() const { return failure_; }
  // The string descriptor `index` (the serial number's, say) in ASCII; empty when it cannot be read.
  std::string StringDescriptor(uint8_t index);

 private:
  Link(libusb_context* context, libusb_device* device, libusb_device_handle* handle,
       const Endpoints& endpoints, Trace* trace);
  void Failed(int error, uint8_t endpoint, uint32_t done, uint32_t asked, unsigned timeout_ms);
  bool ClearHalt(uint8_t endpoint);
  Urb UrbFor(uint8_t endpoint, uint32_t length) const;
  // The next packet that the IN endpoint delivered: kept ones first, then read-ahead or one plain transfer.
  int NextPacket(Packet& packet, uint32_t wanted, Clock::time_point deadline, unsigned timeout_ms);

  libusb_context* context_;
  libusb_device* device_;  // referenced
  libusb_device_handle* handle_;
  Endpoints endpoints_;
  Trace* trace_;
  uint8_t bus_ = 0;
  uint8_t address_ = 0;
  TransferFailure failure_;
  bool gone_ = false;
  bool stalled_in_ = false;
  bool stalled_out_ = false;
  unsigned reads_ = 0;  // reads in this transaction
  unsigned read_ahead_depth_ = 0;
  std::unique_ptr<ReadAhead> read_ahead_;
  std::deque<Packet> kept_;  // packets that arrived for read-ahead and were not read yet, in order
};

}  // namespace usbdev
