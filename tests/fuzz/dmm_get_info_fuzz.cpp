// DMMGetInfo against the hostile device: whatever arrives, a refused or failed reading leaves the record
// exactly as it was and a decoded one holds only values the record can hold.
#include "data/dmm_reading.h"
#include "tests/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const quorvin::DeviceHandle handle = input.Word32();
  const quorvin::DeviceLibrary device = hostile::Begin(input);
  Sentinel<DmmInfo> record;
  CheckDmmRecord(quorvin::DmmGetInfo(device, handle, record.get()), record);
  const uint32_t calls = hostile::Finish();
  if (quorvin::IsRefusedTransport(handle)) HOSTILE_CHECK(calls == 0, "a refused transport called the device");
  return 0;
}
