/*
 * Moves bytes between one claimed USB interface and the caller, in transactions that begin and end
 * on a handle that stays open. Open builds the link, BeginTransaction resets the per-transaction
 * state and clears stalls, Write and Read transfer, and EndTransaction stops the read-ahead.
 * Errors are noted by Failed, whose flags steer later calls: a stall is cleared at the next begin,
 * a lost device marks the link as gone. Nothing here locks, so one thread at a time may use a
 * link.
 */
#include "devices/usb/usb_link.h"

#include <algorithm>
#include <cstring>

namespace usbdev {

// Each step undoes the ones before it when it fails, and `link` is touched last, so an error
// leaves no handle open and `link` as it was.
int Link::Open(libusb_context* context, libusb_device* device, Trace* trace, std::unique_ptr<Link>& link) {
  Endpoints endpoints;
  int result = FindEndpoints(device, endpoints);
  if (result != 0) return result;
  libusb_device_handle* handle = nullptr;
  result = libusb_open(device, &handle);
  if (result != 0) return result;
  result = libusb_claim_interface(handle, endpoints.interface);
  if (result != 0) {
    libusb_close(handle);
    return result;
  }
  link.reset(new Link(context, device, handle, endpoints, trace));
  return 0;
}

// Takes over `handle`, already claimed, and adds its own device reference, so the link can outlive
// the list the device was found in.
Link::Link(libusb_context* context, libusb_device* device, libusb_device_handle* handle,
           const Endpoints& endpoints, Trace* trace)
    : context_(context),
      device_(libusb_ref_device(device)),
      handle_(handle),
      endpoints_(endpoints),
      trace_(trace),
      bus_(libusb_get_bus_number(device)),
      address_(libusb_get_device_address(device)) {}

// Needs a trace, as the id comes from it; callers test trace_ first.
Urb Link::UrbFor(uint8_t endpoint, uint32_t length) const {
  Urb urb;
  urb.id = trace_->NextId();
  urb.endpoint = endpoint;
  urb.address = address_;
  urb.bus = bus_;
  urb.requested = length;
  return urb;
}

bool Link::ClearHalt(uint8_t endpoint) {
  const int result = libusb_clear_halt(handle_, endpoint);
  if (trace_ != nullptr) {
    // As the kernel sends it: CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    const uint8_t setup[8] = {0x02, 0x01, 0, 0, endpoint, 0, 0, 0};
    Urb urb = UrbFor(0x00, 0);
    urb.type = 2;
    trace_->Control(urb, setup, result);
  }
  return result == 0;
}

Link::~Link() {
  // Queued transfers use the handle, so they have to end before it is closed.
  read_ahead_.reset();
  libusb_release_interface(handle_, endpoints_.interface);
  libusb_close(handle_);
  libusb_unref_device(device_);
}

std::string Link::StringDescriptor(uint8_t index) {
  unsigned char text[256] = {};
  const int length = libusb_get_string_descriptor_ascii(handle_, index, text, sizeof text);
  return length > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length))
                    : std::string();
}

std::vector<uint8_t> Link::BeginTransaction(unsigned read_ahead_depth) {
  reads_ = 0;
  read_ahead_depth_ = read_ahead_depth;
  failure_ = TransferFailure();
  // A stall stays until cleared; clearing it here means the failed transaction does not spoil the next one.
  std::vector<uint8_t> cleared;
  // The flag drops only when the clear worked, so a failed one is tried again at the next begin.
  if (stalled_out_ && ClearHalt(endpoints_.out)) stalled_out_ = false, cleared.push_back(endpoints_.out);
  if (stalled_in_ && ClearHalt(endpoints_.in)) stalled_in_ = false, cleared.push_back(endpoints_.in);
  return cleared;
}

void Link::EndTransaction() {
  if (read_ahead_) read_ahead_->Stop(kept_);
  read_ahead_.reset();
  if (trace_ != nullptr) gone_ ? trace_->Sync() : trace_->Flush();
}

