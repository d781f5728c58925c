// The fake under the device library's own names, for the shared build (libquorvindev.so.1 / QuorvinDev.DLL).
#include "devices/fake/fake_device.h"
#include "quorvindev.h"

extern "C" {

uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  return FakeDeviceOpen(index);
}
void QUORVIN_CALL CH375CloseDevice(uint32_t index) {
  FakeDeviceClose(index);
}
int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count) {
  return FakeDeviceWrite(index, data, count);
}
int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count) {
  return FakeDeviceRead(index, buffer, count);
}

}  // extern "C"
