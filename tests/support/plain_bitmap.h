// The screen bitmap written out the plain way, for comparison: the 54 header bytes, and every pixel value of
// the raw screen, in order, as its palette entry's blue, green and red bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plain_bitmap {

// The palette as red, green, blue; the file stores each entry the other way round.
inline constexpr uint8_t kRedGreenBlue[16][3] = {
    {0x00, 0x00, 0x00}, {0x21, 0x21, 0x21}, {0x42, 0x42, 0x42}, {0xFF, 0xFF, 0x00},
    {0xFF, 0x84, 0x00}, {0x00, 0xFF, 0x00}, {0x00, 0xFF, 0xFF}, {0x5A, 0x84, 0xBD},
    {0x84, 0x00, 0xFF}, {0xFF, 0xFF, 0xFF}, {0xFF, 0x00, 0x00}, {0xA5, 0xA5, 0xA5},
    {0x5A, 0x6B, 0x5A}, {0x8C, 0xBD, 0x7B}, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00},
};

inline constexpr const char* kHeaderHex =
    "42 4D 36 84 03 00 00 00 00 00 36 00 00 00 28 00 00 00 40 01 00 00 F0 00 00 00 01 00 18 00 00 00 00 00 "
    "00 84 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Pair i of the raw screen (b0 = byte 2i, b1 = byte 2i+1) holds the pixels b1 >> 4, b1 & 15, b0 >> 4, b0
// & 15.
inline std::vector<uint8_t> Pixels(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> pixels;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const uint8_t b0 = raw[i];
    const uint8_t b1 = raw[i + 1];
    for (int value : {b1 >> 4, b1 & 0x0F, b0 >> 4, b0 & 0x0F}) {
      pixels.push_back(kRedGreenBlue[value][2]);
      pixels.push_back(kRedGreenBlue[value][1]);
      pixels.push_back(kRedGreenBlue[value][0]);
    }
  }
  return pixels;
}

}  // namespace plain_bitmap
