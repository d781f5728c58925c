// The command transaction, block reads and chunked writes, byte for byte against the fake device library.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "support/fake_fixture.h"
#include "transport/block.h"
#include "transport/command.h"

namespace quorvin {
namespace {

// Gives each test the fake's function table. The block read and chunked write fixtures derive from
// it.
class CommandTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

// The packet is three little-endian words: 17 becomes 11 00 00 00 and 258, which is 0x0102,
// becomes 02 01 00 00. Only the low byte of the header is kept, so 0x1A0 still gives A0 00 00 00.
TEST_F(CommandTest, PacketIsHeaderCodeAndValueLittleEndian) {
  const CommandPacket set = MakeCommandPacket(kHeaderSet, 17, 258);
  EXPECT_EQ(fake::Hex({set.begin(), set.end()}), "A0 00 00 00 11 00 00 00 02 01 00 00");
  const CommandPacket wide = MakeCommandPacket(0x1A0, 0xDEADBEEF, 0x01020304);
  EXPECT_EQ(fake::Hex({wide.begin(), wide.end()}), "A0 00 00 00 EF BE AD DE 04 03 02 01");
}

// No reply is queued, so the fake's default reply has to count as an acknowledgement. The value
// 0x00010005 has bits in both halves, which shows that it is sent at full width: 05 00 01 00.
TEST_F(CommandTest, SetSendsOnePacketAndReadsSixtyFour) {
  EXPECT_TRUE(DevSet(device, 0, 17, 0x00010005));
  EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 64, close 0");
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A0 00 00 00 11 00 00 00 05 00 01 00");
}

// Which device index a handle reaches, and which handles are refused without any device call.
TEST_F(CommandTest, HandleRouting) {
  struct Case {
    DeviceHandle handle;
    bool refused;
    uint32_t index;
  };
  // The high half of the handle decides: 1 and 2 are refused, while 0, 3 and 0xFFFF go through.
  // The low half is the device index and may be as large as 0xFFFF. The index of a refused case is
  // not looked at.
  for (const Case& c : {Case{0x00000002, false, 2}, Case{0x00030002, false, 2}, Case{0xFFFF0000, false, 0},
                        Case{0x0000FFFF, false, 0xFFFF}, Case{0x00010000, true, 0}, Case{0x00020007, true, 0},
                        Case{0x0001FFFF, true, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handle);
    FakeReset();
    std::array<uint8_t, kReplyAreaSize> reply;
    // The filler shows afterwards that a refused call wrote nothing into the reply.
    reply.fill(0xEE);
    const bool set = DevSet(device, c.handle, 6, 1);
    const bool get = DevGet(device, c.handle, 6, 0, reply);
    const bool exchange = DevExchange(device, c.handle, kHeaderGet, 6, 0, reply);
    uint8_t block[22] = {};
    const bool read = DevBulkRead(device, c.handle, 22, kBlockDmmFrame, block);
    const bool write = DevBulkWrite(device, c.handle, block, 22);
    if (c.refused) {
      EXPECT_EQ(fake::Calls().size(), 0u);
      EXPECT_FALSE(set);
      EXPECT_FALSE(get);
      EXPECT_FALSE(exchange);
      EXPECT_FALSE(read);
      EXPECT_FALSE(write);
      EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](uint8_t b) { return b == 0xEE; }));
    } else {
      EXPECT_TRUE(set);
      // Every device call made by the five operations must carry the index from the low half;
      // 0x00030002 reaches device 2.
      for (const fake::Call& call : fake::Calls()) EXPECT_EQ(call.index, c.index);
    }
  }
}

