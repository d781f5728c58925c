// The four device functions over the registry (see devices/usb/usb_device.h).
#include "devices/usb/usb_device.h"
#include "devices/usb/usb_registry.h"
#include "quorvindev.h"

extern "C" {

// Returns the index itself on success; the slot query index returns a bitmap of the instruments
// present instead.
uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  return usbdev::Registry::The().Open(index);
}

void QUORVIN_CALL CH375CloseDevice(uint32_t index) {
  usbdev::Registry::The().Close(index);
}

// Returns 1 or 0; after a failed transfer `count` still tells how many bytes went.
int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count) {
  return usbdev::Registry::The().Write(index, data, count);
}

int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count) {
  return usbdev::Registry::The().Read(index, buffer, count);
}

}  // extern "C"
