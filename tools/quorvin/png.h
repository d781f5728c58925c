// Interim (replaced by the tool's own when merged): a 24-bit BMP of the library as PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {
std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size);
}
