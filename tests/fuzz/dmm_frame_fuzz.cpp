// The frame decoder on any 22 bytes: a refused frame writes nothing, a decoded one holds only values the
// record can hold.
#include "data/dmm_reading.h"
#include "tests/fuzz/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  SentinelBuffer frame(quorvin::kDmmFrameLength);
  input.Bytes(frame.data(), frame.size());
  Sentinel<DmmInfo> record;
  CheckDmmRecord(quorvin::DecodeDmmFrame(frame.data(), record.get()), record);
  return 0;
}
