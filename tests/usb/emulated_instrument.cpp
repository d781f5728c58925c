/*
 * Answers the usbfs ioctls of one emulated USB device. Handle dispatches each request; Submit
 * passes the bytes of a bulk OUT URB through Feed to the virtual instrument, and Serve fills
 * waiting IN URBs from the packets that Feed collected. Either side can come first, so Serve runs
 * after an IN URB arrives and after an OUT write. Finished URBs go through Finish into done,
 * ordered by completion time, until Reap hands them back. A queued URB carries one reference to
 * its ioctl data, released by Reap or, if never reaped, by DropUrbs.
 */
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
  if (claimer != nullptr) g_object_unref(claimer);
  if (handler != nullptr) g_object_unref(handler);
}

void Instrument::DropUrbs() {
  for (auto* queue : {&waiting_in, &done})
    for (Urb& urb : *queue) umockdev_ioctl_data_unref(urb.data);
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
    // Bytes of an announced stream only count down and no reply is read for them: 100 left and
    // writes of 64 and 36 end at 0. A refused write abandons the stream.
    stream_left = accepted != 0 ? stream_left - std::min(stream_left, count) : 0;
    return;
  }
  if (accepted == 0 || count != 12) return;
  const uint32_t header = LittleEndian32(bytes);
  const uint32_t code = LittleEndian32(bytes + 4);
  uint32_t packets = 1;
  // The second word counts bytes here, rounded up to whole packets: 100 gives 1 + 2 = 3 packets, 0
  // gives just the one. It is an upper limit, as a read that returns 0 ends the loop.
  if (header == 0xA3) packets += (code + kPacket - 1) / kPacket;
  for (uint32_t i = 0; i < packets; ++i) {
    std::vector<uint8_t> packet(kPacket);
    uint32_t asked = kPacket;
    if (VirtualDeviceRead(slot, packet.data(), &asked) == 0) break;
    packet.resize(asked);
    owed.push_back(std::move(packet));
  }
  owed_from = when;
  // An acknowledged announcement: the stream of `code` bytes follows in writes of their own.
  if (header == 0xA2 && !owed.empty() && owed.back().size() >= 4 &&
      LittleEndian32(owed.back().data()) == 0x84)
    stream_left = code;
}

void Instrument::Serve() {
  while (!waiting_in.empty() && !removed) {
    Urb urb = waiting_in.front();
    usbdevfs_urb* raw = Of(urb);
    // A stall fault fires once but leaves the endpoint halted, so this and every later IN URB
    // fails with -EPIPE until CLEAR_HALT resets halted_in.
    if (halted_in || faults.stall_next_in) {
      faults.stall_next_in = false;
      halted_in = true;
      owed.clear();  // the instrument drops what it had queued
      urb.status = -EPIPE;
      urb.completed = clock->Schedule(urb.submitted, 1);
    } else {
      // Returning leaves the URB at the front of the queue for the next call. Both fault limits
      // count packets, not URBs, and are checked only between URBs and with a packet owed, so a
      // URB that takes three packets can pass a limit of 1.
      if (owed.empty() || (faults.hang_after_in >= 0 && in_delivered >= faults.hang_after_in)) return;
      if (faults.unplug_after_in >= 0 && in_delivered >= faults.unplug_after_in) {
        // Disconnect has already moved this URB to done with the others; finishing the local copy
        // too would release its data twice.
        Disconnect();
        return;
      }
      int packets = 0;
      // A packet under 64 bytes ends the transfer, as does an empty queue: with a 128-byte buffer
      // and packets of 64 and 10 owed, the URB completes with 74.
      while (!owed.empty() && urb.actual < raw->buffer_length) {
        const std::vector<uint8_t>& packet = owed.front();
        const int room = raw->buffer_length - urb.actual;
        const int n = std::min<int>(room, static_cast<int>(packet.size()));
        std::memcpy(static_cast<uint8_t*>(raw->buffer) + urb.actual, packet.data(),
                    static_cast<std::size_t>(n));
        urb.actual += n;
        if (static_cast<int>(packet.size()) > room) urb.status = -EOVERFLOW;
        const bool short_packet = packet.size() < static_cast<std::size_t>(kPacket);
        owed.pop_front();
        ++packets;
        ++in_delivered;
        if (short_packet || urb.status != 0) break;
      }
      urb.completed = clock->Schedule(std::max(urb.submitted, owed_from), packets);
    }
    waiting_in.pop_front();
    Finish(urb);
  }
}

