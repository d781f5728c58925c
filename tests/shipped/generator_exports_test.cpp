// The generator exports of the shipped library, looked up by name and driven against the shared fake.
#include <gtest/gtest.h>

#include <vector>

#include "support/fake_fixture.h"
#include "support/loaded_library.h"

namespace {

// Checks the packets, results and outputs of two generator calls, whose functions are looked up in
// the loaded library while the fake device records what they send. A trace covers the device calls
// since the last FakeReset, so a second scenario within a test resets the fake first.
class GeneratorExportsTest : public FakeDeviceTest {
 protected:
  LoadedLibrary library;
};

// The frequency crosses the call as a double between a handle and two pointers (20 bytes on the stack).
TEST_F(GeneratorExportsTest, SetFrequency) {
  auto set_frequency = QUORVIN_GET(library, DDSSetFrequency);
  struct Case {
    double frequency;
    const char* packet;
    int16_t points, cycles;
  };
  for (const Case& c : {Case{1000, "A0 00 00 00 3C 00 00 00 30 00 00 00", 2083, 1},
                        Case{20000000, "A0 00 00 00 3C 00 00 00 00 00 00 00", 4090, 409}}) {
    SCOPED_TRACE(c.frequency);
    FakeReset();
    int16_t points = 0;
    int16_t cycles = 0;
    EXPECT_EQ(set_frequency(1, c.frequency, &points, &cycles), 0);
    EXPECT_EQ(fake::Trace(), "open 1, write 1 12, read 1 64, close 1");
    EXPECT_EQ(fake::Hex(fake::Writes().at(0)), c.packet);
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(cycles, c.cycles);
  }

  // Both refusals must come before the device is opened: the outputs keep their -1 and the call
  // list stays empty.
  FakeReset();
  int16_t points = -1;
  int16_t cycles = -1;
  EXPECT_EQ(set_frequency(0, 1.6e9, &points, &cycles), 1);
  EXPECT_EQ(set_frequency(0, 1000, nullptr, nullptr), 1);
  EXPECT_EQ(points, -1);
  EXPECT_EQ(cycles, -1);
  EXPECT_EQ(fake::Calls().size(), 0u);
}

TEST_F(GeneratorExportsTest, Download) {
  auto download = QUORVIN_GET(library, DDSDownload);
  // The count 0x12345 passed below is cut to its low 16 bits: 0x2345 = 9029 samples, just what
  // this buffer holds. That is 18058 bytes, 0x468A in the header packet, sent as four chunks of
  // 4096 and one of 1674.
  std::vector<uint16_t> samples(9029);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(0xA000 + i);
  EXPECT_EQ(download(0, 0x12345, samples.data()), 0);
  EXPECT_EQ(fake::Trace(),
            "open 0, write 0 12, read 0 64, close 0, open 0, write 0 4096, write 0 4096, write 0 4096, write "
            "0 4096, "
            "write 0 1674, close 0");
  const std::vector<std::vector<uint8_t>> writes = fake::Writes();
  EXPECT_EQ(fake::Hex(writes.at(0)), "A2 00 00 00 8A 46 00 00 09 00 00 00");
  EXPECT_EQ(fake::Hex({writes.at(1).begin(), writes.at(1).begin() + 4}), "00 A0 01 A0");

  FakeReset();
  // A reply starting with 0x85 ends the download with 1 after the header transaction: no second
  // open, no samples sent.
  fake::QueueReply(0, Bytes({0x85, 0, 0, 0}));
  EXPECT_EQ(download(0, 1000, samples.data()), 1);
  EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 64, close 0");
}

}  // namespace
