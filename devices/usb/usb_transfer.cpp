#include "devices/usb/usb_transfer.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace usbdev {
namespace {

// Set by the completion callback on whichever thread handles libusb's events; polled by this one and by
// libusb_handle_events_completed.
void LIBUSB_CALL Done(libusb_transfer* transfer) {
  std::atomic_ref<int>(*static_cast<int*>(transfer->user_data)).store(1, std::memory_order_release);
}

}  // namespace

int StatusOfTransfer(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:  // libusb's timeout unlinks the URB (USBDEVFS_DISCARDURB)
    case LIBUSB_TRANSFER_CANCELLED:
      return status::kUnlinked;
    case LIBUSB_TRANSFER_STALL:
      return status::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return status::kShutdown;
    case LIBUSB_TRANSFER_OVERFLOW:
      return status::kOverflow;
    default:
      return status::kProtocol;
  }
}

int ErrorOfTransfer(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return 0;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_INTERRUPTED;
    default:
      return LIBUSB_ERROR_IO;
  }
}

Transfers::Transfers(libusb_context* context, libusb_device_handle* handle, Trace* trace, uint16_t bus,
                     uint8_t address)
    : context_(context), handle_(handle), trace_(trace), bus_(bus), address_(address) {}

Urb Transfers::UrbFor(uint8_t endpoint, uint32_t length, uint8_t type) const {
  Urb urb;
  urb.id = trace_ != nullptr ? trace_->NextId() : 0;
  urb.type = type;
  urb.endpoint = endpoint;
  urb.address = address_;
  urb.bus = bus_;
  urb.requested = length;
  return urb;
}

int Transfers::Run(libusb_transfer* transfer, Urb& urb, const uint8_t* setup, uint32_t& actual) {
  actual = 0;
  const bool in = (urb.endpoint & 0x80) != 0;
  uint8_t* data = transfer->buffer + (setup != nullptr ? LIBUSB_CONTROL_SETUP_SIZE : 0);
  if (trace_ != nullptr) trace_->Submitted(urb, in ? nullptr : data, setup);
  int done = 0;
  transfer->user_data = &done;
  const int submitted = libusb_submit_transfer(transfer);
  if (submitted != 0) {
    if (trace_ != nullptr) trace_->SubmitFailed(urb, submitted);
    return submitted;
  }
  while (std::atomic_ref<int>(done).load(std::memory_order_acquire) == 0) {
    const int result = libusb_handle_events_completed(context_, &done);
    // As libusb's own synchronous transfers do: an error of the event handling cancels the transfer, whose
    // completion then still comes.
    if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) libusb_cancel_transfer(transfer);
  }
  actual = static_cast<uint32_t>(transfer->actual_length > 0 ? transfer->actual_length : 0);
  if (trace_ != nullptr)
    trace_->Completed(urb, StatusOfTransfer(transfer->status), in ? data : nullptr, actual);
  return ErrorOfTransfer(transfer->status);
}

int Transfers::Bulk(uint8_t endpoint, uint8_t* data, uint32_t length, unsigned timeout_ms, uint32_t& actual) {
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  libusb_fill_bulk_transfer(transfer, handle_, endpoint, data, static_cast<int>(length), &Done, nullptr,
                            timeout_ms);
  Urb urb = UrbFor(endpoint, length);
  const int result = Run(transfer, urb, nullptr, actual);
  libusb_free_transfer(transfer);
  return result;
}

int Transfers::Control(const uint8_t setup[8], uint8_t* data, unsigned timeout_ms, uint32_t& actual) {
  const uint16_t length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
  const bool in = (setup[0] & 0x80) != 0;
  std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
  std::memcpy(buffer.data(), setup, LIBUSB_CONTROL_SETUP_SIZE);
  if (!in && length > 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  libusb_fill_control_transfer(transfer, handle_, buffer.data(), &Done, nullptr, timeout_ms);
  Urb urb = UrbFor(in ? 0x80 : 0x00, length, 2);
  const int result = Run(transfer, urb, setup, actual);
  libusb_free_transfer(transfer);
  if (in && actual > 0) std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, actual);
  return result;
}

}  // namespace usbdev
