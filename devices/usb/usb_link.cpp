#include "devices/usb/usb_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace usbdev {
namespace {

// The interface's name in sysfs ("1-2.3:1.0") and the kernel driver bound to it, read from its driver
// link ("usbtest"); empty when there is none or it cannot be read.
std::string InterfaceName(libusb_device* device, libusb_device_handle* handle, int interface) {
  uint8_t ports[8] = {};
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  if (depth <= 0) return "";
  std::string name = std::to_string(libusb_get_bus_number(device));
  for (int i = 0; i < depth; ++i) name += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  int configuration = 1;
  if (libusb_get_configuration(handle, &configuration) != 0 || configuration <= 0) configuration = 1;
  return name + ":" + std::to_string(configuration) + "." + std::to_string(interface);
}

std::string DriverOf(const std::string& interface) {
  if (interface.empty()) return "";
  char target[256] = {};
  const std::string link = "/sys/bus/usb/devices/" + interface + "/driver";
  const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
  if (size <= 0) return "";
  const std::string path(target, static_cast<std::size_t>(size));
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

int Link::Open(libusb_context* context, libusb_device* device, Trace* trace, bool detach,
               std::unique_ptr<Link>& link, OpenError& error) {
  error = OpenError();
  Endpoints endpoints;
  error.error = FindEndpoints(device, endpoints);
  if (error.error != 0) return error.error;
  libusb_device_handle* handle = nullptr;
  error.error = libusb_open(device, &handle);
  if (error.error != 0) return error.error;
  // Which kernel driver holds the interface, if one does: asked only when it matters (a detach asked for,
  // or a claim refused), as the answer costs an ioctl.
  auto bound = [&] {
    if (libusb_kernel_driver_active(handle, static_cast<uint8_t>(endpoints.interface)) != 1) return false;
    error.interface = InterfaceName(device, handle, endpoints.interface);
    error.kernel_driver = DriverOf(error.interface);
    if (error.kernel_driver.empty()) error.kernel_driver = "a kernel driver";
    return true;
  };
  const bool detached = detach && bound();
  // Only on request: libusb's auto-detach, which attaches the driver again when the interface is released.
  if (detach) libusb_set_auto_detach_kernel_driver(handle, 1);
  error.error = libusb_claim_interface(handle, endpoints.interface);
  if (error.error != 0) {
    if (error.error != LIBUSB_ERROR_BUSY || detach || !bound()) error.kernel_driver.clear();
    libusb_close(handle);
    return error.error;
  }
  link.reset(new Link(context, device, handle, endpoints, trace));
  if (detached)
    link->notes_.push_back("detached the kernel driver " + error.kernel_driver + " from interface " +
                           error.interface + " (QUORVIN_USB_DETACH=1); it is attached again at the close");
  error = OpenError();
  link->Prepare();
  if (link->gone()) {
    link.reset();
    error.error = LIBUSB_ERROR_NO_DEVICE;
    return error.error;
  }
  return 0;
}

Link::Link(libusb_context* context, libusb_device* device, libusb_device_handle* handle,
           const Endpoints& endpoints, Trace* trace)
    : context_(context),
      device_(libusb_ref_device(device)),
      handle_(handle),
      endpoints_(endpoints),
      trace_(trace),
      transfers_(context, handle, trace, libusb_get_bus_number(device), libusb_get_device_address(device)) {}

Link::~Link() {
  // Queued transfers use the handle, so they have to end before it is closed.
  read_ahead_.reset();
  libusb_release_interface(handle_, endpoints_.interface);
  libusb_close(handle_);
  libusb_unref_device(device_);
}

std::vector<std::string> Link::TakeNotes() {
  std::vector<std::string> notes;
  notes.swap(notes_);
  return notes;
}

std::string Link::StringDescriptor(uint8_t index) {
  // GET_DESCRIPTOR(STRING) as libusb_get_string_descriptor_ascii makes it, through the traced path: the
  // language ids (string 0) first, then the string in the first language.
  uint8_t languages[255] = {};
  uint8_t setup[8] = {0x80, 0x06, 0x00, 0x03, 0x00, 0x00, sizeof languages, 0x00};
  uint32_t got = 0;
  if (transfers_.Control(setup, languages, 1000, got) != 0 || got < 4) return "";
  uint8_t text[255] = {};
  const uint8_t string_setup[8] = {0x80, 0x06, index, 0x03, languages[2], languages[3], sizeof text, 0x00};
  if (transfers_.Control(string_setup, text, 1000, got) != 0 || got < 2 || text[1] != 0x03) return "";
  std::string ascii;
  const uint32_t length = std::min<uint32_t>(got, text[0]);
  for (uint32_t i = 2; i + 1 < length; i += 2)
    ascii += text[i + 1] == 0 && text[i] < 0x80 ? char(text[i]) : '?';
  return ascii;
}

void Link::BeginTransaction(unsigned read_ahead_depth, unsigned recover_ms) {
  reads_ = 0;
  read_ahead_depth_ = read_ahead_depth;
  recover_ms_ = recover_ms;
  failure_ = TransferFailure();
  short_read_ = ShortRead();
  failed_ = false;
  // A halt whose clearing failed when it happened is tried again, so that one failure does not spoil the
  // next transaction.
  if (stalled_out_) ClearHaltNow(endpoints_.out);
  if (stalled_in_) ClearHaltNow(endpoints_.in);
}

void Link::StopReadAhead() {
  if (read_ahead_) read_ahead_->Stop(kept_);
  read_ahead_.reset();
}

std::string Link::EndTransaction() {
  StopReadAhead();
  std::string account;
  if (failed_ && !gone_) {
    Settle(Clock::now() + std::chrono::milliseconds(recover_ms_), "after the failure", account);
    suspect_ = unpaid_;  // a reply that did not come in time is discarded before the next command
  }
  failed_ = false;
  if (trace_ != nullptr) gone_ ? trace_->Sync() : trace_->Flush();
  return account;
}

void Link::Failed(int error, uint8_t endpoint, uint32_t done, uint32_t asked, unsigned timeout_ms) {
  failure_ = {error, endpoint, done, asked, timeout_ms, "", ""};
  failed_ = true;
  if (error == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
  if (error == LIBUSB_ERROR_PIPE) {
    // The stall is the instrument's answer: what it owed for this command does not come.
    owed_.Forget();
    bool& stalled = endpoint == endpoints_.in ? stalled_in_ : stalled_out_;
    stalled = !ClearHalt(endpoint);  // the failure's account says so: no note of its own
    failure_.halt = stalled ? "clearing its halt failed: it is tried again at the next call"
                            : "its halt was cleared (CLEAR_FEATURE) before this call returned";
  }
}

void Link::Took(const uint8_t* bytes, std::size_t size) {
  const std::size_t packet = endpoints_.in_packet;
  for (std::size_t at = 0; at < size; at += packet)
    owed_.Took(bytes + at, static_cast<uint32_t>(std::min(packet, size - at)));
}

bool Link::Write(const void* data, uint32_t& count, unsigned timeout_ms) {
  const uint32_t asked = count;
  count = 0;
  if (asked == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (owed_.IsCommand(bytes, asked) && (owed_.owes() || !kept_.empty() || suspect_)) {
    // No reply of an earlier command may be taken for this one's: what is left goes first.
    StopReadAhead();
    std::string account;
    const bool settled =
        Settle(Clock::now() + std::chrono::milliseconds(recover_ms_), "before the next command", account);
    if (!account.empty()) notes_.push_back(account);
    if (!settled) {
      failure_ = TransferFailure();
      failure_.endpoint = endpoints_.out;
      failure_.asked = asked;
      failure_.error = gone_ ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
      failure_.text =
          std::string(gone_ ? "the instrument was unplugged" : "the instrument would not fall quiet") +
          " while the device library discarded what was left before this command" +
          (account.empty() ? "" : " (" + account + ")") + "; the command was not sent";
      failed_ = true;
      return false;
    }
    suspect_ = false;
  }
  // libusb does not write through the buffer of an OUT transfer.
  uint8_t* out = const_cast<uint8_t*>(bytes);
  const int result = transfers_.Bulk(endpoints_.out, out, asked, timeout_ms, count);
  owed_.Wrote(bytes, count);
  if (result != 0) {
    Failed(result, endpoints_.out, count, asked, timeout_ms);
    return false;
  }
  return count == asked;
}

int Link::NextPacket(Packet& packet, uint32_t wanted, Clock::time_point deadline, unsigned timeout_ms) {
  if (!kept_.empty()) {
    packet = std::move(kept_.front());
    kept_.pop_front();
    return 0;
  }
  const uint32_t size = endpoints_.in_packet;
  // The first read of a transaction (a command's reply) goes plain; a second one means a block is coming.
  if (read_ahead_depth_ > 0 && reads_ >= 2) {
    if (!read_ahead_) {
      Urb urb = transfers_.UrbFor(endpoints_.in, size);
      read_ahead_ = std::make_unique<ReadAhead>(context_, handle_, endpoints_.in, endpoints_.in_packet,
                                                read_ahead_depth_, trace_, urb);
    }
    // Never more queued than the block still owes, when that is known: nothing is read past its end.
    const uint64_t owed = owed_.unknown() ? 0 : (owed_.bytes() + size - 1) / size;
    return read_ahead_->Next(packet, deadline, owed > 0 ? static_cast<unsigned>(owed) : read_ahead_depth_);
  }
  // One transfer of whole packets, so that a packet never overflows a smaller request.
  packet.resize((wanted + size - 1) / size * size);
  uint32_t got = 0;
  const int result =
      transfers_.Bulk(endpoints_.in, packet.data(), static_cast<uint32_t>(packet.size()), timeout_ms, got);
  packet.resize(got);
  return result;
}

bool Link::Read(void* buffer, uint32_t& count, unsigned timeout_ms) {
  const uint32_t asked = count;
  count = 0;
  short_read_ = ShortRead();
  if (asked == 0) return true;
  ++reads_;
  const bool known = owed_.owes() && !owed_.unknown();
  const uint32_t expected = owed_.Expected(asked);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Packet bytes;
  // Packets in order until the read is full or a short packet ends it, as one transfer of that size would.
  while (bytes.size() < asked) {
    Packet packet;
    const int result = NextPacket(packet, asked - static_cast<uint32_t>(bytes.size()), deadline, timeout_ms);
    Took(packet.data(), packet.size());  // gone from the instrument, also when the transfer failed
    if (result != 0) {
      Failed(result, endpoints_.in, static_cast<uint32_t>(bytes.size() + packet.size()), asked, timeout_ms);
      return false;
    }
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    if (packet.size() % endpoints_.in_packet != 0 || packet.empty()) break;
  }
  count = std::min<uint32_t>(asked, static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer, bytes.data(), count);
  if (known && count < expected) short_read_ = {endpoints_.in, asked, count, expected, owed_.What()};
  return true;
}

}  // namespace usbdev
