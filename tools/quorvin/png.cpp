/*
 * Converts the library's screen bitmap to PNG in memory through libpng's simplified API, or fails
 * with an explanation where the tool is built without libpng. Both builds check the bitmap first,
 * so a malformed screen gets the same message in either. The conversion relies on that check for
 * its fixed dimensions and offsets.
 */
#include "tools/quorvin/png.h"

#include "tools/quorvin/session.h"

#if defined(QUORVIN_TOOL_PNG)
#include <png.h>
#endif

namespace tool {
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr std::size_t kHeaderSize = 54;
// 54 + 320 * 240 * 3 = 230454 bytes. A row is 960 bytes, a multiple of 4, so BMP's row padding
// does not arise.
constexpr std::size_t kBitmapSize = kHeaderSize + kWidth * kHeight * 3;

// Little-endian. The top byte is widened first, as shifting it by 24 as an int could overflow.
uint32_t Word(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void CheckBitmap(const uint8_t* bmp, std::size_t size) {
  // The null and size tests come first, so that the header reads stay inside the buffer. The word
  // at 26 holds two 16-bit fields: planes (1) below, bits per pixel (24) above.
  if (bmp == nullptr || size != kBitmapSize || bmp[0] != 'B' || bmp[1] != 'M' ||
      Word(bmp + 10) != kHeaderSize || Word(bmp + 14) != 40 || Word(bmp + 18) != kWidth ||
      Word(bmp + 22) != kHeight || (Word(bmp + 26) & 0xFFFF) != 1 || (Word(bmp + 26) >> 16) != 24 ||
      Word(bmp + 30) != 0)
    throw Failure("the screen is not a 24-bit BMP of 320 x 240 (" + std::to_string(size) + " bytes)");
}

}  // namespace

#if defined(QUORVIN_TOOL_PNG)

bool PngAvailable() {
  return true;
}

std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size) {
  CheckBitmap(bmp, size);
  // BMP rows run bottom to top in blue, green, red; PNG rows top to bottom in red, green, blue.
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y) {
    // Output row 0 comes from stored row 239, at offset 54 + 239 * 960 = 229494.
    const uint8_t* from = bmp + kHeaderSize + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * 3;
    uint8_t* to = rgb.data() + static_cast<std::size_t>(y) * kWidth * 3;
    for (uint32_t x = 0; x < kWidth; ++x) {
      to[3 * x] = from[3 * x + 2];
      to[3 * x + 1] = from[3 * x + 1];
      to[3 * x + 2] = from[3 * x];
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t length = 0;
  // With no buffer this call only works out the size; the second one writes.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgb.data(), 0, nullptr))
    throw Failure(std::string("libpng cannot write the screen: ") + image.message);
  std::vector<uint8_t> png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, rgb.data(), 0, nullptr))
    throw Failure(std::string("libpng cannot write the screen: ") + image.message);
  // The second call sets `length` to the bytes written, so any excess is trimmed.
  png.resize(length);
  png_image_free(&image);
  return png;
}

#else

bool PngAvailable() {
  return false;
}

std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size) {
  CheckBitmap(bmp, size);
  throw Failure("this build of the tool writes no PNG (the Windows build has no libpng); name a .bmp file");
}

#endif

}  // namespace tool
