// The transaction layer against the hostile device: command exchanges, block reads of any length and block
// number, chunked writes of any length, the device listing and the connection check.
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_support.h"
#include "transport/block.h"
#include "transport/command.h"
#include "transport/discovery.h"

using namespace quorvin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const uint8_t operation = input.Byte();
  const DeviceHandle handle = input.Word32();
  const uint32_t code = input.Word32();
  const uint32_t value = input.Word32();
  const uint32_t length = input.Word32() % 70000;  // up to the largest stream the library sends, and beyond
  const uint32_t block = input.Byte();
  const DeviceLibrary device = hostile::Begin(input);

  switch (operation % 6) {
    case 0: {
      const bool acknowledged = DevSet(device, handle, code, value);
      if (IsRefusedTransport(handle)) HOSTILE_CHECK(!acknowledged, "a refused transport acknowledged");
      break;
    }
    case 1:
    case 2: {
      Sentinel<std::array<uint8_t, kReplyAreaSize>> area;
      const bool exchanged = operation % 6 == 1 ? DevGet(device, handle, code, value, *area)
                                                : DevExchange(device, handle, kHeaderGet, code, value, *area);
      if (IsRefusedTransport(handle))
        HOSTILE_CHECK(!exchanged && area.Untouched(), "a refused exchange succeeded or wrote the area");
      break;
    }
    case 3: {
      // Exactly `length` bytes, so that a read past them shows.
      SentinelBuffer buffer(length);
      const bool read = DevBulkRead(device, handle, length, block, buffer.data());
      if (!read) HOSTILE_CHECK(buffer.Untouched(), "a failed block read wrote the caller's buffer");
      break;
    }
    case 4: {
      SentinelBuffer stream(length);
      const bool written = DevBulkWrite(device, handle, stream.data(), length);
      if (IsRefusedTransport(handle)) HOSTILE_CHECK(!written, "a refused transport wrote a stream");
      HOSTILE_CHECK(stream.Untouched(), "a chunked write changed its data");
      break;
    }
    default: {
      SentinelBuffer list(kSlotCount);
      const int32_t present = EnumerateSlots(device, list.data());
      int32_t ones = 0;
      for (uint32_t i = 0; i < kSlotCount; ++i) {
        HOSTILE_CHECK(list.data()[i] <= 1, "a device list byte other than 0 or 1");
        ones += list.data()[i];
      }
      HOSTILE_CHECK(present == ones, "device count");
      const bool connected = IndexCheckConnect(device, code);
      if (code == kSlotBitmapIndex) HOSTILE_CHECK(!connected, "the slot query counted as an instrument");
      break;
    }
  }
  const uint32_t calls = hostile::Finish();
  if (operation % 6 <= 4 && IsRefusedTransport(handle))
    HOSTILE_CHECK(calls == 0, "a refused transport called");
  return 0;
}
