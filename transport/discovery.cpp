#include "transport/discovery.h"

#include "transport/command.h"

namespace quorvin {

int32_t EnumerateSlots(const DeviceLibrary& device, uint8_t* list) {
  if (list == nullptr) return 0;
  const uint32_t bitmap = device.open(kSlotBitmapIndex);
  int32_t present = 0;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    const bool here = QUORVINDEV_SLOT_CODE(bitmap, slot) == QUORVINDEV_SLOT_PRESENT;
    list[slot] = here ? 1 : 0;
    present += here ? 1 : 0;
  }
  return present;
}

Outcome IndexCheckConnect(const DeviceLibrary& device, uint32_t index) {
  // The slot query's index is not an instrument: the open would answer with the bitmap, read as "open",
  // and the close that followed would close what was never opened.
  if (index == kSlotBitmapIndex) return false;
  if (!IndexOpen(device, index)) return false;
  IndexClose(device, index);
  return true;
}

}  // namespace quorvin