// What each operation gives for each outcome of the transaction (set: acknowledged; get and exchange:
// exchanged), and which device calls it made.
TEST_F(CommandTest, FailureTable) {
  struct Case {
    const char* what;
    void (*script)();
    bool set, get, exchange;
    const char* trace;
  };
  // Set succeeds only if the first four reply bytes, read as a little-endian word, equal 0x84; get
  // and exchange need only a completed transaction. So 84 00 00 01, the word 0x01000084, fails set
  // and passes the others. A lone byte 0x84 is enough for set, because bytes that were not
  // delivered count as zero, and by the same rule an empty reply reads as 0 and is no
  // acknowledgement.
  const Case cases[] = {
      {"open fails", [] { FakeSetOpenResult(0, kOpenFailed); }, false, false, false, "open 0"},
      {"write fails", [] { FakeInjectFault(kFakeWrite, 0, kFakeFail, 0); }, false, false, false,
       "open 0, write 0 12, close 0"},
      {"read fails", [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 0); }, false, false, false,
       "open 0, write 0 12, read 0 64, close 0"},
      {"acknowledged",
       [] {
         fake::QueueReply(0, Bytes({0x84, 0, 0, 0}));
       },
       true, true, true, "open 0, write 0 12, read 0 64, close 0"},
      {"whole word compared",
       [] {
         fake::QueueReply(0, Bytes({0x84, 0, 0, 1}));
       },
       false, true, true, "open 0, write 0 12, read 0 64, close 0"},
      {"single byte 0x84", [] { fake::QueueReply(0, Bytes({0x84})); }, true, true, true,
       "open 0, write 0 12, read 0 64, close 0"},
      {"empty reply", [] { fake::QueueReply(0, {}); }, false, true, true,
       "open 0, write 0 12, read 0 64, close 0"},
      {"all zero reply", [] { fake::QueueReply(0, std::vector<uint8_t>(64, 0)); }, false, true, true,
       "open 0, write 0 12, read 0 64, close 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<uint8_t, kReplyAreaSize> reply{};
    // Reset and script are repeated before each operation, so that each one meets the scripted
    // outcome from the start and the trace holds the calls of set alone.
    FakeReset();
    c.script();
    EXPECT_EQ(DevSet(device, 0, 17, 5), c.set);
    EXPECT_EQ(fake::Trace(), c.trace);
    FakeReset();
    c.script();
    EXPECT_EQ(DevGet(device, 0, 17, 5, reply), c.get);
    FakeReset();
    c.script();
    EXPECT_EQ(DevExchange(device, 0, kHeaderGet, 17, 5, reply), c.exchange);
  }
}

// Three bytes arrive, so index 2 is the last one written and index 3 the first that keeps the
// caller's 0xEE. A caller that needs to tell delivered bytes from old ones must fill the area
// beforehand, since even an empty reply returns true.
TEST_F(CommandTest, GetLeavesUndeliveredReplyBytesAsTheCallerHadThem) {
  std::array<uint8_t, kReplyAreaSize> reply;
  reply.fill(0xEE);
  fake::QueueReply(0, Bytes({1, 2, 3}));
  EXPECT_TRUE(DevGet(device, 0, 6, 0, reply));
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[2], 3);
  EXPECT_EQ(reply[3], 0xEE);
  EXPECT_EQ(reply[63], 0xEE);

  reply.fill(0xEE);
  fake::QueueReply(0, {});
  EXPECT_TRUE(DevGet(device, 0, 6, 0, reply));
  EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Code 2000 is 0x07D0, sent as D0 07 00 00; of the header 0x1A2 only A2 goes out.
TEST_F(CommandTest, ExchangeSendsTheLowByteOfAnyHeader) {
  std::array<uint8_t, kReplyAreaSize> reply{};
  EXPECT_TRUE(DevExchange(device, 0, 0x1A2, 2000, 9, reply));
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A2 00 00 00 D0 07 00 00 09 00 00 00");
}

// ---- Block reads ------------------------------------------------------------------------------------------

class BlockReadTest : public CommandTest {
 protected:
  // The values step by 7 and repeat only after 256 bytes, so neighbouring reads of 64 differ: the
  // first starts with 1, the second with 193. A chunk that is repeated or put in its neighbour's
  // place is therefore noticed.
  static std::vector<uint8_t> Pattern(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    return data;
  }
};

