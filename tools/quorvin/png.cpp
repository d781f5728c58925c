#include "tools/quorvin/png.h"

#include <png.h>

#include <stdexcept>

namespace tool {

std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size) {
  constexpr int kWidth = 320, kHeight = 240;
  if (size != 54 + kWidth * kHeight * 3) throw std::runtime_error("not a screen bitmap");
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(y * kWidth + x) * 3 + c] = bmp[54 + ((kHeight - 1 - y) * kWidth + x) * 3 + 2 - c];
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t bytes = 0;
  png_image_write_to_memory(&image, nullptr, &bytes, 0, rgb.data(), 0, nullptr);
  std::vector<uint8_t> out(bytes);
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, rgb.data(), 0, nullptr))
    throw std::runtime_error("PNG encoding failed");
  out.resize(bytes);
  return out;
}

}  // namespace tool
