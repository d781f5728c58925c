// What every multimeter reading and device information record must satisfy after a call, whatever the device
// sent: a failed call leaves the record exactly as it was; a successful one keeps every field within the
// values the record can hold and never writes the alignment gaps.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvin.h"
#include "tests/fuzz/fuzz_support.h"

inline void CheckDmmRecord(bool decoded, const Sentinel<DmmInfo>& sentinel) {
  if (!decoded) {
    HOSTILE_CHECK(sentinel.Untouched(), "a refused reading wrote the record");
    return;
  }
  const DmmInfo& r = *sentinel.get();
  HOSTILE_CHECK(sentinel.UntouchedAt(2, 2) && sentinel.UntouchedAt(27, 1) && sentinel.UntouchedAt(35, 1),
                "an alignment gap of the reading was written");
  HOSTILE_CHECK(r.mode <= 5, "mode");
  HOSTILE_CHECK(r.overload <= 1 && r.acDc <= 1 && r.manualRange <= 1 && r.relative <= 1, "flag");
  HOSTILE_CHECK((r.prefixCode >= 1 && r.prefixCode <= 5) || r.prefixCode == 7, "prefix code");
  HOSTILE_CHECK(r.unitCode >= 0 && r.unitCode <= 3, "unit code");
  HOSTILE_CHECK(r.barValue <= 127 && r.barSign <= 1, "bar graph");
  HOSTILE_CHECK(r.auxByte19 != 4, "auxiliary byte 19 reports 4 as 3");
  HOSTILE_CHECK(std::isfinite(r.reading) && std::isfinite(r.auxValue),
                "reading or auxiliary value not finite");
  if (r.overload == 1) {
    uint32_t bits;
    std::memcpy(&bits, &r.reading, sizeof bits);
    HOSTILE_CHECK(bits == 0, "an overload reads +0.0");
  }
  HOSTILE_CHECK(
      sentinel.UntouchedAt(offsetof(DmmInfo, pointCode), 4) || (r.pointCode >= 0 && r.pointCode <= 3),
      "point code");
  HOSTILE_CHECK(sentinel.UntouchedAt(offsetof(DmmInfo, rangeIndex), 1) || r.rangeIndex <= 5, "range index");
  HOSTILE_CHECK(sentinel.UntouchedAt(offsetof(DmmInfo, milliAmp), 1) || r.milliAmp <= 1, "milliampere flag");
}

inline bool TextEnds(const char* text) {
  return std::memchr(text, 0, 20) != nullptr;
}

inline void CheckDeviceInfoRecord(bool filled, const Sentinel<DeviceInfo>& sentinel) {
  if (!filled) {
    HOSTILE_CHECK(sentinel.Untouched(), "a failed device information read wrote the record");
    return;
  }
  const DeviceInfo& r = *sentinel.get();
  HOSTILE_CHECK(TextEnds(r.textW23) && TextEnds(r.textW3), "a text without its terminating zero");
  HOSTILE_CHECK(sentinel.UntouchedAt(50, 2), "bytes 50 and 51 of the device information were written");
}
