// Device information: block 6, 176 bytes, read as 88 little-endian 16-bit words W0-W87.
//
//   W0, W1, W2   copied to wordW0, wordW1, wordW2
//   W3 ...       textW3: the low byte of each word, up to the first zero word, 19 characters at most
//   W23 ...      textW23: the same
//   W43, W45     copied to wordW43, wordW45
//   W47, W48     month, two characters, tens first
//   W50, W51     day
//   W53, W54     year after 2000
//
// dateCode = ((2000 + YY) << 16) + (MM << 8) + DD, with YY, MM and DD each 10 x (tens - '0') + (units - '0')
// over the whole words, in 32-bit wrap-around arithmetic: nothing checks that the words are digits, and a
// value outside its byte spills into its neighbour. Every other word is passed over. Each text is
// zero-terminated; the bytes of its field after the terminator, and bytes 50 and 51 of the record, are never
// written.
#pragma once

#include <cstdint>

#include "quorvin.h"
#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kDeviceInfoLength = 176;
inline constexpr uint32_t kDeviceInfoWords = kDeviceInfoLength / 2;

// Stores count / 2 little-endian words (an odd last byte is ignored) and replaces `count`, a byte count on
// entry, by the number of words.
void BytesToWords(uint16_t* words, const uint8_t* bytes, uint32_t& count);

// Fills `record` from the 176 bytes of the block.
void DecodeDeviceInfo(const uint8_t* block, DeviceInfo* record);

// Reads block 6 and decodes it: true when filled; false when the read failed, the record then as it was. A
// null record fails without asking the device library anything.
Outcome GetDeviceInfo(const DeviceLibrary& device, DeviceHandle handle, DeviceInfo* record);

}  // namespace quorvin
