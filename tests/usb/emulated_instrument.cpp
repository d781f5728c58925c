#include "tests/usb/emulated_instrument.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "devices/virtual/virtual_instrument.h"

namespace emulated {
namespace {

uint32_t LittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// Fields wider than a byte go low byte first: vendor 0x4348 is written as 0x48, 0x43. The length
// of 32 is 9 + 9 + 7 + 7 and has to follow any descriptor added or dropped.
std::vector<uint8_t> InstrumentDescriptors(const Identity& identity) {
  const uint16_t vendor = identity.vendor, product = identity.product;
  const uint8_t out = identity.out, in = identity.in;
  const uint8_t serial = identity.serial.empty() ? 0 : 3;
  return {// device: USB 1.1, class per interface, 8-byte control endpoint, one configuration, a serial string
          // or none
          18, 1, 0x10, 0x01, 0, 0, 0, 8, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8),
          static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8), 0x00, 0x01, 0, 0, serial, 1,
          // configuration 1: 32 bytes in all, one interface, bus powered, 100 mA
          9, 2, 32, 0, 1, 1, 0, 0x80, 50,
          // interface 0: two endpoints, vendor-specific
          9, 4, 0, 0, 2, 0xFF, 0x80, 0x02, 0,
          // bulk OUT and bulk IN (0x02 and 0x82 on the bridge), 64 bytes
          7, 5, out, 2, kPacket, 0, 0, 7, 5, in, 2, kPacket, 0, 0};
}

Instrument::~Instrument() {
  DropUrbs();
  for (UMockdevIoctlClient* client : gone) g_object_unref(client);
  if (claimer != nullptr) g_object_unref(claimer);
  if (handler != nullptr) g_object_unref(handler);
}

void Instrument::Release(Urb& urb) {
  umockdev_ioctl_data_unref(urb.data);
  g_object_unref(urb.client);
}

void Instrument::ClientsGone() {
  auto add = [this](UMockdevIoctlClient* client) {
    if (client != nullptr && std::find(gone.begin(), gone.end(), client) == gone.end())
      gone.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));  // never reused while here
  };
  add(claimer);
  for (auto* queue : {&waiting_in, &done})
    for (const Urb& urb : *queue) add(urb.client);
  Serve();
}

void Instrument::DropUrbs() {
  for (auto* queue : {&waiting_in, &done})
    for (Urb& urb : *queue) Release(urb);
  waiting_in.clear();
  done.clear();
}

// The queue's references move to done with the copies, so waiting_in is cleared without an unref.
// URBs already in done keep their status.
void Instrument::Disconnect() {
  removed = true;
  for (Urb urb : waiting_in) {
    urb.status = -ESHUTDOWN;
    urb.completed = clock->now();
    Finish(urb);
  }
  waiting_in.clear();
}

// Walks back from the end past later completions, so URBs with equal times stay in the order they
// finished. Submit relies on this: Serve may queue a reply ending at 2000 before the OUT URB that
// caused it, ending at 1000, is added, and the OUT URB still comes first.
void Instrument::Finish(Urb urb) {
  auto at = done.end();
  while (at != done.begin() && std::prev(at)->completed > urb.completed) --at;
  done.insert(at, urb);
}

