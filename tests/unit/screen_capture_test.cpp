// The screen bitmap against a plain transcription of the pixel expansion, and the capture's device and file
// traffic against the fake device library and a recording file writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "data/screen_capture.h"
#include "support/fake_fixture.h"
#include "support/plain_bitmap.h"
#include "transport/block.h"

namespace quorvin {
namespace {

// Converts one raw screen into a buffer with eight extra bytes of 0xEE behind the bitmap. If the
// conversion writes even one byte too many, a guard byte changes and the test fails. The guard is
// cut off before the return, so callers get exactly kScreenBitmapSize bytes.
std::vector<uint8_t> Bitmap(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> image(kScreenBitmapSize + 8, 0xEE);
  ScreenToBitmap(raw.data(), image.data());
  EXPECT_TRUE(std::all_of(image.end() - 8, image.end(), [](uint8_t b) { return b == 0xEE; }))
      << "written beyond the bitmap";
  image.resize(kScreenBitmapSize);
  return image;
}

// The first 54 bytes are the bitmap's headers; pixel data starts right behind them, and Pixels()
// cuts at the same place.
std::vector<uint8_t> Header(const std::vector<uint8_t>& image) {
  return {image.begin(), image.begin() + 54};
}
std::vector<uint8_t> Pixels(const std::vector<uint8_t>& image) {
  return {image.begin() + 54, image.end()};
}

std::vector<uint8_t> RandomRaw(std::mt19937& random) {
  std::vector<uint8_t> raw(kScreenRawSize);
  for (uint8_t& byte : raw) byte = static_cast<uint8_t>(random());
  return raw;
}

TEST(ScreenBitmapTest, PaletteLookup) {
  for (uint32_t value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    const std::array<uint8_t, 3> entry = ScreenPaletteLookup(value);
    // The looked-up entry is in blue, green, red order, as a bitmap stores it, while the reference
    // table is in red, green, blue order. Hence index 0 is compared with index 2, and 2 with 0.
    EXPECT_EQ(entry[0], plain_bitmap::kRedGreenBlue[value][2]);
    EXPECT_EQ(entry[1], plain_bitmap::kRedGreenBlue[value][1]);
    EXPECT_EQ(entry[2], plain_bitmap::kRedGreenBlue[value][0]);
  }
}

TEST(ScreenBitmapTest, AgreesWithThePlainExpansion) {
  // The fixed seed gives the same screens on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> raws;
  for (int i = 0; i < 20; ++i) raws.push_back(RandomRaw(random));
  // The counting screen holds every byte value, and so every pair of neighbouring nibbles, 150
  // times over: 38400 / 256.
  std::vector<uint8_t> counting(kScreenRawSize);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  raws.push_back(counting);
  for (const std::vector<uint8_t>& raw : raws) {
    const std::vector<uint8_t> image = Bitmap(raw);
    EXPECT_EQ(fake::Hex(Header(image)), plain_bitmap::kHeaderHex);
    EXPECT_TRUE(Pixels(image) == plain_bitmap::Pixels(raw));
  }
}

TEST(ScreenBitmapTest, PixelOrderAndUniformScreens) {
  std::vector<uint8_t> raw(kScreenRawSize, 0);
  raw[0] = 0x12;
  raw[1] = 0x34;  // pixels 3, 4, 1, 2
  const std::vector<uint8_t> image = Bitmap(raw);
  // Each raw byte holds two pixels, high nibble first, and the two bytes of a pair change places:
  // 12 34 gives pixels 3, 4, 1, 2. The twelve bytes are these four in blue, green, red order, so
  // 00 FF FF is colour 3 and 42 42 42 is colour 2.
  EXPECT_EQ(fake::Hex({image.begin() + 54, image.begin() + 66}), "00 FF FF 00 84 FF 21 21 21 42 42 42");

  struct Case {
    uint8_t raw;
    uint8_t pixel;
  };
  // These colours have three equal channels, so one byte value describes the whole image. EF and
  // FE mix colours 14 and 15, which are both black.
  for (const Case& c : {Case{0x00, 0x00}, Case{0x99, 0xFF}, Case{0xEF, 0x00}, Case{0xFE, 0x00}}) {
    SCOPED_TRACE(static_cast<int>(c.raw));
    const std::vector<uint8_t> pixels = Pixels(Bitmap(std::vector<uint8_t>(kScreenRawSize, c.raw)));
    // 38400 raw bytes with two pixels each and three bytes a pixel make 230400.
    EXPECT_EQ(pixels.size(), 230400u);
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [&](uint8_t b) { return b == c.pixel; }));
  }
}

// ---- The capture ------------------------------------------------------------------------------------------

// A file writer that records what it is asked to do and can be told to fail.
struct RecordingFiles {
  bool create_fails = false;
  bool write_fails = false;
  bool close_fails = false;
  std::vector<std::string> log;
  // Holds the bytes of the latest write only, since each write replaces what was there.
  std::vector<uint8_t> written;

