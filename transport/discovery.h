// Device discovery and connection checks.
//
// CH375OpenDevice(QUORVINDEV_SLOT_QUERY) answers with a slot bitmap: slot i (0-15) has the 2-bit code
// QUORVINDEV_SLOT_CODE(bitmap, i), and QUORVINDEV_SLOT_PRESENT alone means an instrument is there. The query
// is not followed by a close.
#pragma once

#include <cstdint>

#include "quorvin.h"
#include "transport/device_library.h"

namespace quorvin {

inline constexpr uint32_t kSlotCount = QUORVINDEV_SLOT_COUNT;
static_assert(kSlotCount == QUORVIN_DEVICE_LIST_SIZE, "the device list has a byte for every slot");

// Writes all 16 bytes of `list` (1 present, 0 not) and returns the number present; a null `list` gives 0
// without asking the device library anything.
int32_t EnumerateSlots(const DeviceLibrary& device, uint8_t* list);
// True when the instrument at the bare device index opens (and is closed again).
Outcome IndexCheckConnect(const DeviceLibrary& device, uint32_t index);

}  // namespace quorvin
