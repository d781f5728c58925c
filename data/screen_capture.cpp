#include "data/screen_capture.h"

#include <cstring>
#include <memory>
#include <new>

#include "data/screen_convert.h"
#include "transport/block.h"

namespace quorvin {
namespace {

// clang-format off
constexpr std::array<uint8_t, kBitmapHeaderSize> kBitmapHeader = {
    0x42, 0x4D,              // "BM"
    0x36, 0x84, 0x03, 0x00,  // file size: 230454
    0x00, 0x00, 0x00, 0x00,  // reserved
    0x36, 0x00, 0x00, 0x00,  // pixel data at 54
    0x28, 0x00, 0x00, 0x00,  // information header: 40 bytes
    0x40, 0x01, 0x00, 0x00,  // width: 320
    0xF0, 0x00, 0x00, 0x00,  // height: 240, bottom row first
    0x01, 0x00,              // planes: 1
    0x18, 0x00,              // bits a pixel: 24
    0x00, 0x00, 0x00, 0x00,  // no compression
    0x00, 0x84, 0x03, 0x00,  // pixel data: 230400 bytes
    0x00, 0x00, 0x00, 0x00,  // horizontal resolution
    0x00, 0x00, 0x00, 0x00,  // vertical resolution
    0x00, 0x00, 0x00, 0x00,  // colours used
    0x00, 0x00, 0x00, 0x00,  // important colours
};
// clang-format on

// One raw byte holds two pixels, the top nibble first: their six file bytes, padded to eight so that each can
// be stored with one 8-byte copy (the two spare bytes are overwritten by the next store).
using PixelPairBytes = std::array<uint8_t, 8>;

constexpr std::array<PixelPairBytes, 256> MakePixelPairTable() {
  std::array<PixelPairBytes, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    const auto& first = kScreenPalette[byte >> 4];
    const auto& second = kScreenPalette[byte & 0x0F];
    table[byte] = {first[0], first[1], first[2], second[0], second[1], second[2], 0, 0};
  }
  return table;
}

constexpr std::array<PixelPairBytes, 256> kPixelPairs = MakePixelPairTable();

constexpr std::size_t kPixelPairBytes = 6;

// The screen capture's one allocation: the image, placed so that its pixel data starts on a 32-byte boundary
// (the SIMD paths' stores are then aligned), and the raw screen behind it.
constexpr std::size_t kPixelAlignment = 32;
constexpr std::size_t kScreenBuffersSize = kPixelAlignment + kScreenBitmapSize + kScreenRawSize;

uint8_t* AlignedImage(uint8_t* buffers) {
  const uintptr_t pixels = reinterpret_cast<uintptr_t>(buffers) + kBitmapHeaderSize;
  return buffers + (kPixelAlignment - pixels % kPixelAlignment) % kPixelAlignment;
}

}  // namespace

std::array<uint8_t, 3> ScreenPaletteLookup(uint32_t value) {
  return kScreenPalette[value & 0x0F];
}

void ScreenPixelsByTable(const uint8_t* raw, uint8_t* pixels) {
  // Byte 2i+1 carries the first two pixels of pair i, byte 2i the last two. Every store but the very last
  // writes eight bytes, of which the following store overwrites two.
  const uint8_t* const last_pair = raw + kScreenRawSize - 2;
  for (const uint8_t* pair = raw; pair != last_pair; pair += 2) {
    std::memcpy(pixels, kPixelPairs[pair[1]].data(), sizeof(PixelPairBytes));
    std::memcpy(pixels + kPixelPairBytes, kPixelPairs[pair[0]].data(), sizeof(PixelPairBytes));
    pixels += 2 * kPixelPairBytes;
  }
  std::memcpy(pixels, kPixelPairs[last_pair[1]].data(), sizeof(PixelPairBytes));
  std::memcpy(pixels + kPixelPairBytes, kPixelPairs[last_pair[0]].data(), kPixelPairBytes);
}

bool ProcessorRuns(ScreenConversion path) {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();  // idempotent; makes the answer right even before the run-time's constructors ran
  switch (path) {
    case ScreenConversion::kTable:
      return true;
    case ScreenConversion::kSsse3:
      return __builtin_cpu_supports("ssse3");
    case ScreenConversion::kAvx2:
      return __builtin_cpu_supports("avx2");  // also asks whether the system saves the 256-bit registers
    case ScreenConversion::kAvx512Vbmi:       // and the 512-bit ones and the mask registers
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi");
  }
  return false;
#else
  return path == ScreenConversion::kTable;
#endif
}

ScreenConversion FastestScreenConversion() {
  for (ScreenConversion path :
       {ScreenConversion::kAvx512Vbmi, ScreenConversion::kAvx2, ScreenConversion::kSsse3})
    if (ProcessorRuns(path)) return path;
  return ScreenConversion::kTable;
}

void ScreenToBitmap(ScreenConversion path, const uint8_t* raw, uint8_t* image) {
  std::memcpy(image, kBitmapHeader.data(), kBitmapHeaderSize);
  uint8_t* const pixels = image + kBitmapHeaderSize;
  switch (path) {
    case ScreenConversion::kTable:
      return ScreenPixelsByTable(raw, pixels);
    case ScreenConversion::kSsse3:
      return ScreenPixelsBySsse3(raw, pixels);
    case ScreenConversion::kAvx2:
      return ScreenPixelsByAvx2(raw, pixels);
    case ScreenConversion::kAvx512Vbmi:
      return ScreenPixelsByAvx512Vbmi(raw, pixels);
  }
}

void ScreenToBitmap(const uint8_t* raw, uint8_t* image) {
  ScreenToBitmap(FastestScreenConversion(), raw, image);
}

Outcome ScreenShoot(const DeviceLibrary& device, const FileWriter& files, DeviceHandle handle,
                    const char* file_name) {
  if (file_name == nullptr) return false;
  const std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[kScreenBuffersSize]);
  if (!buffers) return false;
  uint8_t* const image = AlignedImage(buffers.get());
  uint8_t* const raw = image + kScreenBitmapSize;
  if (!DevBulkReadInto(device, handle, kScreenRawSize, kBlockScreen, raw)) return false;
  ScreenToBitmap(raw, image);

  const FileHandle file = files.create(files.context, file_name);
  if (file == kNoFile) return false;
  const bool written = files.write(files.context, file, image, kScreenBitmapSize);
  const bool closed = files.close(files.context, file);
  return written && closed;
}

}  // namespace quorvin