  // The callbacks capture nothing and find the recorder through the context pointer, which is
  // `this`. The recorder must therefore stay alive and in place for as long as the writer is used.
  // Each callback logs before it returns its result, so failing calls appear in the log too.
  FileWriter Writer() {
    return {[](void* context, const char* name) -> FileHandle {
              auto* self = static_cast<RecordingFiles*>(context);
              self->log.push_back(std::string("create ") + name);
              // 42 is an arbitrary handle; seeing it again in the write and close entries proves
              // that the handle was passed on.
              return self->create_fails ? kNoFile : 42;
            },
            [](void* context, FileHandle file, const void* data, uint32_t length) {
              auto* self = static_cast<RecordingFiles*>(context);
              self->log.push_back("write " + std::to_string(file) + " " + std::to_string(length));
              const auto* bytes = static_cast<const uint8_t*>(data);
              self->written.assign(bytes, bytes + length);
              return !self->write_fails;
            },
            [](void* context, FileHandle file) {
              auto* self = static_cast<RecordingFiles*>(context);
              self->log.push_back("close " + std::to_string(file));
              return !self->close_fails;
            },
            this};
  }
};

class ScreenShootTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
  RecordingFiles files;
};

TEST_F(ScreenShootTest, ReadsBlockFiveAndWritesTheBitmapInOneWrite) {
  std::mt19937 random(11);
  const std::vector<uint8_t> raw = RandomRaw(random);
  // The low half of the handle 0x00030002 is the device index, so the block is queued for device
  // 2.
  fake::QueueBlock(2, kBlockScreen, raw);
  EXPECT_TRUE(ScreenShoot(device, files.Writer(), 0x00030002, "screen.bmp"));

  const std::vector<fake::Call> calls = fake::Calls();
  // Open, request, first read, 600 data reads of 64 bytes for the 38400 raw bytes, and close: 604
  // calls.
  ASSERT_EQ(calls.size(), 604u);
  // The request is the header A3, the length 0x9600 = 38400 and block number 5, each as a
  // little-endian word.
  EXPECT_EQ(fake::Hex(calls[1].data), "A3 00 00 00 00 96 00 00 05 00 00 00");
  EXPECT_EQ(calls[2].asked, 5u);
  EXPECT_EQ(calls.back().kind, kFakeClose);

  // One write carries headers and pixels together: 54 + 230400 = 230454 bytes.
  EXPECT_EQ(files.log, (std::vector<std::string>{"create screen.bmp", "write 42 230454", "close 42"}));
  EXPECT_EQ(fake::Hex(Header(files.written)), plain_bitmap::kHeaderHex);
  EXPECT_TRUE(Pixels(files.written) == plain_bitmap::Pixels(raw));
}

TEST_F(ScreenShootTest, EveryFailureIsReported) {
  struct Case {
    const char* what;
    DeviceHandle handle;
    void (*device_script)();
    void (*file_script)(RecordingFiles&);
    std::vector<std::string> log;
  };
  const std::vector<std::string> no_file_operation;
  // The first three cases fail on the device side and expect an empty log: the file is created
  // only after the whole block has arrived, so a failed read leaves no file behind. Read 300
  // counts from zero and includes the short first read, so it is the 300th of the 600 data reads.
  // A failed write must still be followed by the close.
  const Case cases[] = {
      {"refused transport", 0x00010000, [] {}, [](RecordingFiles&) {}, no_file_operation},
      {"instrument cannot be opened", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, [](RecordingFiles&) {},
       no_file_operation},
      {"a data read fails", 0, [] { FakeInjectFault(kFakeRead, 300, kFakeFail, 0); }, [](RecordingFiles&) {},
       no_file_operation},
      {"file cannot be created",
       0,
       [] {},
       [](RecordingFiles& f) { f.create_fails = true; },
       {"create x.bmp"}},
      {"file not written whole",
       0,
       [] {},
       [](RecordingFiles& f) { f.write_fails = true; },
       {"create x.bmp", "write 42 230454", "close 42"}},
      {"file cannot be closed",
       0,
       [] {},
       [](RecordingFiles& f) { f.close_fails = true; },
       {"create x.bmp", "write 42 230454", "close 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before the script, as it would otherwise wipe the fault that the script sets
    // up.
    FakeReset();
    RecordingFiles recorder;
    c.device_script();
    c.file_script(recorder);
    EXPECT_FALSE(ScreenShoot(device, recorder.Writer(), c.handle, "x.bmp"));
    EXPECT_EQ(recorder.log, c.log);
  }
}

// The missing name is refused before the device is opened, so neither the device nor the file
// writer is called.
TEST_F(ScreenShootTest, NullFileNameAsksNothing) {
  EXPECT_FALSE(ScreenShoot(device, files.Writer(), 0, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u);
  EXPECT_TRUE(files.log.empty());
}

}  // namespace
}  // namespace quorvin
