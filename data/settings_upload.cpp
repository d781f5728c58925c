/*
 * Reads the settings block and, only once that has succeeded, swaps the listed words in place.
 */
#include "data/settings_upload.h"

#include <utility>

#include "transport/block.h"

namespace quorvin {

void SwapHalves(uint8_t* word) {
  std::swap(word[0], word[2]);
  std::swap(word[1], word[3]);
}

Outcome UploadSetting(const DeviceLibrary& device, DeviceHandle handle, uint8_t* buffer) {
  if (buffer == nullptr) return false;
  if (!DevBulkRead(device, handle, kSettingsLength, kBlockSettings, buffer)) return false;
  // A second swap of the same word would undo the first, so each offset must occur once.
  for (uint32_t offset : kSwappedWordOffsets) SwapHalves(buffer + offset);
  return true;
}

}  // namespace quorvin
