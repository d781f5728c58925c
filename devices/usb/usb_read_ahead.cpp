#include "devices/usb/usb_read_ahead.h"

#include <algorithm>
#include <atomic>

#include "devices/usb/usb_transfer.h"

namespace usbdev {

struct ReadAhead::Queued {
  libusb_transfer* transfer = nullptr;
  Packet buffer;
  Trace* trace = nullptr;  // records the completion, when on
  Urb urb;
  // Set by the completion callback on whichever thread handles libusb's events, polled by this one (and by
  // libusb_handle_events_timeout_completed): read and written atomically.
  int done = 0;
  bool Done() { return std::atomic_ref<int>(done).load(std::memory_order_acquire) != 0; }
  ~Queued() { libusb_free_transfer(transfer); }
};

// On whichever thread handles libusb's events; the record is made before `done` is set, after which the
// owner may free the transfer.
void LIBUSB_CALL ReadAhead::Completed(libusb_transfer* transfer) {
  auto* queued = static_cast<Queued*>(transfer->user_data);
  if (queued->trace != nullptr)
    queued->trace->Completed(queued->urb, StatusOfTransfer(transfer->status), transfer->buffer,
                             static_cast<uint32_t>(std::max(transfer->actual_length, 0)));
  std::atomic_ref<int>(queued->done).store(1, std::memory_order_release);
}

ReadAhead::ReadAhead(libusb_context* context, libusb_device_handle* handle, uint8_t endpoint, uint16_t packet,
                     unsigned depth, Trace* trace, const Urb& urb)
    : context_(context),
      handle_(handle),
      endpoint_(endpoint),
      packet_(packet),
      depth_(std::max(depth, 1u)),
      trace_(trace),
      urb_(urb) {}

ReadAhead::~ReadAhead() {
  std::deque<Packet> dropped;
  Stop(dropped);
}

int ReadAhead::Submit() {
  auto queued = std::make_unique<Queued>();
  queued->transfer = libusb_alloc_transfer(0);
  if (queued->transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  queued->buffer.resize(packet_);
  // No transfer timeout: the queue waits as long as the index is open; each read has its own deadline.
  libusb_fill_bulk_transfer(queued->transfer, handle_, endpoint_, queued->buffer.data(), packet_, &Completed,
                            queued.get(), 0);
  if (trace_ != nullptr) {
    queued->trace = trace_;
    queued->urb = urb_;
    queued->urb.id = trace_->NextId();
    queued->urb.requested = packet_;
    trace_->Submitted(queued->urb, nullptr);
  }
  const int result = libusb_submit_transfer(queued->transfer);
  if (result != 0) {
    if (trace_ != nullptr) trace_->SubmitFailed(queued->urb, result);
    return result;
  }
  queue_.push_back(std::move(queued));
  return 0;
}

void ReadAhead::Wait(Queued& queued, Clock::time_point deadline) {
  while (!queued.Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const long slice = static_cast<long>(std::min<long long>(left.count(), 100000));
    timeval tv{slice / 1000000, slice % 1000000};
    libusb_handle_events_timeout_completed(context_, &tv, &queued.done);
  }
}

int ReadAhead::Next(Packet& packet, Clock::time_point deadline, unsigned most) {
  while (queue_.size() < std::min(depth_, std::max(most, 1u))) {
    const int result = Submit();
    if (result != 0) {
      if (queue_.empty()) return result;
      break;  // what is queued still serves
    }
  }
  Queued& head = *queue_.front();
  Wait(head, deadline);
  if (!head.Done()) return LIBUSB_ERROR_TIMEOUT;
  const int error = ErrorOfTransfer(head.transfer->status);
  if (error == 0) packet.assign(head.buffer.begin(), head.buffer.begin() + head.transfer->actual_length);
  queue_.pop_front();
  return error;
}

void ReadAhead::Stop(std::deque<Packet>& keep) {
  for (auto& queued : queue_)
    if (!queued->Done()) libusb_cancel_transfer(queued->transfer);
  // Cancellation completes promptly, also on an unplugged device; the bound only guards against a broken
  // system. A transfer still in libusb's hands past it must not be freed, so it is left behind.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (auto& queued : queue_) Wait(*queued, deadline);
  for (auto& queued : queue_) {
    if (!queued->Done()) {
      queued.release();  // still owned by libusb
      continue;
    }
    const libusb_transfer& transfer = *queued->transfer;
    const bool arrived = transfer.status == LIBUSB_TRANSFER_COMPLETED ||
                         (transfer.status == LIBUSB_TRANSFER_CANCELLED && transfer.actual_length > 0);
    if (arrived) keep.emplace_back(queued->buffer.begin(), queued->buffer.begin() + transfer.actual_length);
  }
  queue_.clear();
}

}  // namespace usbdev