void Instrument::Feed(const uint8_t* bytes, uint32_t count, uint64_t when) {
  uint32_t n = count;
  const int32_t accepted = VirtualDeviceWrite(slot, bytes, &n);
  if (stream_left > 0) {
    stream_left = accepted != 0 ? stream_left - std::min(stream_left, count) : 0;
    return;
  }
  if (accepted == 0 || count != 12) return;
  if (faults.stall_reply) {
    faults.stall_reply = false;
    halted_in = true;
    for (uint32_t i = 0; i < 1 + (LittleEndian32(bytes) == 0xA3 ? (LittleEndian32(bytes + 4) + 63) / 64 : 0);
         ++i) {
      uint32_t asked = kPacket;
      uint8_t dropped[kPacket];
      if (VirtualDeviceRead(slot, dropped, &asked) == 0) break;
    }
    return;
  }
  const uint32_t header = LittleEndian32(bytes);
  const uint32_t code = LittleEndian32(bytes + 4);
  uint32_t packets = 1;
  if (header == 0xA3) packets += (code + kPacket - 1) / kPacket;
  auto ready = std::chrono::steady_clock::now();
  if (faults.reply_late_ms >= 0) ready += std::chrono::milliseconds(faults.reply_late_ms);
  faults.reply_late_ms = -1;
  for (uint32_t i = 0; i < packets; ++i) {
    std::vector<uint8_t> packet(kPacket);
    uint32_t asked = kPacket;
    if (VirtualDeviceRead(slot, packet.data(), &asked) == 0) break;
    packet.resize(asked);
    // The block's last piece as long as its stated length leaves; the faults' short packets.
    if (header == 0xA3 && i == packets - 1 && code % kPacket != 0) packet.resize(code % kPacket);
    if (i == 0 && faults.short_reply >= 0)
      packet.resize(std::min<std::size_t>(packet.size(), faults.short_reply));
    if (header == 0xA3 && i > 0 && static_cast<int>(i - 1) == faults.short_piece)
      packet.resize(std::min<std::size_t>(packet.size(), static_cast<std::size_t>(faults.short_piece_bytes)));
    owed.push_back({std::move(packet), ready});
  }
  faults.short_reply = -1;
  if (header == 0xA3) faults.short_piece = -1;
  owed_from = when;
  // An acknowledged announcement: the stream of `code` bytes follows in writes of their own.
  if (header == 0xA2 && !owed.empty() && owed.back().bytes.size() >= 4 &&
      LittleEndian32(owed.back().bytes.data()) == 0x84)
    stream_left = code;
}

void Instrument::Serve() {
  const auto now = std::chrono::steady_clock::now();
  // The URBs of a client that is gone were killed at its close: they take nothing more.
  for (auto it = waiting_in.begin(); it != waiting_in.end();) {
    if (Gone(*it)) {
      Release(*it);
      it = waiting_in.erase(it);
    } else {
      ++it;
    }
  }
  if (faults.babble && owed.empty() && !removed) owed.push_back({std::vector<uint8_t>(kPacket, 0x5A), now});
  while (!waiting_in.empty() && !removed) {
    Urb urb = waiting_in.front();
    usbdevfs_urb* raw = Of(urb);
    if (halted_in || faults.stall_next_in) {
      faults.stall_next_in = false;
      halted_in = true;
      owed.clear();  // assumed: the bridge drops what it had queued
      urb.status = -EPIPE;
      urb.completed = clock->Schedule(urb.submitted, 1);
    } else {
      if (owed.empty() || owed.front().ready > now ||
          (faults.hang_after_in >= 0 && in_delivered >= faults.hang_after_in))
        return;
      if (faults.unplug_after_in >= 0 && in_delivered >= faults.unplug_after_in) {
        Disconnect();
        return;
      }
      int packets = 0;
      bool ended = false;  // by a short packet, or an overflow
      while (!owed.empty() && owed.front().ready <= now && urb.actual < raw->buffer_length &&
             !(faults.hang_after_in >= 0 && in_delivered >= faults.hang_after_in)) {
        const std::vector<uint8_t>& packet = owed.front().bytes;
        const int room = raw->buffer_length - urb.actual;
        const int n = std::min<int>(room, static_cast<int>(packet.size()));
        std::memcpy(static_cast<uint8_t*>(raw->buffer) + urb.actual, packet.data(),
                    static_cast<std::size_t>(n));
        urb.actual += n;
        if (static_cast<int>(packet.size()) > room) urb.status = -EOVERFLOW;
        ended = packet.size() < static_cast<std::size_t>(kPacket) || urb.status != 0;
        owed.pop_front();
        ++packets;
        ++in_delivered;
        if (faults.babble && owed.empty()) owed.push_back({std::vector<uint8_t>(kPacket, 0x5A), now});
        if (ended) break;
      }
      // As on a real bus, a URB completes when it is full or a short packet ends it; until then it keeps
      // what it took and waits for more.
      if (!ended && urb.actual < raw->buffer_length) {
        waiting_in.front() = urb;
        return;
      }
      urb.completed = clock->Schedule(std::max(urb.submitted, owed_from), packets);
    }
    waiting_in.pop_front();
    Finish(urb);
  }
}

