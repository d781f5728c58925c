// The exported screen capture.
#include "data/file_writer.h"
#include "data/screen_capture.h"
#include "exports/imported_device.h"
#include "quorvin.h"

// Passes handle and fileName unchanged to quorvin::ScreenShoot, adding the imported device and the
// system file writer.
extern "C" QUORVIN_API int32_t QUORVIN_CALL ZRScreenShoot(uint32_t handle, const char* fileName) {
  return quorvin::ScreenShoot(quorvin::ImportedDevice(), quorvin::SystemFileWriter(), handle, fileName);
}