void Link::Failed(int error, uint8_t endpoint, uint32_t done, uint32_t asked, unsigned timeout_ms) {
  failure_ = {error, endpoint, done, asked, timeout_ms};
  if (error == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
  if (error == LIBUSB_ERROR_PIPE) (endpoint == endpoints_.in ? stalled_in_ : stalled_out_) = true;
}

bool Link::Write(const void* data, uint32_t& count, unsigned timeout_ms) {
  const uint32_t asked = count;
  count = 0;
  if (asked == 0) return true;
  int sent = 0;
  // libusb does not write through the buffer of an OUT transfer.
  auto* bytes = const_cast<unsigned char*>(static_cast<const unsigned char*>(data));
  Urb urb;
  if (trace_ != nullptr) {
    urb = UrbFor(endpoints_.out, asked);
    trace_->Submitted(urb, data);
  }
  const int result =
      libusb_bulk_transfer(handle_, endpoints_.out, bytes, static_cast<int>(asked), &sent, timeout_ms);
  // Part of the data may have gone before an error such as a timeout, so the count is set before
  // the result is tested.
  count = static_cast<uint32_t>(std::max(sent, 0));
  if (trace_ != nullptr) trace_->Completed(urb, StatusOfError(result), nullptr, count);
  if (result != 0) {
    Failed(result, endpoints_.out, count, asked, timeout_ms);
    return false;
  }
  return count == asked;
}

int Link::NextPacket(Packet& packet, uint32_t wanted, Clock::time_point deadline, unsigned timeout_ms) {
  // Kept packets are older than anything still to come from the endpoint, so they go first, across
  // transactions too.
  if (!kept_.empty()) {
    packet = std::move(kept_.front());
    kept_.pop_front();
    return 0;
  }
  // The first read of a transaction (a command's reply) goes plain; a second one means a block is coming.
  if (read_ahead_depth_ > 0 && reads_ >= 2) {
    if (!read_ahead_) {
      Urb urb;
      urb.endpoint = endpoints_.in;
      urb.address = address_;
      urb.bus = bus_;
      read_ahead_ = std::make_unique<ReadAhead>(context_, handle_, endpoints_.in, endpoints_.in_packet,
                                                read_ahead_depth_, trace_, urb);
    }
    return read_ahead_->Next(packet, deadline);
  }
  // One transfer of whole packets, so that a packet never overflows a smaller request.
  const uint32_t size = endpoints_.in_packet;
  // Rounds up to whole packets: 100 bytes wanted with 64-byte packets gives (100 + 63) / 64 * 64 =
  // 128.
  packet.resize((wanted + size - 1) / size * size);
  int got = 0;
  Urb urb;
  if (trace_ != nullptr) {
    urb = UrbFor(endpoints_.in, static_cast<uint32_t>(packet.size()));
    trace_->Submitted(urb, nullptr);
  }
  const int result = libusb_bulk_transfer(handle_, endpoints_.in, packet.data(),
                                          static_cast<int>(packet.size()), &got, timeout_ms);
  packet.resize(static_cast<std::size_t>(std::max(got, 0)));
  if (trace_ != nullptr)
    trace_->Completed(urb, StatusOfError(result), packet.data(), static_cast<uint32_t>(packet.size()));
  return result;
}

bool Link::Read(void* buffer, uint32_t& count, unsigned timeout_ms) {
  const uint32_t asked = count;
  count = 0;
  if (asked == 0) return true;
  ++reads_;
  // Shared by all packets that come through the read-ahead; a plain transfer gets the whole
  // timeout_ms instead.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Packet bytes;
  // Packets in order until the read is full or a short packet ends it, as one transfer of that size would.
  while (bytes.size() < asked) {
    Packet packet;
    const int result = NextPacket(packet, asked - static_cast<uint32_t>(bytes.size()), deadline, timeout_ms);
    if (result != 0) {
      Failed(result, endpoints_.in, static_cast<uint32_t>(bytes.size()), asked, timeout_ms);
      return false;
    }
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    // With 64-byte packets, a transfer of 128 bytes lets the read go on and one of 138 ends it. An
    // empty one needs its own test, since 0 % 64 is 0.
    if (packet.size() % endpoints_.in_packet != 0 || packet.empty()) break;
  }
  // Whole packets can exceed the request, so the copy is capped at what the caller asked for.
  count = std::min<uint32_t>(asked, static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer, bytes.data(), count);
  return true;
}

}  // namespace usbdev
