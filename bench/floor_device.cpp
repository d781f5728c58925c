// The floor device: a device library that answers at once, so that what is measured above it is the cost of
// the code that calls it. Every open succeeds (the slot query reports slot 0), every write is taken, and
// every read delivers what it asks for from one fixed 64-byte reply: an acknowledgement in its first word and
// a voltage reading in the meter frame's places, so that the calls above it take their successful paths.
#include <cstring>

#include "quorvindev.h"

namespace {

constexpr uint32_t kSlotZeroPresent = QUORVINDEV_SLOT_BITS(0, QUORVINDEV_SLOT_PRESENT);

// clang-format off
constexpr uint8_t kReply[64] = {
    0x84, 0x00, 0x00, 0x00,  // reply word: the acknowledgement
    0x31, 0x32, 0x30, 0x31,  // digits and point character of a meter frame
    0x10, 0x00, 0x00, 0x80,  // status bytes: DC, voltage
};
// clang-format on

}  // namespace

extern "C" {

QUORVINDEV_API uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  return index == QUORVINDEV_SLOT_QUERY ? kSlotZeroPresent : 0;
}

QUORVINDEV_API void QUORVIN_CALL CH375CloseDevice(uint32_t /*index*/) {}

QUORVINDEV_API int32_t QUORVIN_CALL CH375WriteData(uint32_t /*index*/, const void* /*data*/,
                                                   uint32_t* /*count*/) {
  return 1;
}

QUORVINDEV_API int32_t QUORVIN_CALL CH375ReadData(uint32_t /*index*/, void* buffer, uint32_t* count) {
  const uint32_t delivered = *count < sizeof kReply ? *count : sizeof kReply;
  std::memcpy(buffer, kReply, delivered);
  *count = delivered;
  return 1;
}

}  // extern "C"