void Instrument::Control(Urb& urb, uint8_t* buffer, int length) {
  const uint8_t type = buffer[0], request = buffer[1], index = buffer[2], kind = buffer[3];
  const uint8_t target = buffer[4];
  std::vector<uint8_t> answer;
  if (type == 0x80 && request == 6 && kind == 1) {
    answer.assign(descriptors.begin(), descriptors.begin() + 18);  // the device descriptor
  } else if (type == 0x80 && request == 6 && kind == 2 && index == 0) {
    answer.assign(descriptors.begin() + 18, descriptors.end());  // the configuration with all below it
  } else if (type == 0x80 && request == 6 && kind == 3 && index == 0) {
    answer = {4, 3, 0x09, 0x04};  // US English only
  } else if (type == 0x80 && request == 6 && kind == 3 && index == 3 && !serial.empty()) {
    answer = {static_cast<uint8_t>(2 + 2 * serial.size()), 3};
    for (char c : serial) answer.insert(answer.end(), {static_cast<uint8_t>(c), 0});
  } else if (type == 0x82 && request == 0 && (target == out_endpoint || target == in_endpoint)) {
    const bool halted = target == out_endpoint ? halted_out : halted_in;  // GET_STATUS(ENDPOINT)
    answer = {static_cast<uint8_t>(halted ? 1 : 0), 0};
  } else {
    urb.status = -EPIPE;
    return;
  }
  const int wanted = buffer[6] | buffer[7] << 8;
  const int n = std::min({wanted, length - 8, static_cast<int>(answer.size())});
  std::memcpy(buffer + 8, answer.data(), static_cast<std::size_t>(n));
  urb.actual = n;
}

// A client killed in the middle of an ioctl leaves memory that cannot be read: the ioctl fails.
gboolean Instrument::Unreadable(UMockdevIoctlClient* client) {
  umockdev_ioctl_client_complete(client, -1, EFAULT);
  return TRUE;
}

gboolean Instrument::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (data == nullptr) return Unreadable(client);
  auto* raw = reinterpret_cast<usbdevfs_urb*>(data->data);
  UMockdevIoctlData* buffer = nullptr;
  if (raw->buffer_length > 0) {
    buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                         static_cast<gsize>(raw->buffer_length), nullptr);
    if (buffer == nullptr) {
      umockdev_ioctl_data_unref(data);
      return Unreadable(client);
    }
  }
  Urb urb{data, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), 0, 0, clock->now(), 0};
  if (raw->type == USBDEVFS_URB_TYPE_BULK && raw->endpoint == in_endpoint) {
    waiting_in.push_back(urb);
    Serve();
  } else if (raw->type == USBDEVFS_URB_TYPE_BULK && raw->endpoint == out_endpoint) {
    const int packets = (raw->buffer_length + kPacket - 1) / kPacket;
    urb.completed = clock->Schedule(urb.submitted, packets);
    if (halted_out || faults.stall_next_out) {
      faults.stall_next_out = false;
      halted_out = true;
      urb.status = -EPIPE;
    } else {
      Feed(static_cast<const uint8_t*>(raw->buffer), static_cast<uint32_t>(raw->buffer_length),
           urb.completed);
      urb.actual = raw->buffer_length;
      Serve();
    }
    Finish(urb);
  } else if (raw->type == USBDEVFS_URB_TYPE_CONTROL && raw->buffer_length >= 8) {
    urb.completed = clock->Schedule(urb.submitted, 1);
    Control(urb, static_cast<uint8_t*>(raw->buffer), raw->buffer_length);
    Finish(urb);
  } else {
    urb.status = -EPIPE;  // unknown endpoints stall
    Finish(urb);
  }
  if (buffer != nullptr) umockdev_ioctl_data_unref(buffer);
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

gboolean Instrument::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  Serve();  // a late reply whose time has come (clients poll by reaping)
  // Completions of clients that are gone are dropped, as the kernel frees them at the close; each client
  // reaps only its own.
  for (auto it = done.begin(); it != done.end();) {
    if (Gone(*it)) {
      Release(*it);
      it = done.erase(it);
    } else {
      ++it;
    }
  }
  auto mine =
      std::find_if(done.begin(), done.end(), [client](const Urb& urb) { return urb.client == client; });
  // With the timing model, a URB that completes after the client's present is not there yet: the first
  // reap says so (the client then stops reaping and polls), the next one lets the time pass to it. So
  // the client never sees a completion ahead of the bus.
  const bool ahead = mine != done.end() && mine->completed > clock->now();
  if (mine == done.end() || (ahead && !future_refused)) {
    future_refused = ahead;
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  future_refused = false;
  Urb urb = *mine;
  done.erase(mine);
  Of(urb)->status = urb.status;
  Of(urb)->actual_length = urb.actual;
  clock->Reaped(urb.completed);
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  if (pointer == nullptr) {
    Release(urb);  // its process is gone
    return Unreadable(client);
  }
  umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  umockdev_ioctl_data_unref(pointer);
  Release(urb);
  return TRUE;
}

