#include "transport/discovery.h"

#include "transport/command.h"

namespace quorvin {

int32_t UsbEnumerate(const DeviceLibrary& device, uint8_t* list) {
  const uint32_t bitmap = device.open(kSlotBitmapIndex);
  int32_t present = 0;
  for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
    const bool here = ((bitmap >> (2 * slot)) & 3u) == 1u;
    list[slot] = here ? 1 : 0;
    present += here ? 1 : 0;
  }
  return present;
}

int32_t UsbCheckConnect(const DeviceLibrary& device, uint32_t index) {
  // 0xFFFFFFFF is the slot query, not an instrument: the open would answer with the bitmap, read as "open",
  // and the close that followed would close what was never opened.
  if (index == kSlotBitmapIndex) return 1;
  if (UsbOpen(device, index) == 0) return 1;
  UsbClose(device, index);
  return 0;
}

}  // namespace quorvin
