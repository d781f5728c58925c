#include "tools/quorvin/layer/png.h"

#include "tools/quorvin/layer/session.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#if defined(QUORVIN_TOOL_PNG)
#include <png.h>
#elif defined(_WIN32)
#include <wincodec.h>
#include <windows.h>
#endif

namespace tool {
namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr std::size_t kHeaderSize = 54;
// 54 + 320 * 240 * 3 = 230454 bytes. A row takes 960 bytes, already a multiple of four, so there
// is no row padding to account for.
constexpr std::size_t kBitmapSize = kHeaderSize + kWidth * kHeight * 3;

// Little-endian. The top byte is cast before the shift, because as a promoted int a value of 0x80
// or more would be shifted into the sign bit.
uint32_t Word(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The screen as rows top to bottom: with at most 256 colours (the instrument's screen has a handful) an index
// per pixel into a palette of red, green, blue; else no palette.
struct Indexed {
  std::vector<uint8_t> palette;  // 3 bytes a colour, in the order first met
  std::vector<uint8_t> pixels;   // kWidth * kHeight indices
};

[[maybe_unused]] std::optional<Indexed> ToPalette(const uint8_t* bmp) {
  Indexed image;
  image.pixels.resize(static_cast<std::size_t>(kWidth) * kHeight);
  // An open-addressed table of the colours met: a colour's 24 bits (plus one, 0 is free) and its index.
  constexpr std::size_t kSlots = 1024;
  std::array<uint32_t, kSlots> keys{};
  std::array<uint8_t, kSlots> indices{};
  std::size_t colours = 0;
  uint32_t last = 0;
  uint8_t last_index = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* from = bmp + kHeaderSize + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * 3;
    uint8_t* to = image.pixels.data() + static_cast<std::size_t>(y) * kWidth;
    for (uint32_t x = 0; x < kWidth; ++x, from += 3) {
      // BMP pixels are blue, green, red.
      const uint32_t key = (static_cast<uint32_t>(from[2]) << 16 | from[1] << 8 | from[0]) + 1;
      if (key != last) {
        std::size_t slot = (key * 2654435761u) >> 22;
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) % kSlots;
        if (keys[slot] == 0) {
          if (colours == 256) return std::nullopt;
          keys[slot] = key;
          indices[slot] = static_cast<uint8_t>(colours++);
          image.palette.insert(image.palette.end(), {from[2], from[1], from[0]});
        }
        last = key;
        last_index = indices[slot];
      }
      to[x] = last_index;
    }
  }
  return image;
}

// Null and size are tested first, so the header reads stay within the buffer. A top-down BMP
// stores a negative height and is refused here, so the row flip in BitmapToPng suits every image
// that passes.
void CheckBitmap(const uint8_t* bmp, std::size_t size) {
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
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.flags = PNG_IMAGE_FLAG_FAST;  // zlib's fastest: a screen of a few colours compresses well anyway
  const std::optional<Indexed> indexed = ToPalette(bmp);
  std::vector<uint8_t> rgb;
  const void* pixels = nullptr;
  if (indexed) {
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = static_cast<png_uint_32>(indexed->palette.size() / 3);
    pixels = indexed->pixels.data();
  } else {
    // BMP rows run bottom to top in blue, green, red; PNG rows top to bottom in red, green, blue.
    rgb.resize(kWidth * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y) {
      const uint8_t* from = bmp + kHeaderSize + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * 3;
      uint8_t* to = rgb.data() + static_cast<std::size_t>(y) * kWidth * 3;
      for (uint32_t x = 0; x < kWidth; ++x) {
        to[3 * x] = from[3 * x + 2];
        to[3 * x + 1] = from[3 * x + 1];
        to[3 * x + 2] = from[3 * x];
      }
    }
    image.format = PNG_FORMAT_RGB;
    pixels = rgb.data();
  }
  // One pass, into a buffer of the largest size the image can take.
  png_alloc_size_t length = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<uint8_t> png(length);
  const bool written = png_image_write_to_memory(&image, png.data(), &length, 0, pixels, 0,
                                                 indexed ? indexed->palette.data() : nullptr) != 0;
  png_image_free(&image);
  if (!written) throw Failure(std::string("libpng cannot write the screen: ") + image.message);
  png.resize(length);
  return png;
}

#elif defined(_WIN32)

// Windows: the system's own PNG encoder, the Windows Imaging Component.
namespace {

// Releases a COM interface at the end of its scope.
template <typename Interface>
class Held {
 public:
  ~Held() {
    if (pointer != nullptr) pointer->Release();
  }
  // Public so that its address can be the out parameter of a creating call. Each Held owns one
  // reference and must not be copied, or the interface would be released twice.
  Interface* pointer = nullptr;
};

// Success codes such as S_FALSE pass. The error is printed in unsigned decimal: E_FAIL shows as
// 2147500037.
void Check(HRESULT result, const char* step) {
  if (FAILED(result))
    throw Failure(std::string("the Windows Imaging Component cannot write the screen as PNG (") + step +
                  ", error " + std::to_string(static_cast<unsigned long>(result)) + ")");
}

}  // namespace

bool PngAvailable() {
  return true;
}

std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size) {
  CheckBitmap(bmp, size);
  const std::optional<Indexed> indexed = ToPalette(bmp);
  std::vector<uint8_t> rows;
  if (!indexed) {
    // BMP rows run bottom to top; the encoder takes them top to bottom, in the same blue, green, red order.
    rows.resize(kWidth * kHeight * 3);
    for (uint32_t y = 0; y < kHeight; ++y)
      std::memcpy(rows.data() + static_cast<std::size_t>(y) * kWidth * 3,
                  bmp + kHeaderSize + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * 3, kWidth * 3);
  }
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninitialize = SUCCEEDED(initialized);
  std::vector<uint8_t> png;
  try {
    Held<IWICImagingFactory> factory;
    Check(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           reinterpret_cast<void**>(&factory.pointer)),
          "factory");
    Held<IStream> stream;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream.pointer), "stream");
    Held<IWICBitmapEncoder> encoder;
    Check(factory.pointer->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder.pointer), "encoder");
    Check(encoder.pointer->Initialize(stream.pointer, WICBitmapEncoderNoCache), "encoder");
    Held<IWICBitmapFrameEncode> frame;
    Held<IPropertyBag2> options;
    Check(encoder.pointer->CreateNewFrame(&frame.pointer, &options.pointer), "frame");
    Check(frame.pointer->Initialize(options.pointer), "frame");
    Check(frame.pointer->SetSize(kWidth, kHeight), "size");
    const WICPixelFormatGUID wanted = indexed ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormat24bppBGR;
    WICPixelFormatGUID format = wanted;
    Check(frame.pointer->SetPixelFormat(&format), "pixel format");
    if (!IsEqualGUID(format, wanted)) Check(E_FAIL, "pixel format");
    if (indexed) {
      // The palette in the encoder's 0xAARRGGBB.
      std::vector<WICColor> colours;
      for (std::size_t i = 0; i < indexed->palette.size(); i += 3)
        colours.push_back(0xFF000000u | static_cast<WICColor>(indexed->palette[i]) << 16 |
                          static_cast<WICColor>(indexed->palette[i + 1]) << 8 | indexed->palette[i + 2]);
      Held<IWICPalette> palette;
      Check(factory.pointer->CreatePalette(&palette.pointer), "palette");
      Check(palette.pointer->InitializeCustom(colours.data(), static_cast<UINT>(colours.size())), "palette");
      Check(frame.pointer->SetPalette(palette.pointer), "palette");
      Check(frame.pointer->WritePixels(kHeight, kWidth, static_cast<UINT>(indexed->pixels.size()),
                                       const_cast<BYTE*>(indexed->pixels.data())),
            "pixels");
    } else {
      Check(frame.pointer->WritePixels(kHeight, kWidth * 3, static_cast<UINT>(rows.size()), rows.data()),
            "pixels");
    }
    Check(frame.pointer->Commit(), "frame");
    Check(encoder.pointer->Commit(), "encoder");
    STATSTG status{};
    Check(stream.pointer->Stat(&status, STATFLAG_NONAME), "stream");
    png.resize(static_cast<std::size_t>(status.cbSize.QuadPart));
    LARGE_INTEGER start{};
    Check(stream.pointer->Seek(start, STREAM_SEEK_SET, nullptr), "stream");
    ULONG read = 0;
    Check(stream.pointer->Read(png.data(), static_cast<ULONG>(png.size()), &read), "stream");
    png.resize(read);
  } catch (...) {
    if (uninitialize) CoUninitialize();
    throw;
  }
  if (uninitialize) CoUninitialize();
  return png;
}

#else

bool PngAvailable() {
  return false;
}

std::vector<uint8_t> BitmapToPng(const uint8_t* bmp, std::size_t size) {
  // Checked even here, so a wrong image is reported as such and not as a missing encoder.
  CheckBitmap(bmp, size);
  throw Failure("this build of the tool writes no PNG; name a .bmp file");
}

#endif

}  // namespace tool