// Reads asked, bytes delivered, and that nothing beyond `length` is written, for the block sizes that matter.
TEST_F(BlockReadTest, ReadsSixtyFourAtATimeAndDeliversExactlyLength) {
  struct Case {
    uint32_t length, block, data_reads;
  };
  for (const Case& c : {Case{22, 8, 1}, Case{64, 8, 1}, Case{65, 8, 2}, Case{176, 6, 3}, Case{10116, 3, 159},
                        Case{38400, 5, 600}}) {
    SCOPED_TRACE(c.length);
    FakeReset();
    const std::vector<uint8_t> data = Pattern(c.length);
    fake::QueueBlock(0, c.block, data);
    std::vector<uint8_t> buffer(c.length + 16, 0xEE);
    ASSERT_TRUE(IndexBulkRead(device, 0, c.length, c.block, buffer.data()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + c.length, buffer.end(), [](uint8_t b) { return b == 0xEE; }));

    const std::vector<fake::Call> calls = fake::Calls();
    ASSERT_EQ(calls.size(), 4u + c.data_reads);
    EXPECT_EQ(calls.front().kind, kFakeOpen);
    EXPECT_EQ(calls.back().kind, kFakeClose);
    std::vector<uint8_t> request(12);
    request[0] = 0xA3;
    StoreLittleEndian32(&request[4], c.length);
    StoreLittleEndian32(&request[8], c.block);
    EXPECT_EQ(calls[1].data, request);
    EXPECT_EQ(calls[2].asked, c.block) << "the first read asks for as many bytes as the block number";
    for (uint32_t i = 0; i < c.data_reads; ++i) EXPECT_EQ(calls[3 + i].asked, 64u);
  }
}

