// The device information decoder on any 176 bytes, and the byte-to-word conversion on any count of any bytes,
// each over buffers of exactly the size they are promised.
#include "data/device_info.h"
#include "tests/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  SentinelBuffer block(176);
  input.Bytes(block.data(), block.size());
  Sentinel<DeviceInfo> record;
  quorvin::DecodeDeviceInfo(block.data(), record.get());
  CheckDeviceInfoRecord(true, record);  // decoded: the record is filled

  // Every byte of the input as the bytes to convert: count / 2 words, little-endian, an odd last byte
  // ignored.
  SentinelBuffer bytes(size);
  if (size != 0) std::memcpy(bytes.data(), data, size);
  const uint32_t count = static_cast<uint32_t>(size);
  SentinelBuffer words((count / 2) * 2);
  uint32_t converted = count;
  quorvin::BytesToWords(reinterpret_cast<uint16_t*>(words.data()), bytes.data(), converted);
  HOSTILE_CHECK(converted == count / 2, "word count");
  for (uint32_t i = 0; i < count / 2; ++i) {
    uint16_t word;
    std::memcpy(&word, words.data() + 2 * i, 2);
    HOSTILE_CHECK(word == (data[2 * i] | data[2 * i + 1] << 8), "a word other than its two bytes, low first");
  }
  return 0;
}
