// An independent PNG decoder for the tests that read a PNG back: libpng's own reader where the build has
// libpng (QUORVIN_TEST_PNG_READER), else on Windows the Windows Imaging Component's decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#if defined(QUORVIN_TEST_PNG_READER)
#include <png.h>
#elif defined(_WIN32)
#include <wincodec.h>
#include <windows.h>
#else
#error "no PNG decoder: define QUORVIN_TEST_PNG_READER (with libpng) or build for Windows"
#endif

// The picture as top-down rows of red, green, blue; empty when the bytes are no PNG.
struct DecodedPng {
  // Width and height stay 0 unless the pixels were decoded in full, so a failure never shows a
  // size without its pixels.
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

#if defined(QUORVIN_TEST_PNG_READER)
inline DecodedPng DecodePng(const void* data, std::size_t size) {
  png_image image{};
  // libpng checks this field and refuses the image if it is not set.
  image.version = PNG_IMAGE_VERSION;
  DecodedPng decoded;
  if (!png_image_begin_read_from_memory(&image, data, size)) return decoded;
  // Set before the size is computed, because PNG_IMAGE_SIZE depends on the format: 2 by 2 pixels
  // in RGB take 12 bytes.
  image.format = PNG_FORMAT_RGB;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding. On failure a new, empty result replaces
  // the buffer already sized.
  if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) return DecodedPng{};
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  return decoded;
}
#else
inline DecodedPng DecodePng(const void* data, std::size_t size) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* factory = nullptr;
  IStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICFormatConverter* converter = nullptr;
  DecodedPng decoded;
  UINT width = 0, height = 0;
  // Each step needs the one before it, and the chain stops at the first failure, leaving the later
  // pointers null. The stream is rewound after the write because the decoder reads from its
  // current position.
  if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IWICImagingFactory, reinterpret_cast<void**>(&factory))) &&
      SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) &&
      SUCCEEDED(stream->Write(data, static_cast<ULONG>(size), nullptr)) &&
      SUCCEEDED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr)) &&
      SUCCEEDED(
          factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
      SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0,
                                      WICBitmapPaletteTypeCustom)) &&
      SUCCEEDED(converter->GetSize(&width, &height))) {
    // Three bytes a pixel and no row padding, matching the stride of width * 3 passed below.
    decoded.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    if (FAILED(converter->CopyPixels(nullptr, width * 3, static_cast<UINT>(decoded.rgb.size()),
                                     decoded.rgb.data()))) {
      // Drops the partly filled buffer, so that the result is empty as for any other failure.
      decoded.rgb.clear();
    } else {
      decoded.width = static_cast<int>(width);
      decoded.height = static_cast<int>(height);
    }
  }
  // Released in the reverse order of creation, and before CoUninitialize(), since COM objects must
  // not be used after it.
  for (IUnknown* held : std::initializer_list<IUnknown*>{converter, frame, decoder, stream, factory})
    if (held != nullptr) held->Release();
  CoUninitialize();
  // The converter delivers blue, green, red; swapping the outer bytes of each pixel gives red,
  // green, blue, so 01 02 03 becomes 03 02 01. An empty buffer passes through untouched.
  for (std::size_t i = 0; i + 2 < decoded.rgb.size(); i += 3) std::swap(decoded.rgb[i], decoded.rgb[i + 2]);
  return decoded;
}
#endif
