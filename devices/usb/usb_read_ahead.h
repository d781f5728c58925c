// Read-ahead on the IN endpoint: several asynchronous IN transfers of one packet each stay queued, so that
// the bus fills every frame instead of carrying one packet per round trip. Packets come out strictly in the
// order the transfers were queued; whatever arrives before a Stop is handed back, so no byte is lost or
// reordered.
#pragma once

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "devices/usb/usb_trace.h"

namespace usbdev {

using Packet = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class ReadAhead {
 public:
  // `trace` (null when off) records every transfer as `urb` (its id and length set per transfer).
  ReadAhead(libusb_context* context, libusb_device_handle* handle, uint8_t endpoint, uint16_t packet,
            unsigned depth, Trace* trace = nullptr, const Urb& urb = Urb());
  ~ReadAhead();  // stops first; the packets that arrive then are dropped (use Stop to keep them)
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next packet in queue order, topping the queue up first to the depth, or to `most` transfers when
  // fewer are still wanted: 0, or a libusb error (LIBUSB_ERROR_TIMEOUT when nothing arrived by `deadline`,
  // the transfer then staying queued).
  int Next(Packet& packet, Clock::time_point deadline, unsigned most);
  // Cancels every queued transfer and waits until libusb has given each back; the packets that arrived all
  // the same are appended to `keep` in order.
  void Stop(std::deque<Packet>& keep);

 private:
  struct Queued;
  static void LIBUSB_CALL Completed(libusb_transfer* transfer);
  int Submit();
  void Wait(Queued& queued, Clock::time_point deadline);

  libusb_context* context_;
  libusb_device_handle* handle_;
  uint8_t endpoint_;
  uint16_t packet_;
  unsigned depth_;
  Trace* trace_;
  Urb urb_;
  std::deque<std::unique_ptr<Queued>> queue_;
};

}  // namespace usbdev