void Instrument::Control(Urb& urb, uint8_t* buffer, int length) {
  const bool get_string = buffer[0] == 0x80 && buffer[1] == 6 && buffer[3] == 3;
  const uint8_t index = buffer[2];
  std::vector<uint8_t> descriptor;
  if (get_string && index == 0) {
    descriptor = {4, 3, 0x09, 0x04};  // US English only
  } else if (get_string && index == 3 && !serial.empty()) {
    // Two header bytes, then each character as UTF-16 with a zero high byte, so a serial of 3
    // characters gives length 8. The length is a single byte, which limits a serial to 126
    // characters.
    descriptor = {static_cast<uint8_t>(2 + 2 * serial.size()), 3};
    for (char c : serial) descriptor.insert(descriptor.end(), {static_cast<uint8_t>(c), 0});
  } else {
    urb.status = -EPIPE;
    return;
  }
  const int wanted = buffer[6] | buffer[7] << 8;
  const int n = std::min({wanted, length - 8, static_cast<int>(descriptor.size())});
  std::memcpy(buffer + 8, descriptor.data(), static_cast<std::size_t>(n));
  urb.actual = n;
}

// The ioctl itself succeeds even when the transfer fails; the failure travels in the URB's status,
// seen at reap. The reference to data passes to the queued Urb, while the one to buffer ends here.
gboolean Instrument::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  auto* raw = reinterpret_cast<usbdevfs_urb*>(data->data);
  UMockdevIoctlData* buffer = nullptr;
  if (raw->buffer_length > 0)
    buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                         static_cast<gsize>(raw->buffer_length), nullptr);
  Urb urb{data, 0, 0, clock->now(), 0};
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
  // With the timing model, a URB that completes after the client's present is not there yet: the first
  // reap says so (the client then stops reaping and polls), the next one lets the time pass to it. So
  // the client never sees a completion ahead of the bus.
  const bool ahead = !done.empty() && done.front().completed > clock->now();
  // With the time at 0 and the first completion at 2000, the first reap gets EAGAIN; the second
  // gets the URB and moves the clock to 2000.
  if (done.empty() || (ahead && !future_refused)) {
    future_refused = ahead;
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  future_refused = false;
  Urb urb = done.front();
  done.pop_front();
  Of(urb)->status = urb.status;
  Of(urb)->actual_length = urb.actual;
  clock->Reaped(urb.completed);
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
  umockdev_ioctl_client_complete(client, 0, 0);
  umockdev_ioctl_data_unref(pointer);
  umockdev_ioctl_data_unref(urb.data);
  return TRUE;
}

// Only IN URBs can still be pending, as OUT and control URBs finish inside Submit. The client's
// address is only compared, not followed. A cancelled URB still has to be reaped, with -ENOENT.
gboolean Instrument::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  for (auto it = waiting_in.begin(); it != waiting_in.end(); ++it) {
    if (it->data->client_addr != address) continue;
    Urb urb = *it;
    waiting_in.erase(it);
    urb.status = -ENOENT;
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
  if (claimer != nullptr && claimer != client && umockdev_ioctl_client_get_connected(claimer)) {
    umockdev_ioctl_client_complete(client, -1, EBUSY);
    return TRUE;
  }
  if (claimer != client) {
    if (claimer != nullptr) g_object_unref(claimer);
    // Holding a reference keeps the claimer's address from being reused, so comparing pointers
    // stays reliable. A repeated claim by the same client succeeds and counts again.
    claimer = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  }
  ++claims;
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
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
      *reinterpret_cast<guint32*>(caps->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      umockdev_ioctl_data_unref(caps);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
      UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
      const unsigned int address = *reinterpret_cast<unsigned int*>(endpoint->data);
      if (address == out_endpoint) halted_out = false;
      if (address == in_endpoint) halted_in = false;
      ++clear_halts;
      umockdev_ioctl_client_complete(client, 0, 0);
      umockdev_ioctl_data_unref(endpoint);
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESET:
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
