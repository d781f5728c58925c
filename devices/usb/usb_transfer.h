// One transfer at a time on an opened device, submitted and waited for on the calling thread, and recorded
// in the trace (when on) as the kernel's usbmon records the same URB: the submission only once libusb took
// it ('E' with the kernel's error when it refused it), and the completion with the status the kernel gives
// the URB (a timeout is libusb unlinking it, so -ECONNRESET; an unplug -ESHUTDOWN).
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

#include "devices/usb/usb_trace.h"

namespace usbdev {

// The usbmon status of a completed libusb transfer, and the libusb error it makes (0 for success).
int StatusOfTransfer(libusb_transfer_status status);
int ErrorOfTransfer(libusb_transfer_status status);

class Transfers {
 public:
  Transfers(libusb_context* context, libusb_device_handle* handle, Trace* trace, uint16_t bus,
            uint8_t address);

  // A bulk transfer of `length` bytes on `endpoint`: 0 or a libusb error; `actual` is what moved, also on
  // failure (a timed-out IN transfer may have received some).
  int Bulk(uint8_t endpoint, uint8_t* data, uint32_t length, unsigned timeout_ms, uint32_t& actual);
  // A control transfer on endpoint 0: the 8-byte setup packet, then its data stage of wLength bytes at
  // `data` (read into it when bmRequestType says IN). 0 or a libusb error; `actual` the data moved.
  int Control(const uint8_t setup[8], uint8_t* data, unsigned timeout_ms, uint32_t& actual);

  // A record of this device for the trace: its next URB id, endpoint, address and bus.
  Urb UrbFor(uint8_t endpoint, uint32_t length, uint8_t type = 3) const;
  Trace* trace() const { return trace_; }

 private:
  int Run(libusb_transfer* transfer, Urb& urb, const uint8_t* setup, uint32_t& actual);

  libusb_context* context_;
  libusb_device_handle* handle_;
  Trace* trace_;
  uint16_t bus_;
  uint8_t address_;
};

}  // namespace usbdev
