// The screen as a PNG: the library's 24-bit BMP of 320 x 240 turned into PNG bytes, by libpng on Linux and by
// the system's Windows Imaging Component on Windows (Debian has no libpng for the cross build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

// PNG bytes of `bmp` (`size` bytes), a 24-bit uncompressed BMP of 320 x 240 as ZRScreenShoot writes it.
// Throws tool::Failure for any other image, and when the encoder fails.
std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size);

// Whether this build writes PNG.
bool PngAvailable();

}  // namespace tool
