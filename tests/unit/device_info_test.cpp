// The device information block: word conversion, the texts and the date against worked blocks and against a
// plain transcription over many generated blocks, byte for byte over the whole record; and the block read,
// against the fake.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "data/device_info.h"
#include "support/fake_fixture.h"
#include "support/record_bytes.h"
#include "transport/block.h"

namespace quorvin {
namespace {

using Block = std::array<uint8_t, kDeviceInfoLength>;
using Record = RecordBytes<DeviceInfo>;
// Fill byte for records before decoding. A byte that still reads A5 afterwards was left alone,
// which is how the tests check text tails and the gap between fields.
constexpr uint8_t kSentinel = 0xA5;

// A fixed seed fixes the whole sequence, so a block that fails can be produced again.
class Generator {  // splitmix64
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // Only the constant step is kept in the state; the mixing below works on a copy and does not
    // feed back into it. Overflow wraps modulo 2^64.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to bound - 1. The bound must not be zero, since it is a divisor.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

// Builds a block from (word number, value) pairs. Word numbers must stay below 88, half the
// block's length in bytes; if a number is listed twice, the later value stands.
Block WithWords(const std::vector<std::pair<int, uint16_t>>& words) {
  // Zeroed first, and the tests lean on it: an unlisted word reads as zero and so ends a text.
  Block block{};
  for (const auto& [index, value] : words) {
    // Low byte first: word 0 set to 0x1234 is stored as 34 12.
    block[2 * static_cast<std::size_t>(index)] = static_cast<uint8_t>(value);
    block[2 * static_cast<std::size_t>(index) + 1] = static_cast<uint8_t>(value >> 8);
  }
  return block;
}

Record Filled(uint8_t sentinel) {
  return FilledRecord<DeviceInfo>(sentinel);
}

// Decodes on top of whatever the record holds, so that bytes the decoding skips can be compared
// too. The callback's 0 is a filler, as there is no outcome to report.
void Decode(const Block& block, Record& record) {
  DecodeOverBytes<DeviceInfo>(record, [&](DeviceInfo* info) {
    DecodeDeviceInfo(block.data(), info);
    return 0;
  });
}

// ---- The oracle: the decoding transcribed plainly, on the record's bytes ----------------------------------

uint32_t Word(const uint8_t* b, int n) {
  // The unsigned factor keeps the sums built from these words in unsigned arithmetic, where
  // overflow wraps instead of being undefined.
  return b[2 * n] + 256u * b[2 * n + 1];
}

// Works on raw offsets instead of the structure's members, so a member in the wrong place shows up
// as a difference. Bytes it does not assign keep their previous value, and the decoding under test
// must leave the same ones alone.
void OracleDecode(const uint8_t* b, uint8_t* r) {
  // Pairs of first word and record offset: the text at word 23 goes to byte 0, the one at word 3
  // to byte 20. Each field is 20 bytes long.
  for (const auto& [first_word, field] : {std::pair{23, 0}, std::pair{3, 20}}) {
    int stored = 0;
    // The whole word is tested, not just the low byte that gets stored. The word is read before
    // the count is checked, so word first_word + 19 is looked at as well; the highest is 42, still
    // inside the block.
    while (Word(b, first_word + stored) != 0 && stored < 19) {
      r[field + stored] = b[2 * (first_word + stored)];
      ++stored;
    }
    // After 19 characters this is the last byte of the field. After fewer, the bytes behind the
    // terminator are not cleared.
    r[field + stored] = 0;
  }
  // Pairs of word number and record offset; the record does not follow the order of the block.
  // Bytes 50 and 51 are assigned nowhere.
  const std::pair<int, int> copies[] = {{0, 40}, {45, 42}, {2, 44}, {1, 46}, {43, 48}};
  for (const auto& [word, field] : copies) {
    r[field] = b[2 * word];
    r[field + 1] = b[2 * word + 1];
  }
  // The date as computed: the digit characters' excess folded into one constant.
  const uint32_t date = (10 * Word(b, 53) + Word(b, 54)) * 65536u + (10 * Word(b, 47) + Word(b, 48)) * 256u +
                        10 * Word(b, 50) + Word(b, 51) + 96333296u;
  // Six '0' characters, 48 each, give 528 in each of the three parts, together 34738704. Adding
  // 96333296 makes 131072000, which is 2000 << 16: the constant removes the character offset and
  // adds the century.
  for (int i = 0; i < 4; ++i) r[52 + i] = static_cast<uint8_t>(date >> (8 * i));
}

// ---- Word conversion --------------------------------------------------------------------------------------

TEST(BytesToWordsTest, StoresLittleEndianWordsAndReturnsTheirCount) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> words;
  };
  // An odd last byte makes no word: three bytes give one word and a count of 1, a single byte
  // gives none.
  const Case cases[] = {
      {{}, {}},
      {{0x12}, {}},
      {{0x34, 0x12}, {0x1234}},
      {{0x34, 0x12, 0xFF}, {0x1234}},
      {{0x00, 0x01, 0xFF, 0xFF, 0x58, 0x00}, {0x0100, 0xFFFF, 0x0058}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fake::Hex(c.bytes));
    // Two guard words behind the expected ones, to catch a store past the end.
    std::vector<uint16_t> words(c.words.size() + 2, 0xEEEE);
    // Goes in as a number of bytes and comes back as a number of words through the same variable.
    uint32_t count = static_cast<uint32_t>(c.bytes.size());
    BytesToWords(words.data(), c.bytes.data(), count);
    EXPECT_EQ(count, c.words.size());
    std::vector<uint16_t> expected = c.words;
    expected.insert(expected.end(), {0xEEEE, 0xEEEE});
    EXPECT_EQ(words, expected) << "nothing stored beyond the words";
  }

