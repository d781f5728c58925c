// DSOUploadSetting's operation against the hostile device, into a buffer of exactly 10116 bytes: a failed
// read leaves it exactly as it was.
#include "data/settings_upload.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const quorvin::DeviceHandle handle = input.Word32();
  const quorvin::DeviceLibrary device = hostile::Begin(input);
  SentinelBuffer buffer(10116);
  const bool uploaded = quorvin::UploadSetting(device, handle, buffer.data());
  if (!uploaded) HOSTILE_CHECK(buffer.Untouched(), "a failed upload wrote the caller's buffer");
  const uint32_t calls = hostile::Finish();
  if (quorvin::IsRefusedTransport(handle)) HOSTILE_CHECK(calls == 0, "a refused transport called the device");
  return 0;
}
