// The block read without staging gives exactly the bytes of the staged one: the whole pieces read in place,
// the last short piece through the scratch area, the undelivered rest of a short read zero whatever count the
// device library reports, and nothing written beyond the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "transport/block.h"

namespace quorvin {
namespace {

// A device library whose reads deliver a scripted number of bytes of a running pattern, and may report a
// count other than what they delivered (the library never examines it).
struct Script {
  std::vector<uint32_t> delivered;  // per data read; reads beyond the list deliver all they are asked
  uint32_t reported = 0;            // 0: the true count; otherwise this count is written back
  uint32_t reads = 0;
  uint8_t next = 1;
};
Script script;

uint32_t QUORVIN_CALL Open(uint32_t) {
  return 0;
}
void QUORVIN_CALL Close(uint32_t) {}
int32_t QUORVIN_CALL Write(uint32_t, const void*, uint32_t*) {
  return 1;
}
int32_t QUORVIN_CALL Read(uint32_t, void* buffer, uint32_t* count) {
  const uint32_t read = script.reads++;
  uint32_t deliver = *count;
  if (read > 0 && read - 1 < script.delivered.size()) deliver = std::min(deliver, script.delivered[read - 1]);
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < deliver; ++i) {
    bytes[i] = script.next++;
    if (script.next == 0) script.next = 1;  // no delivered byte is zero: a zero always means undelivered
  }
  *count = script.reported != 0 ? script.reported : deliver;
  return 1;
}

const DeviceLibrary kScriptedDevice = {&Open, &Close, &Write, &Read};

std::vector<uint8_t> BlockRead(bool staged, uint32_t length, const Script& with) {
  script = with;
  std::vector<uint8_t> buffer(length + 80, 0xEE);
  const int32_t result = staged ? IndexBulkRead(kScriptedDevice, 0, length, 8, buffer.data())
                                : IndexBulkReadInto(kScriptedDevice, 0, length, 8, buffer.data());
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](uint8_t b) { return b == 0xEE; }))
      << "written beyond the block";
  return buffer;
}

TEST(BlockReadIntoTest, SameBytesAsTheStagedRead) {
  struct Case {
    uint32_t length;
    std::vector<uint32_t> delivered;
    uint32_t reported;
  };
  const Case cases[] = {
      {22, {}, 0},
      {22, {10}, 0},
      {22, {0}, 0},
      {22, {10}, 0xFFFFFFFFu},
      {64, {}, 0},
      {65, {64, 1}, 0},
      {65, {3, 0}, 64},
      {176, {10, 64, 40}, 0},
      {176, {0, 0, 63}, 0},
      {176, {5, 6, 7}, 0xFFFFFFFFu},
      {10116, {64, 12, 64, 0}, 0},
      {38400, {1, 2, 3}, 0},
      {0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.delivered.size() << " scripted reads");
    const Script with{c.delivered, c.reported};
    const std::vector<uint8_t> staged = BlockRead(true, c.length, with);
    EXPECT_TRUE(BlockRead(false, c.length, with) == staged);
    // A short read's rest is zero and the next read lands 64 bytes further on.
    for (std::size_t i = 0; i < c.delivered.size() && 64 * i < c.length; ++i) {
      const std::size_t end = std::min<std::size_t>(64 * i + 64, c.length);
      for (std::size_t at = 64 * i; at < end; ++at)
        EXPECT_EQ(staged[at] == 0, at - 64 * i >= c.delivered[i]) << "byte " << at;
    }
  }
}

}  // namespace
}  // namespace quorvin
