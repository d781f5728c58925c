#include "exports/imported_device.h"

#include "quorvindev.h"

namespace quorvin {

DeviceLibrary ImportedDevice() {
  return {&CH375OpenDevice, &CH375CloseDevice, &CH375WriteData, &CH375ReadData};
}

}  // namespace quorvin
