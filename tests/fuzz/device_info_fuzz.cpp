// ZRGetDeviceInfo's operation against the hostile device: a failed read leaves the record exactly as it was,
// a successful one ends both texts within their fields and never writes bytes 50 and 51.
#include "data/device_info.h"
#include "tests/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const quorvin::DeviceHandle handle = input.Word32();
  const quorvin::DeviceLibrary device = hostile::Begin(input);
  Sentinel<DeviceInfo> record;
  CheckDeviceInfoRecord(quorvin::GetDeviceInfo(device, handle, record.get()), record);
  const uint32_t calls = hostile::Finish();
  if (quorvin::IsRefusedTransport(handle)) HOSTILE_CHECK(calls == 0, "a refused transport called the device");
  return 0;
}
