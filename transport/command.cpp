#include "transport/command.h"

namespace quorvin {

void StoreLittleEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

CommandPacket MakeCommandPacket(uint32_t header, uint32_t code, uint32_t value) {
  CommandPacket packet{};
  packet[0] = static_cast<uint8_t>(header);
  StoreLittleEndian32(&packet[4], code);
  StoreLittleEndian32(&packet[8], value);
  return packet;
}

uint32_t ReplyWord(std::span<const uint8_t, kReplyAreaSize> reply) {
  return static_cast<uint32_t>(reply[0]) | static_cast<uint32_t>(reply[1]) << 8 |
         static_cast<uint32_t>(reply[2]) << 16 | static_cast<uint32_t>(reply[3]) << 24;
}

int32_t UsbOpen(const DeviceLibrary& device, uint32_t index) {
  return device.open(index) != kOpenFailed ? 1 : 0;
}

int32_t UsbClose(const DeviceLibrary& device, uint32_t index) {
  device.close(index);
  return 1;
}

int32_t UsbWrite(const DeviceLibrary& device, uint32_t index, const void* data, uint32_t length) {
  uint32_t count = length;
  return device.write(index, data, &count) != 0 ? 1 : 0;
}

int32_t UsbRead(const DeviceLibrary& device, uint32_t index, void* buffer, uint32_t& count) {
  return device.read(index, buffer, &count) != 0 ? 1 : 0;
}

int32_t UsbExchange(const DeviceLibrary& device, uint32_t index, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply) {
  const CommandPacket packet = MakeCommandPacket(header, code, value);
  if (UsbOpen(device, index) == 0) return 0;
  if (UsbWrite(device, index, packet.data(), kPacketSize) == 0) {
    UsbClose(device, index);
    return 0;
  }
  uint32_t count = kReplyAreaSize;
  const int32_t result = UsbRead(device, index, reply.data(), count);
  UsbClose(device, index);
  return result;  // the delivered count is not examined: a short reply is still a reply
}

int32_t DevSet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value) {
  if (IsRefusedTransport(handle)) return 1;
  std::array<uint8_t, kReplyAreaSize> area{};
  if (UsbExchange(device, DeviceIndexOf(handle), kHeaderSet, code, value, area) == 0) return 1;
  return ReplyWord(area) == kAckCode ? 0 : 1;
}

int32_t DevGet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value,
               ReplyArea reply) {
  if (IsRefusedTransport(handle)) return 1;
  return UsbExchange(device, DeviceIndexOf(handle), kHeaderGet, code, value, reply) != 0 ? 0 : 1;
}

int32_t DevExchange(const DeviceLibrary& device, DeviceHandle handle, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply) {
  if (IsRefusedTransport(handle)) return 0;
  return UsbExchange(device, DeviceIndexOf(handle), header, code, value, reply);
}

}  // namespace quorvin
