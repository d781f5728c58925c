// The screen capture of the shipped library, looked up by name and driven against the shared fake: the file
// that really lands on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/fake_fixture.h"
#include "support/loaded_library.h"
#include "support/plain_bitmap.h"

namespace {

namespace fs = std::filesystem;

// Captures a screen from the fake device into a real file in a temporary folder and compares that
// file byte for byte with one built from the same raw screen data. A successful capture must
// replace whatever the file held; a failed one must neither create it nor touch it. ReadFile gives
// an empty vector for a file it cannot open, so existence is checked separately.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ScreenExportsTest : public FakeDeviceTest {
 protected:
  void SetUp() override {
    FakeDeviceTest::SetUp();
    folder = fs::temp_directory_path() / ("quorvin-screen-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    file = folder / "screen.bmp";
    raw.resize(38400);
    // The fixed seed gives the same raw bytes in every run.
    std::mt19937 random(5);
    for (uint8_t& byte : raw) byte = static_cast<uint8_t>(random());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    FakeDeviceTest::TearDown();
  }

  // What the file must hold after a capture of `raw`.
  std::vector<uint8_t> ExpectedFile() const {
    std::vector<uint8_t> image;
    const std::string header = plain_bitmap::kHeaderHex;
    // Each byte takes three characters: two hex digits and a separator.
    for (std::size_t i = 0; i < header.size(); i += 3)
      image.push_back(static_cast<uint8_t>(std::stoi(header.substr(i, 2), nullptr, 16)));
    const std::vector<uint8_t> pixels = plain_bitmap::Pixels(raw);
    image.insert(image.end(), pixels.begin(), pixels.end());
    return image;
  }

  // Must stay declared above screen_shoot, whose initializer looks the function up in it; members
  // are initialized in declaration order.
  LoadedLibrary library;
  decltype(&ZRScreenShoot) screen_shoot = QUORVIN_GET(library, ZRScreenShoot);
  fs::path folder;
  fs::path file;
  std::vector<uint8_t> raw;
};

TEST_F(ScreenExportsTest, WritesTheBitmapFile) {
  fake::QueueBlock(0, 5, raw);
  EXPECT_EQ(screen_shoot(0, file.string().c_str()), 0);
  const std::vector<uint8_t> written = ReadFile(file);
  // 54 header bytes and 230400 of pixels, six for every raw byte.
  EXPECT_EQ(written.size(), 230454u);
  EXPECT_TRUE(written == ExpectedFile());
}

TEST_F(ScreenExportsTest, ALongerFileIsCutToTheBitmap) {
  // Longer than the bitmap by 69546 bytes, which would remain at the end if the file were
  // overwritten without being cut.
  WriteFile(file, std::vector<uint8_t>(300000, 0xAB));
  fake::QueueBlock(0, 5, raw);
  EXPECT_EQ(screen_shoot(0, file.string().c_str()), 0);
  EXPECT_EQ(fs::file_size(file), 230454u);
  EXPECT_TRUE(ReadFile(file) == ExpectedFile());
}

TEST_F(ScreenExportsTest, AFolderThatDoesNotExistIsReported) {
  const fs::path nowhere = folder / "no-such-folder" / "screen.bmp";
  fake::QueueBlock(0, 5, raw);
  EXPECT_EQ(screen_shoot(0, nowhere.string().c_str()), 1);
  EXPECT_FALSE(fs::exists(nowhere));
}

// When the screen cannot be read no file is created, and one that exists keeps its contents.
TEST_F(ScreenExportsTest, AFailedReadLeavesTheFileAlone) {
  const std::vector<uint8_t> old_contents = {'k', 'e', 'e', 'p'};
  struct Case {
    const char* what;
    uint32_t handle;
    void (*script)();
  };
  // The cases fail before any device call, at the open, and at the last of 600 data reads of 64
  // bytes (38400 in all); read 0 comes ahead of the data.
  const Case cases[] = {
      {"refused transport", 0x00020000, [] {}},
      {"instrument cannot be opened", 0, [] { FakeSetOpenResult(0, 0xFFFFFFFFu); }},
      {"the last data read fails", 0, [] { FakeInjectFault(kFakeRead, 600, kFakeFail, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    c.script();
    // The pass before left the old contents here; on the first pass there is nothing to remove,
    // which is no error.
    fs::remove(file);
    EXPECT_EQ(screen_shoot(c.handle, file.string().c_str()), 1);
    EXPECT_FALSE(fs::exists(file));

    FakeReset();
    c.script();
    WriteFile(file, old_contents);
    EXPECT_EQ(screen_shoot(c.handle, file.string().c_str()), 1);
    EXPECT_EQ(ReadFile(file), old_contents);
  }
  EXPECT_EQ(screen_shoot(0, nullptr), 1);
}

}  // namespace
