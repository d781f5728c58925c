#include "transport/command.h"

namespace quorvin {
namespace {

// The transaction, inlined into each handle-level operation: a call fewer on every command.
[[gnu::always_inline]] inline Outcome Exchange(const DeviceLibrary& device, uint32_t index, uint32_t header,
                                               uint32_t code, uint32_t value, ReplyArea reply) {
  const CommandPacket packet = MakeCommandPacket(header, code, value);
  if (!IndexOpen(device, index)) return false;
  if (!IndexWrite(device, index, packet.data(), kPacketSize)) {
    IndexClose(device, index);
    return false;
  }
  uint32_t count = kReplyAreaSize;
  const bool read = IndexRead(device, index, reply.data(), count);
  IndexClose(device, index);
  return read;  // the delivered count is not examined: a short reply is still a reply
}

}  // namespace

Outcome IndexExchange(const DeviceLibrary& device, uint32_t index, uint32_t header, uint32_t code,
                      uint32_t value, ReplyArea reply) {
  return Exchange(device, index, header, code, value, reply);
}

Outcome DevSet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value) {
  if (IsRefusedTransport(handle)) return false;
  // Only the reply word is looked at, so only it needs to start zero: a reply shorter than four bytes then
  // reads as it would from a zero-filled area.
  std::array<uint8_t, kReplyAreaSize> area;
  std::memset(area.data(), 0, sizeof(uint32_t));
  if (!Exchange(device, DeviceIndexOf(handle), kHeaderSet, code, value, area)) return false;
  return ReplyWord(area) == kAckCode;
}

Outcome DevGet(const DeviceLibrary& device, DeviceHandle handle, uint32_t code, uint32_t value,
               ReplyArea reply) {
  if (IsRefusedTransport(handle)) return false;
  return Exchange(device, DeviceIndexOf(handle), kHeaderGet, code, value, reply);
}

Outcome DevExchange(const DeviceLibrary& device, DeviceHandle handle, uint32_t header, uint32_t code,
                    uint32_t value, ReplyArea reply) {
  if (IsRefusedTransport(handle)) return false;
  return Exchange(device, DeviceIndexOf(handle), header, code, value, reply);
}

}  // namespace quorvin
