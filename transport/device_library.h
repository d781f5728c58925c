// The one seam between the library and the instrument: the four functions of the device library as a table.
//
// Every layer above reaches the instrument only through a DeviceLibrary. The shipped library binds it to the
// imported QuorvinDev functions (exports/imported_device.cpp); tests bind it to the fake device library and
// tools to the virtual instrument. The table holds no state; each implementation keeps its own.
#pragma once

#include <cstdint>

#include "quorvin.h"     // QUORVIN_CALL
#include "quorvindev.h"  // the device contract's values
#include "transport/outcome.h"

namespace quorvin {

struct DeviceLibrary {
  // QUORVINDEV_OPEN_FAILED: cannot be opened; any other value: open. With QUORVINDEV_SLOT_QUERY: the slot
  // bitmap.
  uint32_t(QUORVIN_CALL* open)(uint32_t index);
  void(QUORVIN_CALL* close)(uint32_t index);
  // Sends *count bytes. Nonzero for success; the count written back is never examined.
  int32_t(QUORVIN_CALL* write)(uint32_t index, const void* data, uint32_t* count);
  // Asks for *count bytes, writes back how many arrived (at most *count). Nonzero for success.
  int32_t(QUORVIN_CALL* read)(uint32_t index, void* buffer, uint32_t* count);
};

// The value with which CH375OpenDevice reports a failed open, and the index that asks for the slot bitmap.
inline constexpr uint32_t kOpenFailed = QUORVINDEV_OPEN_FAILED;
inline constexpr uint32_t kSlotBitmapIndex = QUORVINDEV_SLOT_QUERY;

}  // namespace quorvin
