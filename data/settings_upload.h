// Oscilloscope settings upload: block 3, 10116 bytes, read straight into the caller's buffer; then the two
// 16-bit halves of 39 of its 32-bit words are exchanged (bytes b0 b1 b2 b3 become b2 b3 b0 b1). Every
// other byte reaches the caller as the instrument sent it.
//
// The exchanged words start at these byte offsets, all within the first 484 bytes:
//   run 1  for j = 0..3: 12, 20, 28, 192, 200, 208, each + 44j
//   run 2  for k = 0..2: 388 + 16k
//   run 3  for k = 0..3: 424, 428, 432, each + 16k
#pragma once

#include <array>
#include <cstdint>

#include "quorvin.h"
#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kSettingsLength = QUORVIN_SETTINGS_SIZE;  // 10116

namespace settings_detail {

constexpr std::array<uint32_t, 39> BuildSwappedWordOffsets() {
  std::array<uint32_t, 39> offsets{};
  std::size_t next = 0;
  for (uint32_t j = 0; j < 4; ++j)
    for (uint32_t group : {12u, 192u})
      for (uint32_t word = 0; word < 3; ++word) offsets[next++] = group + 8 * word + 44 * j;
  for (uint32_t k = 0; k < 3; ++k) offsets[next++] = 388 + 16 * k;
  for (uint32_t k = 0; k < 4; ++k)
    for (uint32_t word = 0; word < 3; ++word) offsets[next++] = 424 + 4 * word + 16 * k;
  return offsets;
}

constexpr bool EachWordOnceWithinTheHead(const std::array<uint32_t, 39>& offsets) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] % 4 != 0 || offsets[i] + 4 > 484) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (offsets[j] == offsets[i]) return false;
  }
  return true;
}

}  // namespace settings_detail

inline constexpr std::array<uint32_t, 39> kSwappedWordOffsets = settings_detail::BuildSwappedWordOffsets();
static_assert(settings_detail::EachWordOnceWithinTheHead(kSwappedWordOffsets));

// Exchanges the 16-bit halves of the 4 bytes at `word`, in place.
void SwapHalves(uint8_t* word);

// True when the block was read into `buffer` (10116 bytes) and its words exchanged; false when the read
// failed, the buffer then as it was. A null buffer fails without asking the device library anything.
Outcome UploadSetting(const DeviceLibrary& device, DeviceHandle handle, uint8_t* buffer);

}  // namespace quorvin
