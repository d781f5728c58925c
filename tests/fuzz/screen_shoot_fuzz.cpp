// The screen capture against the hostile device and a file seam whose every operation may fail: no file
// operation unless the screen was read; then exactly one create, one write of the whole bitmap with its
// header, and one close of whatever was created; 0 only when all of that succeeded.
#include <cstring>

#include "data/file_writer.h"
#include "data/screen_capture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr quorvin::FileHandle kFile = 7;

struct Files {
  bool create_fails, write_fails, close_fails;
  int creates = 0, writes = 0, closes = 0;
  bool open = false;
};

quorvin::FileHandle Create(void* context, const char* name) {
  auto& files = *static_cast<Files*>(context);
  HOSTILE_CHECK(name != nullptr && ++files.creates == 1, "more than one create, or no name");
  if (files.create_fails) return quorvin::kNoFile;
  files.open = true;
  return kFile;
}

bool Write(void* context, quorvin::FileHandle file, const void* data, uint32_t length) {
  auto& files = *static_cast<Files*>(context);
  HOSTILE_CHECK(files.open && file == kFile && ++files.writes == 1, "a write that is not the one write");
  HOSTILE_CHECK(length == quorvin::kScreenBitmapSize, "a write of another size than the bitmap");
  const auto* bytes = static_cast<const uint8_t*>(data);
  static const uint8_t header[] = {0x42, 0x4D, 0x36, 0x84, 0x03, 0x00, 0, 0, 0, 0, 0x36, 0, 0, 0};
  HOSTILE_CHECK(std::memcmp(bytes, header, sizeof header) == 0, "the bitmap's file header");
  volatile uint8_t sum = 0;  // every byte, so that an overread shows
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return !files.write_fails;
}

bool Close(void* context, quorvin::FileHandle file) {
  auto& files = *static_cast<Files*>(context);
  HOSTILE_CHECK(files.open && file == kFile && ++files.closes == 1, "a close of no open file");
  files.open = false;
  return !files.close_fails;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  hostile::Input input(data, size);
  const uint8_t choices = input.Byte();
  const quorvin::DeviceHandle handle = input.Word32();
  Files files{(choices & 1) != 0, (choices & 2) != 0, (choices & 4) != 0};
  const quorvin::FileWriter writer{&Create, &Write, &Close, &files};
  const quorvin::DeviceLibrary device = hostile::Begin(input);
  const bool saved = quorvin::ScreenShoot(device, writer, handle, "screen.bmp");
  const uint32_t calls = hostile::Finish();

  HOSTILE_CHECK(!files.open, "the file was left open");
  if (files.creates == 1 && !files.create_fails) HOSTILE_CHECK(files.writes == 1, "created but not written");
  if (saved)
    HOSTILE_CHECK(files.creates == 1 && files.writes == 1 && files.closes == 1 && !files.create_fails &&
                      !files.write_fails && !files.close_fails,
                  "saved without a whole file");
  if (quorvin::IsRefusedTransport(handle))
    HOSTILE_CHECK(calls == 0 && files.creates == 0 && !saved, "a refused transport did something");
  return 0;
}
