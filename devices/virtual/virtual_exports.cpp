// The virtual instrument under the device library's own names, for the shared build
// (sim/libquorvindev.so.1 / bin/sim/QuorvinDev.DLL).
#include "devices/virtual/virtual_instrument.h"
#include "quorvindev.h"

extern "C" {

uint32_t QUORVIN_CALL CH375OpenDevice(uint32_t index) {
  return VirtualDeviceOpen(index);
}
void QUORVIN_CALL CH375CloseDevice(uint32_t index) {
  VirtualDeviceClose(index);
}
int32_t QUORVIN_CALL CH375WriteData(uint32_t index, const void* data, uint32_t* count) {
  return VirtualDeviceWrite(index, data, count);
}
int32_t QUORVIN_CALL CH375ReadData(uint32_t index, void* buffer, uint32_t* count) {
  return VirtualDeviceRead(index, buffer, count);
}

}  // extern "C"
