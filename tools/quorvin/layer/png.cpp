/*
 * Converts the 320 x 240 screen bitmap to PNG bytes in memory, with one of three implementations
 * chosen at compile time: libpng, the Windows Imaging Component, or one that always refuses. Each
 * BitmapToPng runs CheckBitmap first, and the fixed sizes used afterwards rest on that check.
 * PngAvailable tells a caller beforehand whether the build can encode.
 */
#include "tools/quorvin/layer/png.h"

#include "tools/quorvin/layer/session.h"

#include <cstring>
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
  // BMP rows run bottom to top in blue, green, red; PNG rows top to bottom in red, green, blue.
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y) {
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
  // With a null buffer this call only reports the size needed in length; the second one fills the
  // buffer.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgb.data(), 0, nullptr))
    throw Failure(std::string("libpng cannot write the screen: ") + image.message);
  std::vector<uint8_t> png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, rgb.data(), 0, nullptr))
    throw Failure(std::string("libpng cannot write the screen: ") + image.message);
  png.resize(length);
  png_image_free(&image);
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
  // BMP rows run bottom to top; the encoder takes them top to bottom, in the same blue, green, red order.
  std::vector<uint8_t> rows(kWidth * kHeight * 3);
  for (uint32_t y = 0; y < kHeight; ++y)
    std::memcpy(rows.data() + static_cast<std::size_t>(y) * kWidth * 3,
                bmp + kHeaderSize + static_cast<std::size_t>(kHeight - 1 - y) * kWidth * 3, kWidth * 3);
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE (already initialized on this thread) counts as success and must be balanced by
  // CoUninitialize too; a failure such as RPC_E_CHANGED_MODE must not be.
  const bool uninitialize = SUCCEEDED(initialized);
  std::vector<uint8_t> png;
  // The Held objects live inside the try block so that they are released before CoUninitialize
  // runs on either path.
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
    WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
    Check(frame.pointer->SetPixelFormat(&format), "pixel format");
    // SetPixelFormat may replace the format with the nearest one it supports, and the rows would
    // then be read with the wrong layout.
    if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) Check(E_FAIL, "pixel format");
    Check(frame.pointer->WritePixels(kHeight, kWidth * 3, static_cast<UINT>(rows.size()), rows.data()),
          "pixels");
    // The frame has to be committed before the encoder, and both before the stream is measured.
    Check(frame.pointer->Commit(), "frame");
    Check(encoder.pointer->Commit(), "encoder");
    STATSTG status{};
    Check(stream.pointer->Stat(&status, STATFLAG_NONAME), "stream");
    png.resize(static_cast<std::size_t>(status.cbSize.QuadPart));
    LARGE_INTEGER start{};
    // Encoding moved the stream position; Read must start at the first byte.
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
