// Device handles and the command transaction.
//
// A command is one 12-byte packet, sent in one write:
//
//   offset 0     header (0xA0 set, 0xA1 get, 0xA2 bulk-write announcement, 0xA3 block-read request)
//   offset 1-3   zero
//   offset 4-7   code, 32-bit little-endian
//   offset 8-11  value, 32-bit little-endian
//
// and answered by up to 64 bytes; the first four of them, little-endian, are the reply word, and 0x84 in the
// whole word is the acknowledgement. One transaction = open, write, read 64, close; a close follows every
// successful open and none follows a failed one.
//
// Two layers: the Index... operations address the instrument by its bare device index, through whichever
// device library the DeviceLibrary binds (the USB one, the virtual instrument, a test's fake); the Dev...
// operations take a DeviceHandle, refuse transport fields 1 and 2 without touching the device library, and
// hand handle & 0xFFFF to the Index layer. Nothing here allocates.
//
// Every operation of the core (transport, commands, data) answers in one vocabulary, an Outcome
// (transport/outcome.h): true when it did what it says, false when it did not. The exports' own result
// conventions (0 for success in most, 1 in a few) are applied only by the export shims, from the manifest's
// result column (exports/abi_result.h).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "transport/device_library.h"

namespace quorvin {

using DeviceHandle = uint32_t;

inline constexpr uint32_t kHeaderSet = 0xA0;
inline constexpr uint32_t kHeaderGet = 0xA1;
inline constexpr uint32_t kHeaderBulkWrite = 0xA2;
inline constexpr uint32_t kHeaderBulkRead = 0xA3;
inline constexpr uint32_t kAckCode = 0x84;

inline constexpr std::size_t kPacketSize = 12;
inline constexpr std::size_t kReplyAreaSize = 64;

using CommandPacket = std::array<uint8_t, kPacketSize>;
// A caller-prepared 64-byte area that receives a reply; only the read writes into it.
using ReplyArea = std::span<uint8_t, kReplyAreaSize>;

// Transport fields 1 and 2 name paths this library does not have.
constexpr bool IsRefusedTransport(DeviceHandle handle) {
  const uint32_t transport = handle >> 16;
  return transport == 1 || transport == 2;
}
constexpr uint32_t DeviceIndexOf(DeviceHandle handle) {
  return handle & 0xFFFFu;
}

// The packet and the reply word are little-endian, as the host is: each word is one plain store or load.
static_assert(std::endian::native == std::endian::little, "packets are built with the host's own stores");

inline void StoreLittleEndian32(uint8_t* bytes, uint32_t value) {
  std::memcpy(bytes, &value, sizeof value);
}

// The header word (the header's low byte, then three zero bytes), the code and the value: three word stores.
inline CommandPacket MakeCommandPacket(uint32_t header, uint32_t code, uint32_t value) {
  CommandPacket packet;
  StoreLittleEndian32(&packet[0], header & 0xFFu);
  StoreLittleEndian32(&packet[4], code);
  StoreLittleEndian32(&packet[8], value);
  return packet;
}

// Bytes 0-3 of a reply, little-endian.
inline uint32_t ReplyWord(std::span<const uint8_t, kReplyAreaSize> reply) {
  uint32_t word;
  std::memcpy(&word, reply.data(), sizeof word);
  return word;
}

// ---- Index level: true when the device library reports success --------------------------------------------
inline Outcome IndexOpen(const DeviceLibrary& device, uint32_t index) {
  return device.open(index) != kOpenFailed;
}
inline void IndexClose(const DeviceLibrary& device, uint32_t index) {
  device.close(index);
}
// The count handed over is not looked at after the call.
inline Outcome IndexWrite(const DeviceLibrary& device, uint32_t index, const void* data, uint32_t length) {
  uint32_t count = length;
  return device.write(index, data, &count) != 0;
}
inline Outcome IndexRead(const DeviceLibrary& device, uint32_t index, void* buffer, uint32_t& count) {
  return device.read(index, buffer, &count) != 0;
}
// Open, write the packet, read 64 bytes into `reply`, close: true when all of it succeeded.
Outcome IndexExchange(const DeviceLibrary& device, uint32_t index, uint32_t header, uint32_t code,
                      uint32_t value, ReplyArea reply);

// ---- Handle level -----------------------------------------------------------------------------------------
// Set command with an area of its own: true when the instrument acknowledged.
Outcome DevSet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value);
// Get command into the caller's area, no acknowledgement test: true when exchanged.
Outcome DevGet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value,
               ReplyArea reply);
// Any header into the caller's area, no acknowledgement test: true when exchanged.
Outcome DevExchange(const DeviceLibrary& device, DeviceHandle handle, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply);

}  // namespace quorvin