TEST_F(BlockReadTest, ShortDataReadLeavesZerosAndTheNextReadMovesOn) {
  fake::QueueReply(0, Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  fake::QueueReply(0, std::vector<uint8_t>(10, 0x11));
  fake::QueueReply(0, std::vector<uint8_t>(64, 0x22));
  std::vector<uint8_t> buffer(100, 0xEE);
  ASSERT_TRUE(IndexBulkRead(device, 0, 100, 8, buffer.data()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], 0x11);
  for (int i = 10; i < 64; ++i) EXPECT_EQ(buffer[i], 0x00) << i;
  for (int i = 64; i < 100; ++i) EXPECT_EQ(buffer[i], 0x22) << i;
}

// Any failing step: closed if it was opened, result 0, caller's buffer as it was.
TEST_F(BlockReadTest, FailureLeavesTheBufferUntouched) {
  struct Case {
    const char* what;
    void (*script)();
    const char* trace;
  };
  const Case cases[] = {
      {"open", [] { FakeSetOpenResult(0, kOpenFailed); }, "open 0"},
      {"request write", [] { FakeInjectFault(kFakeWrite, 0, kFakeFail, 0); }, "open 0, write 0 12, close 0"},
      {"first read", [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 0); },
       "open 0, write 0 12, read 0 6, close 0"},
      {"a data read halfway", [] { FakeInjectFault(kFakeRead, 2, kFakeFail, 64); },
       "open 0, write 0 12, read 0 6, read 0 64, read 0 64, close 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    FakeSetDefaultReply(std::vector<uint8_t>(64, 0x5A).data(), 64);
    c.script();
    std::vector<uint8_t> buffer(176, 0xEE);
    EXPECT_FALSE(IndexBulkRead(device, 0, 176, 6, buffer.data()));
    EXPECT_EQ(fake::Trace(), c.trace);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(BlockReadTest, ZeroLengthSendsRequestAndFirstReadOnly) {
  uint8_t untouched = 0xEE;
  EXPECT_TRUE(IndexBulkRead(device, 0, 0, 8, &untouched));
  EXPECT_EQ(fake::Trace(), "open 0, write 0 12, read 0 8, close 0");
  EXPECT_EQ(untouched, 0xEE);
}

TEST_F(BlockReadTest, BlockNumberAboveSixtyFourIsRefusedBeforeAnythingIsSent) {
  uint8_t buffer[64] = {};
  EXPECT_FALSE(IndexBulkRead(device, 0, 22, 65, buffer));
  EXPECT_EQ(fake::Calls().size(), 0u);
  EXPECT_TRUE(IndexBulkRead(device, 0, 0, 64, buffer));
}

TEST_F(BlockReadTest, StagingAreaBeyondTheAddressSpaceFailsBeforeAnythingIsSent) {
  // 0xFFFFFFFF bytes round up to a 4 GiB staging area, which a 32-bit process cannot hold.
  if (sizeof(std::size_t) > 4) GTEST_SKIP() << "a 64-bit process could hold it";
  uint8_t buffer[1] = {};
  EXPECT_FALSE(IndexBulkRead(device, 0, 0xFFFFFFFFu, 8, buffer));
  EXPECT_EQ(fake::Calls().size(), 0u);
}

// ---- Chunked writes ---------------------------------------------------------------------------------------

class ChunkedWriteTest : public CommandTest {};

// Lists the size of each attempted write in order. Failed attempts are included, so a chunk that
// is sent again appears again.
std::vector<uint32_t> ChunkSizes() {
  std::vector<uint32_t> sizes;
  for (const fake::Call& call : fake::CallsOf(kFakeWrite)) sizes.push_back(call.asked);
  return sizes;
}

TEST_F(ChunkedWriteTest, CutsTheStreamIntoChunksOf4096) {
  struct Case {
    uint32_t length;
    std::vector<uint32_t> chunks;
  };
  for (const Case& c : {Case{10000, {4096, 4096, 1808}}, Case{4097, {4096, 1}}, Case{4096, {4096}},
                        Case{1, {1}}, Case{0, {}}}) {
    SCOPED_TRACE(c.length);
    FakeReset();
    std::vector<uint8_t> data(c.length);
    std::iota(data.begin(), data.end(), uint8_t{0});
    const std::vector<uint8_t> original = data;
    EXPECT_TRUE(IndexChunkedWrite(device, 0, data.data(), c.length));
    EXPECT_EQ(ChunkSizes(), c.chunks);
    std::vector<uint8_t> sent;
    for (const auto& chunk : fake::Writes()) sent.insert(sent.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(sent, original);
    EXPECT_EQ(data, original);
    EXPECT_EQ(fake::Calls().front().kind, kFakeOpen);
    EXPECT_EQ(fake::Calls().back().kind, kFakeClose);
    EXPECT_TRUE(fake::CallsOf(kFakeRead).empty());
  }
}

TEST_F(ChunkedWriteTest, FailedChunksAreSentAgainUpToThreeFailuresInAll) {
  struct Case {
    const char* what;
    std::vector<uint32_t> failing_writes;  // ordinals among all writes
    int32_t result;
    std::vector<uint32_t> chunks;
  };
  const Case cases[] = {
      {"second chunk fails once", {1}, 1, {4096, 4096, 4096, 1808}},
      {"last chunk fails three times", {2, 3, 4}, 1, {4096, 4096, 1808, 1808, 1808, 1808}},
      {"four failures over different chunks", {0, 2, 3, 5}, 0, {4096, 4096, 4096, 4096, 4096, 1808}},
      {"four failures on the first chunk", {0, 1, 2, 3}, 0, {4096, 4096, 4096, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    for (uint32_t ordinal : c.failing_writes) FakeInjectFault(kFakeWrite, ordinal, kFakeFail, 0);
    std::vector<uint8_t> data(10000);
    std::iota(data.begin(), data.end(), uint8_t{3});
    EXPECT_EQ(IndexChunkedWrite(device, 0, data.data(), 10000), c.result);
    EXPECT_EQ(ChunkSizes(), c.chunks);
    EXPECT_EQ(fake::Calls().back().kind, kFakeClose);
    if (c.result == 1) {  // the successful writes carry the stream whole and in order
      std::vector<uint8_t> sent;
      for (const fake::Call& call : fake::CallsOf(kFakeWrite))
        if (call.result != 0) sent.insert(sent.end(), call.data.begin(), call.data.end());
      EXPECT_EQ(sent, data);
    }
  }
}

TEST_F(ChunkedWriteTest, ZeroLengthOpensAndCloses) {
  EXPECT_TRUE(IndexChunkedWrite(device, 0, nullptr, 0));
  EXPECT_EQ(fake::Trace(), "open 0, close 0");
  FakeReset();
  FakeSetOpenResult(0, kOpenFailed);
  EXPECT_FALSE(IndexChunkedWrite(device, 0, nullptr, 0));
  EXPECT_EQ(fake::Trace(), "open 0");
}

}  // namespace
}  // namespace quorvin
