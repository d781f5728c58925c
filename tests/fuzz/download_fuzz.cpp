// The waveform download against the hostile device with any count: only count & 0xFFFF samples are read from
// a buffer of exactly that size, and none of them is changed.
#include "data/generator.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const quorvin::DeviceHandle handle = input.Word32();
  const int32_t count = static_cast<int32_t>(input.Word32());
  const quorvin::DeviceLibrary device = hostile::Begin(input);
  SentinelBuffer samples(2 * (static_cast<uint32_t>(count) & 0xFFFFu));
  const bool written =
      quorvin::Download(device, handle, count, reinterpret_cast<const uint16_t*>(samples.data()));
  HOSTILE_CHECK(samples.Untouched(), "the download changed the caller's samples");
  const uint32_t calls = hostile::Finish();
  if (quorvin::IsRefusedTransport(handle))
    HOSTILE_CHECK(calls == 0 && !written, "a refused transport called the device or wrote");
  return 0;
}