gboolean Instrument::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  for (auto it = waiting_in.begin(); it != waiting_in.end(); ++it) {
    if (it->client != client || it->data->client_addr != address) continue;
    Urb urb = *it;
    waiting_in.erase(it);
    urb.status = -ECONNRESET;  // as usb_unlink_urb gives it; what the URB took so far stays
    urb.completed = clock->now();
    Finish(urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);  // already completed
  return TRUE;
}

gboolean Instrument::Claim(UMockdevIoctlClient* client) {
  // The handler is not told when a client closes its node: a claim of a client gone counts for nothing.
  if (driver_bound || (claimer != nullptr && claimer != client && !Gone(claimer))) {
    umockdev_ioctl_client_complete(client, -1, EBUSY);
    return TRUE;
  }
  if (claimer != client) {
    if (claimer != nullptr) g_object_unref(claimer);
    claimer = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  }
  ++claims;
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

gboolean Instrument::DriverRequest(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg) {
  const bool ours = claimer != nullptr && !Gone(claimer);
  if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (data == nullptr) return Unreadable(client);
    auto* get = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    const std::string name = driver_bound ? kernel_driver : ours ? "usbfs" : "";
    if (get->interface != 0 || name.empty()) {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
    } else {
      std::snprintf(get->driver, sizeof get->driver, "%s", name.c_str());
      umockdev_ioctl_client_complete(client, 0, 0);
    }
    umockdev_ioctl_data_unref(data);
    return TRUE;
  }
  if (request == USBDEVFS_DISCONNECT_CLAIM) {
    // libusb's auto-detach: a driver other than usbfs is detached, then the interface claimed.
    if (driver_bound) driver_bound = false;
    return Claim(client);
  }
  // USBDEVFS_IOCTL: DISCONNECT detaches the kernel driver, CONNECT binds it again.
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
  if (data == nullptr) return Unreadable(client);
  const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
  const int code = command->ioctl_code;
  umockdev_ioctl_data_unref(data);
  if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    if (!driver_bound) {
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return TRUE;
    }
    driver_bound = false;
  } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
    if (!kernel_driver.empty() && !ours) driver_bound = true;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

void Instrument::Reset() {
  // Assumed, as it is not known of the bridge: a reset drops its queue and its halts, and ends a babble.
  ++resets;
  owed.clear();
  halted_in = halted_out = false;
  faults.babble = false;
  faults.stall_next_in = faults.stall_next_out = false;
  stream_left = 0;
}

gboolean Instrument::Handle(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> guard(*lock);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (removed) {
    if ((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && !done.empty())
      return Reap(client, arg);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, arg);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg);
    case USBDEVFS_CLAIMINTERFACE:
      return Claim(client);
    case USBDEVFS_RELEASEINTERFACE:
      if (claimer == client) {
        g_object_unref(claimer);
        claimer = nullptr;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      if (caps == nullptr) return Unreadable(client);
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      umockdev_ioctl_data_unref(caps);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
      UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      if (endpoint == nullptr) return Unreadable(client);
      const unsigned int address = *reinterpret_cast<unsigned int*>(endpoint->data);
      if (address == out_endpoint) halted_out = false;
      if (address == in_endpoint) halted_in = false;
      ++clear_halts;
      umockdev_ioctl_client_complete(client, 0, 0);
      umockdev_ioctl_data_unref(endpoint);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_IOCTL:
      return DriverRequest(client, request, arg);
    case USBDEVFS_RESET:
      Reset();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    default:
      std::fprintf(stderr, "emulated usb %s: ioctl 0x%lx not emulated\n", node.c_str(), request);
      return FALSE;
  }
}

// self is the raw pointer that Plug connected, so the Instrument has to outlive the handler's
// service.
gboolean Instrument::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<Instrument*>(self)->Handle(client);
}

}  // namespace emulated
