// Captures a known screen from the fake instrument into the file named on the command line, through the real
// file writer, for a bitmap reader of another make to check. The screen: pixel k (k = 320 * row + column, row
// 0 stored first) has the value (column + row / 15) % 16.
#include <cstdio>
#include <vector>

#include "data/file_writer.h"
#include "data/screen_capture.h"
#include "devices/fake/fake_device.h"
#include "transport/block.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_sample_bitmap FILE\n");
    return 2;
  }
  std::vector<uint8_t> values(320 * 240);
  for (std::size_t k = 0; k < values.size(); ++k)
    values[k] = static_cast<uint8_t>((k % 320 + k / 320 / 15) % 16);
  // Four pixels to a byte pair, the first in the top nibble of the pair's second byte.
  std::vector<uint8_t> raw(quorvin::kScreenRawSize);
  for (std::size_t i = 0; i < raw.size() / 2; ++i) {
    raw[2 * i + 1] = static_cast<uint8_t>(values[4 * i] << 4 | values[4 * i + 1]);
    raw[2 * i] = static_cast<uint8_t>(values[4 * i + 2] << 4 | values[4 * i + 3]);
  }
  FakeReset();
  fake::QueueBlock(0, quorvin::kBlockScreen, raw);
  if (!quorvin::ScreenShoot(fake::Library(), quorvin::SystemFileWriter(), 0, argv[1])) {
    std::fprintf(stderr, "capture failed\n");
    return 1;
  }
  return 0;
}
