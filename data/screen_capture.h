// Screen capture: the instrument's 320 x 240 screen, read as block 5, saved as a 24-bit BMP file.
//
// Raw screen (38400 bytes, 4 bits a pixel): 19200 byte pairs; pair i (b0 = byte 2i, b1 = byte 2i+1) carries
// pixels 4i to 4i+3 as
//   b1 >> 4, b1 & 0x0F, b0 >> 4, b0 & 0x0F
// i.e. the pair read as a little-endian 16-bit word holds four pixels, the first in its top nibble.
//
// Bitmap (230454 bytes): the 54-byte header
//   0  42 4D              "BM"
//   2  36 84 03 00        file size 230454
//   6  00 00 00 00        reserved
//   10 36 00 00 00        pixel data at 54
//   14 28 00 00 00        information header of 40 bytes
//   18 40 01 00 00        width 320
//   22 F0 00 00 00        height 240 (positive: the first row stored is the bottom row of the picture)
//   26 01 00              one plane
//   28 18 00              24 bits a pixel
//   30 00 00 00 00        no compression
//   34 00 84 03 00        pixel data of 230400 bytes
//   38 .. 53              resolutions and colour counts, all 0
// then pixel k at bytes 54 + 3k to 56 + 3k: its palette entry's three bytes (blue, green, red), pixels in raw
// order, rows as they come (960 bytes a row, no fill).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "data/file_writer.h"
#include "quorvin.h"
#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kScreenRawSize = 38400;
inline constexpr uint32_t kBitmapHeaderSize = 54;
inline constexpr uint32_t kScreenBitmapSize = QUORVIN_SCREENSHOT_FILE_SIZE;  // 230454

// The three bytes of palette entry `value` in file order (blue, green, red). Only the low 4 bits of `value`
// are used.
std::array<uint8_t, 3> ScreenPaletteLookup(uint32_t value);

// The ways of expanding the pixels, all byte for byte the same: the portable table, and byte shuffles with
// SSSE3, AVX2 or AVX-512 VBMI where the processor has them.
enum class ScreenConversion : uint8_t { kTable, kSsse3, kAvx2, kAvx512Vbmi };

// Whether this processor runs `path`; the fastest path that it runs.
bool ProcessorRuns(ScreenConversion path);
ScreenConversion FastestScreenConversion();

// Fills the 230454-byte bitmap `image` from the 38400-byte raw screen `raw`, by the fastest path. `image`
// needs no alignment; with image + 54 on a 16-byte boundary the pixel stores are aligned.
void ScreenToBitmap(const uint8_t* raw, uint8_t* image);
// The same by the given path, which the processor must run (tests and benchmarks compare the paths).
void ScreenToBitmap(ScreenConversion path, const uint8_t* raw, uint8_t* image);

// Reads the screen and writes it to `file_name` through `files`: create, one write of the whole bitmap,
// close. True when the file was written whole and closed; false when the name is null, the buffers cannot be
// had, the screen cannot be read (no file operation at all then) or the file cannot be created, written whole
// or closed.
Outcome ScreenShoot(const DeviceLibrary& device, const FileWriter& files, DeviceHandle handle,
                    const char* file_name);

}  // namespace quorvin
