// Multimeter readings: block 8, the 22-byte frame, decoded into the caller's DmmInfo.
//
//   byte 0       not read
//   byte 1       sign: '+' (0x2B) keeps the reading positive, any other byte negates it
//   bytes 2-5    four digits, most significant first, each worth (byte - '0'); a byte below '0' counts
//                negative, a byte above '9' marks an overload
//   byte 6       not read
//   byte 7       decimal point: '0' none, '1' d.ddd, '2' dd.dd, '4' ddd.d;
//                any other byte leaves the number unscaled and pointCode as it was
//   byte 8       0x20 automatic range, 0x10 DC, 0x04 relative
//   byte 9       0x02 prefix 1
//   byte 10      0x80 prefix 2, 0x40 prefix 3 (and milliamperes), 0x20 prefix 4, 0x10 prefix 5,
//                0x08 mode 4, 0x04 mode 3
//   byte 11      0x80 voltage (mode 0), 0x40 current (1), 0x20 resistance (2), 0x04 capacitance (5)
//   byte 12      bar graph: bits 0-6 magnitude, bit 7 sign
//   bytes 13-14  not read
//   bytes 15-18  auxiliary value, signed 32-bit little-endian, in thousandths
//   bytes 19-21  auxiliary bytes (byte 19 reports 4 as 3)
//
// Modes are tested in the order 4, 3, 5, 0, 1, 2; a frame that flags none is refused and nothing is written.
// Fields a frame does not determine (pointCode for an overload or an unknown point character, rangeIndex
// outside manual range, milliAmp outside the current function) keep what the caller had in them; the record's
// alignment gaps are never written.
#pragma once

#include <cstdint>

#include "quorvin.h"
#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kDmmFrameLength = 22;

// True when decoded into `record`; false when the frame flags no measuring function (or `record` is null),
// nothing then written.
Outcome DecodeDmmFrame(const uint8_t* frame, DmmInfo* record);

// Reads block 8 and decodes it. False when the read fails or the frame is refused, the record then as it was;
// a null record fails without asking the device library anything.
Outcome DmmGetInfo(const DeviceLibrary& device, DeviceHandle handle, DmmInfo* record);

}  // namespace quorvin
