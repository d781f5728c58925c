// The link's recovery: the first-open checks, halts, the drain of what nothing owes, and the reset that is
// the last resort (see usb_link.h for when each runs).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "devices/usb/usb_link.h"

namespace usbdev {
namespace {

constexpr uint32_t kDrainChunk = 4096;
// Bounds of one drain beyond what is owed: an instrument that sends more, or goes on sending for longer,
// will not fall quiet by itself.
constexpr uint64_t kDrainSurplusBytes = 64 * 1024;
constexpr auto kDrainLongest = std::chrono::milliseconds(500);
constexpr unsigned kControlTimeoutMs = 1000;

std::string EndpointName(uint8_t endpoint) {
  char text[24];
  std::snprintf(text, sizeof text, "%s 0x%02x", (endpoint & 0x80) != 0 ? "bulk IN" : "bulk OUT", endpoint);
  return text;
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

bool Link::Halted(uint8_t endpoint, bool& known) {
  // GET_STATUS(ENDPOINT): bit 0 of the two bytes is the halt.
  uint8_t status[2] = {};
  const uint8_t setup[8] = {0x82, 0x00, 0x00, 0x00, endpoint, 0x00, 0x02, 0x00};
  uint32_t got = 0;
  const int result = transfers_.Control(setup, status, kControlTimeoutMs, got);
  if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
  known = result == 0 && got == 2;
  return known && (status[0] & 1) != 0;
}

bool Link::ClearHalt(uint8_t endpoint) {
  const int result = libusb_clear_halt(handle_, endpoint);
  if (trace_ != nullptr) {
    // As the kernel sends it: CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    const uint8_t setup[8] = {0x02, 0x01, 0, 0, endpoint, 0, 0, 0};
    Urb urb = transfers_.UrbFor(0x00, 0, 2);
    trace_->Submitted(urb, nullptr, setup);
    trace_->Completed(urb, StatusOfRequestError(result), nullptr, 0);
  }
  if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
  return result == 0;
}

void Link::ClearHaltNow(uint8_t endpoint) {
  bool& stalled = endpoint == endpoints_.in ? stalled_in_ : stalled_out_;
  stalled = !ClearHalt(endpoint);
  if (!stalled) notes_.push_back("cleared the halt of " + EndpointName(endpoint));
}

void Link::RecordDescriptors() {
  // GET_DESCRIPTOR(DEVICE) and (CONFIGURATION), as the kernel asks them at enumeration: with them in the
  // trace, Wireshark knows the device's class and endpoints.
  uint8_t device[18] = {};
  const uint8_t device_setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, sizeof device, 0x00};
  uint32_t got = 0;
  if (transfers_.Control(device_setup, device, kControlTimeoutMs, got) != 0) return;
  uint8_t head[9] = {};
  const uint8_t head_setup[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, sizeof head, 0x00};
  if (transfers_.Control(head_setup, head, kControlTimeoutMs, got) != 0 || got < 4) return;
  const uint16_t total = static_cast<uint16_t>(head[2] | head[3] << 8);
  std::vector<uint8_t> configuration(total);
  const uint8_t setup[8] = {
      0x80, 0x06, 0x00, 0x02, 0x00, 0x00, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
  transfers_.Control(setup, configuration.data(), kControlTimeoutMs, got);
}

void Link::Prepare() {
  if (trace_ != nullptr) RecordDescriptors();
  for (uint8_t endpoint : {endpoints_.out, endpoints_.in}) {
    bool known = false;
    if (Halted(endpoint, known)) {
      bool& stalled = endpoint == endpoints_.in ? stalled_in_ : stalled_out_;
      stalled = !ClearHalt(endpoint);
      notes_.push_back("found " + EndpointName(endpoint) + " halted at the first open and " +
                       (stalled ? "could not clear it: it is tried again at the next call" : "cleared it"));
    }
    if (gone_) return;
  }
  std::string account;
  Settle(Clock::now(), "at the first open", account);
  if (!account.empty()) notes_.push_back(account);
  opened_notes_ = notes_;
}

Link::Drained Link::Drain(Clock::time_point until) {
  Drained drained;
  const auto start = Clock::now();
  for (const Packet& packet : kept_) {
    Took(packet.data(), packet.size());
    drained.bytes += packet.size();
  }
  kept_.clear();
  const uint64_t most = owed_.bytes() + kDrainSurplusBytes;
  const auto give_up = std::max(until, start) + kDrainLongest;
  std::vector<uint8_t> buffer(kDrainChunk);
  int stalls = 0;
  for (;;) {
    const auto now = Clock::now();
    if (drained.bytes > most || now >= give_up) break;
    const uint64_t owed = owed_.bytes();
    const bool waiting = owed > 0 && now < until;
    const uint32_t packet = endpoints_.in_packet;
    // While waiting for what is owed, no more than that, so that the transfer ends as soon as it came.
    const uint32_t length =
        waiting
            ? static_cast<uint32_t>((std::min<uint64_t>(owed, kDrainChunk) + packet - 1) / packet * packet)
            : kDrainChunk;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    const unsigned timeout = waiting ? static_cast<unsigned>(left) : kQuietMs;
    uint32_t got = 0;
    const int result = transfers_.Bulk(endpoints_.in, buffer.data(), length, timeout, got);
    Took(buffer.data(), got);
    drained.bytes += got;
    if (result == 0 || (result == LIBUSB_ERROR_TIMEOUT && (got > 0 || waiting))) continue;
    if (result == LIBUSB_ERROR_TIMEOUT) {
      drained.quiet = true;
      break;
    }
    if (result == LIBUSB_ERROR_PIPE && ++stalls <= 2) {
      ClearHaltNow(endpoints_.in);
      continue;
    }
    if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    drained.error = result;
    break;
  }
  drained.unpaid = owed_.owes();
  unpaid_ = drained.unpaid;
  owed_.Forget();
  drained.waited_ms = MillisecondsSince(start);
  return drained;
}

bool Link::Reset(const std::string& why) {
  // As the kernel resets a device: SET_FEATURE(PORT_RESET) to the port of its hub.
  libusb_device* hub = libusb_get_parent(device_);
  Urb urb = transfers_.UrbFor(0x00, 0, 2);
  urb.address = hub != nullptr ? libusb_get_device_address(hub) : 1;
  const uint8_t setup[8] = {0x23, 0x03, 0x04, 0x00, libusb_get_port_number(device_), 0x00, 0x00, 0x00};
  if (trace_ != nullptr) trace_->Submitted(urb, nullptr, setup);
  const int result = libusb_reset_device(handle_);
  if (trace_ != nullptr) trace_->Completed(urb, StatusOfRequestError(result), nullptr, 0);
  kept_.clear();
  owed_.Forget();
  if (result != 0) {
    // LIBUSB_ERROR_NOT_FOUND: it came back as another device, which the next open enumerates.
    gone_ = true;
    notes_.push_back("reset the instrument (" + why +
                     "); it must be enumerated again: " + libusb_strerror(static_cast<libusb_error>(result)));
    return false;
  }
  stalled_in_ = stalled_out_ = false;
  notes_.push_back("reset the instrument (" + why + ")");
  return true;
}

bool Link::Settle(Clock::time_point until, const std::string& when, std::string& account) {
  const bool waiting = owed_.owes() && !owed_.unknown() && until > Clock::now();
  const std::string owed = owed_.What();
  const uint64_t owed_bytes = owed_.bytes();
  Drained drained = Drain(until);
  auto add = [&account](const std::string& text) { account += (account.empty() ? "" : "; ") + text; };
  if (drained.bytes > 0) {
    std::string whose = "what an earlier program or call left unread";
    if (waiting && !drained.unpaid && drained.bytes <= owed_bytes)
      whose = owed + ", which came within " + std::to_string(drained.waited_ms) + " ms more";
    add("discarded " + std::to_string(drained.bytes) + " bytes that the instrument sent " + when + " (" +
        whose + ")");
  }
  if (drained.unpaid && waiting)
    add("nothing more of " + owed + " came within " + std::to_string(recover_ms_) +
        " ms (QUORVIN_USB_RECOVER_MS): what comes later is discarded before the next command");
  if (drained.quiet || gone_ || drained.error != 0) return drained.quiet;
  // It will not fall quiet: the last resort.
  const std::string why = "it was still sending after " + std::to_string(drained.bytes) + " bytes " + when;
  if (!Reset(why)) {
    add(why + ", and the reset failed");
    return false;
  }
  drained = Drain(Clock::now());
  add(why + ": reset it (its hub port), " +
      (drained.quiet ? std::string("and it fell quiet")
                     : std::string("and it still sends: unplug it and plug it in again")));
  return drained.quiet;
}

}  // namespace usbdev
