#include "transport/command.h"

namespace quorvin {
namespace {

// The transaction, inlined into each handle-level operation: a call fewer on every command.
[[gnu::always_inline]] inline int32_t Exchange(const DeviceLibrary& device, uint32_t index, uint32_t header,
                                               uint32_t code, uint32_t value, ReplyArea reply) {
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

}  // namespace

int32_t UsbExchange(const DeviceLibrary& device, uint32_t index, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply) {
  return Exchange(device, index, header, code, value, reply);
}

int32_t DevSet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value) {
  if (IsRefusedTransport(handle)) return 1;
  // Only the reply word is looked at, so only it needs to start zero: a reply shorter than four bytes then
  // reads as it would from a zero-filled area.
  std::array<uint8_t, kReplyAreaSize> area;
  std::memset(area.data(), 0, sizeof(uint32_t));
  if (Exchange(device, DeviceIndexOf(handle), kHeaderSet, code, value, area) == 0) return 1;
  return ReplyWord(area) == kAckCode ? 0 : 1;
}

int32_t DevGet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value,
               ReplyArea reply) {
  if (IsRefusedTransport(handle)) return 1;
  return Exchange(device, DeviceIndexOf(handle), kHeaderGet, code, value, reply) != 0 ? 0 : 1;
}

int32_t DevExchange(const DeviceLibrary& device, DeviceHandle handle, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply) {
  if (IsRefusedTransport(handle)) return 0;
  return Exchange(device, DeviceIndexOf(handle), header, code, value, reply);
}

}  // namespace quorvin