  Block block;
  // Multiplying by the odd number 13 makes all byte values in the block different, so a swapped or
  // shifted byte cannot pass unnoticed.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 7);
  std::array<uint16_t, kDeviceInfoWords> words{};
  uint32_t count = kDeviceInfoLength;
  BytesToWords(words.data(), block.data(), count);
  EXPECT_EQ(count, 88u);
  for (int n = 0; n < 88; ++n) EXPECT_EQ(words[n], Word(block.data(), n)) << n;
}

// ---- Worked blocks ----------------------------------------------------------------------------------------

// The bytes of one text field after decoding: -1 for a byte that keeps the caller's sentinel.
TEST(DeviceInfoDecodeTest, TextsStopAtAZeroWordOrNineteenCharacters) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint16_t>> words;
    std::size_t field;
    std::vector<int> bytes;
  };
  std::vector<std::pair<int, uint16_t>> twenty;
  // All twenty words are nonzero with a nonzero high byte, so only the length limit can end the
  // text. The low bytes run from 0x44 to 0x57.
  for (int n = 3; n < 23; ++n) twenty.emplace_back(n, static_cast<uint16_t>(0x4100 + 0x41 + n));
  std::vector<int> nineteen;
  for (int n = 3; n < 22; ++n) nineteen.push_back(0x41 + n);
  // The twentieth word is dropped and the terminator takes its place.
  nineteen.push_back(0);
  // The rows differ in what ends the text. The word 0x0100 has a zero low byte but is not zero, so
  // a 0 is stored and copying goes on to 0x42; an end test on the low byte would stop there.
  const Case cases[] = {
      {"three characters", {{23, 0x58}, {24, 0x59}, {25, 0x5A}}, 0, {0x58, 0x59, 0x5A, 0,  -1, -1, -1,
                                                                     -1,   -1,   -1,   -1, -1, -1, -1,
                                                                     -1,   -1,   -1,   -1, -1, -1}},
      {"zero first word", {}, 20, {0,  -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                   -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"twenty nonzero words", twenty, 20, nineteen},
      {"a word with a zero low byte goes on",
       {{3, 0x41}, {4, 0x0100}, {5, 0x42}},
       20,
       {0x41, 0, 0x42, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      {"only the low byte", {{23, 0x3130}}, 0, {0x30, 0,  -1, -1, -1, -1, -1, -1, -1, -1,
                                                -1,   -1, -1, -1, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record = Filled(kSentinel);
    Decode(WithWords(c.words), record);
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(record[c.field + i], c.bytes[i] < 0 ? kSentinel : c.bytes[i]) << "byte " << i;
  }
}

TEST(DeviceInfoDecodeTest, WordsAndDate) {
  struct Case {
    uint16_t month_tens, month_units, day_tens, day_units, year_tens, year_units;
    uint32_t date;
  };
  // The parts are added, not masked. With 0xFFFF as the tens of the day, the day part is 10 *
  // 65535 + 48 - 528 = 654870, and adding that to 2009 << 16 | 12 << 8 gives 132319766. The last
  // row passes 32 bits and wraps.
  const Case cases[] = {
      {'1', '2', '3', '1', '0', '9', 131664927},  // 2009 << 16 | 12 << 8 | 31
      {0, 0, 0, 0, 0, 0, 96333296},
      {'0', '0', '0', '0', '0', '0', 131072000},  // 2000 << 16
      {'9', '9', '9', '9', '9', '9', 137585507},
      {'1', '2', 0xFFFF, '0', '0', '9', 132319766},  // the day spills into the month and the year
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 280879845},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // The 0x7777 words sit beside the ones that are used, so reading a neighbour by mistake
    // changes the result.
    const Block block = WithWords({{0, 0x1234},
                                   {1, 0xBEEF},
                                   {2, 0x0001},
                                   {43, 0x8000},
                                   {45, 0xFFFF},
                                   {44, 0x7777},
                                   {46, 0x7777},
                                   {49, 0x7777},
                                   {52, 0x7777},
                                   {47, c.month_tens},
                                   {48, c.month_units},
                                   {50, c.day_tens},
                                   {51, c.day_units},
                                   {53, c.year_tens},
                                   {54, c.year_units}});
    DeviceInfo info;
    std::memset(&info, kSentinel, sizeof info);
    DecodeDeviceInfo(block.data(), &info);
    EXPECT_EQ(info.dateCode, c.date);
    EXPECT_EQ(info.wordW0, 0x1234);
    EXPECT_EQ(info.wordW1, 0xBEEF);
    EXPECT_EQ(info.wordW2, 0x0001);
    EXPECT_EQ(info.wordW43, 0x8000);
    EXPECT_EQ(info.wordW45, 0xFFFF);
    // The two bytes between the last word and the date belong to no checked member, so they can
    // only be looked at in a byte copy.
    Record record;
    std::memcpy(record.data(), &info, sizeof info);
    EXPECT_EQ(record[50], kSentinel);
    EXPECT_EQ(record[51], kSentinel);
  }
}

// ---- Generated blocks against the oracle ------------------------------------------------------------------

TEST(DeviceInfoDecodeTest, AgreesWithTheOracleOnGeneratedBlocks) {
  Generator random(0x5EED0003);
  for (int i = 0; i < 20000; ++i) {
    Block block;
    for (uint8_t& byte : block) byte = static_cast<uint8_t>(random.Next());
    // Texts of every length: zero words, and words with a zero low byte, scattered through them.
    for (int n = 3; n < 44; ++n) {
      // About one word in 24 becomes zero and about as many lose only their low byte. The range
      // covers both texts, so they end at many different lengths, and some run to the limit.
      const uint32_t pick = random.Below(24);
      if (pick == 0) block[2 * n] = block[2 * n + 1] = 0;
      if (pick == 1) block[2 * n] = 0;
    }
    // Date words: digit characters mostly, anything now and then.
    for (int n : {47, 48, 50, 51, 53, 54}) {
      // One time in eight the random word stays, which exercises sums that spill from one date
      // part into the next.
      if (random.Below(8) == 0) continue;
      block[2 * n] = static_cast<uint8_t>('0' + random.Below(10));
      block[2 * n + 1] = 0;
    }
    Record decoded;
    for (uint8_t& byte : decoded) byte = static_cast<uint8_t>(random.Next());
    // Copied before decoding, so both decoders start from the same random bytes and a byte that
    // only one of them writes is very likely to differ.
    Record expected = decoded;
    Decode(block, decoded);
    OracleDecode(block.data(), expected.data());
    ASSERT_TRUE(decoded == expected) << "block    " << fake::Hex({block.begin(), block.end()})
                                     << "\ndecoded  " << fake::Hex({decoded.begin(), decoded.end()})
                                     << "\nexpected " << fake::Hex({expected.begin(), expected.end()});
  }
}

// ---- The block read ---------------------------------------------------------------------------------------

class GetDeviceInfoTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

TEST_F(GetDeviceInfoTest, ReadsBlockSixAndDecodesIt) {
  Block block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x41 + i % 26);
  // Word 30 is zero, so the text that starts at word 23 ends after seven characters, while the one
  // at word 3 runs to its full nineteen.
  block[2 * 30] = block[2 * 30 + 1] = 0;
  fake::QueueBlock(2, kBlockDeviceInfo, {block.begin(), block.end()});
  DeviceInfo info;
  std::memset(&info, kSentinel, sizeof info);
  // The low half of the handle, 2, is the index that gets opened; the 5 in the upper half does not
  // reach the open call.
  EXPECT_TRUE(GetDeviceInfo(device, 0x00050002, &info));
  // Three 64-byte reads hold 192 bytes, enough for the 176 of the block (B0 in the request below).
  EXPECT_EQ(fake::Trace(), "open 2, write 2 12, read 2 6, read 2 64, read 2 64, read 2 64, close 2");
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A3 00 00 00 B0 00 00 00 06 00 00 00");

  Record decoded;
  std::memcpy(decoded.data(), &info, sizeof info);
  Record expected = Filled(kSentinel);
  OracleDecode(block.data(), expected.data());
  EXPECT_EQ(fake::Hex({decoded.begin(), decoded.end()}), fake::Hex({expected.begin(), expected.end()}));
}

TEST_F(GetDeviceInfoTest, FailureLeavesTheRecordAsItWas) {
  // Reads are numbered from 0 and the first is the short 6-byte one, so fault 3 hits the third
  // data read. Handles with 1 or 2 in the upper half are turned down before any device call, hence
  // the empty traces.
  const ScriptedFailure cases[] = {
      {"transport 1", 0x00010000, [] {}, ""},
      {"transport 2", 0x00020000, [] {}, ""},
      {"open fails", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, "open 0"},
      {"request write fails", 0, [] { FakeInjectFault(kFakeWrite, 0, kFakeFail, 0); },
       "open 0, write 0 12, close 0"},
      {"last data read fails", 0, [] { FakeInjectFault(kFakeRead, 3, kFakeFail, 64); },
       "open 0, write 0 12, read 0 6, read 0 64, read 0 64, read 0 64, close 0"},
  };
  for (const ScriptedFailure& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReset();
    // Gives the reads before the fault real data, so a record filled in piece by piece would show.
    FakeSetDefaultReply(std::vector<uint8_t>(64, 0x31).data(), 64);
    c.script();
    DeviceInfo info;
    std::memset(&info, kSentinel, sizeof info);
    EXPECT_FALSE(GetDeviceInfo(device, c.handle, &info));
    EXPECT_EQ(fake::Trace(), c.trace);
    Record record;
    std::memcpy(record.data(), &info, sizeof info);
    EXPECT_EQ(record, Filled(kSentinel));
  }
}

TEST_F(GetDeviceInfoTest, NullRecordAsksTheDeviceNothing) {
  // The pointer has to be checked before the device is opened.
  EXPECT_FALSE(GetDeviceInfo(device, 0, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u);
}

}  // namespace
}  // namespace quorvin
