// Multimeter frames: decoding against worked frames and against a plain transcription of the decoding over
// many generated frames, byte for byte over the whole record; and the block read behind DmmGetInfo, against
// the fake.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "data/dmm_reading.h"
#include "support/fake_fixture.h"
#include "support/record_bytes.h"
#include "transport/block.h"

namespace quorvin {
namespace {

using Frame = std::array<uint8_t, kDmmFrameLength>;
using Record = RecordBytes<DmmInfo>;

// ---- Test helpers -----------------------------------------------------------------------------------------

// splitmix64: the same sequence on every platform.
class Generator {
 public:
  // The seed is the whole state: equal seeds give equal frames, so a failing case can be repeated.
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state moves by a constant and the result is mixed from a copy, with arithmetic modulo
    // 2^64.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  // Gives 0 to bound - 1; a bound of zero would divide by zero.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

 private:
  uint64_t state_;
};

std::string Hex(const uint8_t* bytes, std::size_t n) {
  return fake::Hex(std::vector<uint8_t>(bytes, bytes + n));
}

Record Filled(uint8_t sentinel) {
  return FilledRecord<DmmInfo>(sentinel);
}

// The decoding's outcome as DMMGetInfo reports it (0 decoded, 1 refused), the oracle's form.
int32_t Decode(const Frame& frame, Record& record) {
  const bool decoded =
      DecodeOverBytes<DmmInfo>(record, [&](DmmInfo* info) { return DecodeDmmFrame(frame.data(), info); });
  // Turns the bool into the oracle's 0 and 1 and so gives this function the same signature as
  // Oracle, which lets one loop run both.
  return decoded ? 0 : 1;
}

// ---- The oracle: the decoding transcribed plainly, on the record's bytes, floats rounded by hand ----------

// Rounds m to at most `bits` significant bits, to nearest, ties to even; the dropped bits go into *exponent.
void RoundToBits(uint64_t& m, int& exponent, int bits) {
  // Finds the bit length of m. When it already fits in `bits`, nothing is dropped and the value
  // stays exact. Past the early return the shift is at least 1, which the `shift - 1` below relies
  // on.
  int length = 0;
  while (length < 64 && (m >> length) != 0) ++length;
  if (length <= bits) return;
  const int shift = length - bits;
  const uint64_t rest = m & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  m >>= shift;
  exponent += shift;
  // An exact half goes up only when the kept part is odd. With bits = 2, m = 7 keeps 3 and drops
  // exactly half, so it becomes 4.
  if (rest > half || (rest == half && (m & 1) != 0)) ++m;
  // Rounding up can carry into one more bit. In the example 4 needs three bits, so it is halved to
  // 2 and the exponent raised: 2 * 2^2 = 8, the rounding of 7. The halving loses nothing, as m is
  // a power of two here.
  if ((m >> bits) != 0) {
    m >>= 1;
    ++exponent;
  }
}

// The single-precision bits of integer x factor (factor given by its bits), the exact product first rounded
// to `first_bits` significant bits: 53 when the product is formed in double precision.
uint32_t ProductBits(int64_t integer, uint32_t factor_bits, int first_bits) {
  // Puts back the leading 1 that the single-precision format leaves out, so the factor is this
  // 24-bit integer times a power of two.
  const uint64_t factor_mantissa = (factor_bits & 0x7FFFFFu) | 0x800000u;
  // For 1.0f the stored exponent is 127, which gives -23 here and matches a mantissa of 2^23.
  int exponent = static_cast<int>((factor_bits >> 23) & 0xFF) - 127 - 23;
  // Taken as 64-bit before negating, so the most negative 32-bit value is fine. A magnitude of at
  // most 2^31 times less than 2^24 stays below 2^55 and cannot overflow.
  uint64_t m = static_cast<uint64_t>(integer < 0 ? -integer : integer) * factor_mantissa;
  // Zero has no leading bit, and the scaling loop below would never end on it. The result is +0;
  // the caller applies a sign.
  if (m == 0) return 0;
  // Two roundings in this order imitate a double product stored as a float, which can differ from
  // rounding once. The digit products need far fewer than 53 bits, so for them the first step
  // drops nothing; it matters for large auxiliary integers.
  RoundToBits(m, exponent, first_bits);
  RoundToBits(m, exponent, 24);
  // Short products are scaled up until bit 23 is set, as the stored format expects; the value does
  // not change.
  while (m < 0x800000u) {
    m <<= 1;
    --exponent;
  }
  // With m between 2^23 and 2^24 the value is m * 2^exponent, so the power of the leading bit is
  // exponent + 23. For 1 * 1.0f that is 0, stored as 127.
  const uint32_t biased = static_cast<uint32_t>(exponent + 23 + 127);
  return (integer < 0 ? 0x80000000u : 0u) | biased << 23 | static_cast<uint32_t>(m & 0x7FFFFFu);
}

constexpr uint32_t kOneBits = 0x3F800000u;         // 1.0f
constexpr uint32_t kThousandthBits = 0x3A83126Fu;  // 0.001f
constexpr uint32_t kHundredthBits = 0x3C23D70Au;   // 0.01f
constexpr uint32_t kTenthBits = 0x3DCCCCCDu;       // 0.1f

// Low byte first. The result is compared with bytes copied out of the real structure, so the tests
// expect a little-endian host.
void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes the record through bare offsets and only where the decoding is expected to write; fields
// it skips keep their old bytes. The function bits are settled first, so a refused frame returns 1
// before anything is stored.
int32_t OracleDecode(const uint8_t* f, uint8_t* r) {
  int mode;
  // The order of the tests decides when several bits are set. Byte 10 goes ahead of byte 11: 0x0C
  // in byte 10 with 0x20 in byte 11 gives mode 4, not 3 or 2.
  if (f[10] & 0x08)
    mode = 4;
  else if (f[10] & 0x04)
    mode = 3;
  else if (f[11] & 0x04)
    mode = 5;
  else if (f[11] & 0x80)
    mode = 0;
  else if (f[11] & 0x40)
    mode = 1;
  else if (f[11] & 0x20)
    mode = 2;
  else
    return 1;
  r[0] = static_cast<uint8_t>(mode);
  // Stored only in mode 1; the other modes leave the byte as it was, even with bit 0x40 set.
  if (mode == 1) r[24] = (f[10] & 0x40) ? 1 : 0;

  // Only values above '9' count as overload. Bytes below '0' pass and give negative digits.
  if (f[2] > 0x39 || f[3] > 0x39 || f[4] > 0x39 || f[5] > 0x39) {
    r[1] = 1;
    // The point code at offset 8 is not written on overload, and the reading is +0 whatever the
    // sign byte says.
    Put32(r + 4, 0);
  } else {
    r[1] = 0;
    // With digit bytes 20 31 32 33 this is 1000 * -16 + 100 + 20 + 3 = -15877.
    const int32_t n = 1000 * (f[2] - 48) + 100 * (f[3] - 48) + 10 * (f[4] - 48) + (f[5] - 48);
    // Also the result for a byte 7 that matches none of the four characters: the reading stays
    // unscaled and the point code keeps its old value.
    uint32_t bits = ProductBits(n, kOneBits, 53);
    if (f[7] == 0x30) {
      Put32(r + 8, 0);
    } else if (f[7] == 0x31) {
      Put32(r + 8, 1);
      bits = ProductBits(n, kThousandthBits, 53);
    } else if (f[7] == 0x32) {
      Put32(r + 8, 2);
      bits = ProductBits(n, kHundredthBits, 53);
    } else if (f[7] == 0x34) {
      // The character '4' is stored as code 3, not 4.
      Put32(r + 8, 3);
      bits = ProductBits(n, kTenthBits, 53);
    }
    // Everything except '+' flips the sign, a space included. It is a flip and not a forced minus,
    // so negative digits under a '-' come out positive, and a zero reading becomes -0.
    if (f[1] != 0x2B) bits ^= 0x80000000u;
    Put32(r + 4, bits);
  }

  // 7 means that no prefix bit was set. Otherwise the first bit found wins, byte 9 ahead of byte
  // 10 and byte 10 from its top bit down.
  int prefix = 7;
  if (f[9] & 0x02)
    prefix = 1;
  else if (f[10] & 0x80)
    prefix = 2;
  else if (f[10] & 0x40)
    prefix = 3;
  else if (f[10] & 0x20)
    prefix = 4;
  else if (f[10] & 0x10)
    prefix = 5;
  Put32(r + 12, static_cast<uint32_t>(prefix));

  // Tested on byte 11 alone and in a different order from the mode. With 0x84 the mode is 5, but
  // the unit is 0 because bit 0x80 is looked at first here.
  int unit = 0;
  if (f[11] & 0x80)
    unit = 0;
  else if (f[11] & 0x40)
    unit = 1;
  else if (f[11] & 0x20)
    unit = 2;
  else if (f[11] & 0x04)
    unit = 3;
  Put32(r + 16, static_cast<uint32_t>(unit));

  // These two flags are inverted, so a clear bit stores 1; the third is stored as it is. A byte 8
  // of zero therefore gives 1, 1, 0.
  r[20] = (f[8] & 0x10) ? 0 : 1;
  r[21] = (f[8] & 0x20) ? 0 : 1;
  r[22] = (f[8] & 0x04) ? 1 : 0;
  // 0x85 splits into the value 5 and the sign 1.
  r[25] = f[12] & 0x7F;
  r[26] = f[12] >> 7;

  // The range index is written only when the flag at offset 21 has just become 1, and only in
  // modes 0 to 2. In all other cases the caller's byte stays.
  if (r[21] == 1) {
    const uint8_t p = f[7];
    if (mode == 0 && (f[10] & 0x40)) {
      r[23] = p == 0x32 ? 0 : 1;
    } else if (mode == 0) {
      // No final else: another character in byte 7, such as '3', leaves the index alone. The
      // neighbouring branches do give a value for any character.
      if (p == 0x31) r[23] = 2;
      if (p == 0x32) r[23] = 3;
      if (p == 0x34) r[23] = 4;
      if (p == 0x30) r[23] = 5;
    } else if (mode == 1) {
      r[23] = p == 0x32 ? 0 : 1;
    } else if (mode == 2) {
      // Uses the prefix after its priority has been applied. With byte 9 bit 0x02 set, the prefix
      // is 1 and the index 0, even if bit 0x20 of byte 10 is set too.
      if (prefix == 4)
        r[23] = p == 0x31 ? 1 : p == 0x32 ? 2 : 3;
      else if (prefix == 5)
        r[23] = p == 0x31 ? 4 : 5;
      else
        r[23] = 0;
    }
  }

  // Put together as unsigned, low byte first, and made signed at the end, so the top byte can
  // reach the sign bit without a signed shift.
  const int32_t aux =
      static_cast<int32_t>(static_cast<uint32_t>(f[15]) | static_cast<uint32_t>(f[16]) << 8 |
                           static_cast<uint32_t>(f[17]) << 16 | static_cast<uint32_t>(f[18]) << 24);
  // Bytes 39 30 00 00 are 12345, which becomes the float nearest to 12.345 by this route.
  Put32(r + 28, ProductBits(aux, kThousandthBits, 53));
  r[32] = f[20];
  r[33] = f[21];
  // Only 4 is changed, to 3; 3 and 5 pass through.
  r[34] = f[19] == 4 ? 3 : f[19];
  return 0;
}

int32_t Oracle(const Frame& frame, Record& record) {
  return OracleDecode(frame.data(), record.data());
}

// Decodes with both, from the same starting record, and compares result and every byte of the record.
::testing::AssertionResult AgreesWithOracle(const Frame& frame, const Record& start) {
  // Both copies start from the same bytes, so a byte written by just one side counts as a
  // disagreement unless it happens to store the value already there.
  Record decoded = start;
  Record expected = start;
  const int32_t result = Decode(frame, decoded);
  const int32_t oracle_result = Oracle(frame, expected);
  if (result == oracle_result && decoded == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "frame    " << Hex(frame.data(), frame.size()) << "\nresult " << result << ", oracle "
         << oracle_result << "\ndecoded  " << Hex(decoded.data(), decoded.size()) << "\nexpected "
         << Hex(expected.data(), expected.size());
}

// ---- Worked frames ----------------------------------------------------------------------------------------

enum class Kind { kU8, kI32, kF32 };
// Ties a name used in the expectation texts to a place in the record, so these checks do not go
// through the structure's members.
struct Field {
  const char* name;
  std::size_t offset;
  Kind kind;
};
// Offsets 2, 3, 27 and 35 are left out; they belong to no field and are checked separately as
// gaps.
constexpr Field kFields[] = {
    {"mode", 0, Kind::kU8},        {"overload", 1, Kind::kU8},     {"reading", 4, Kind::kF32},
    {"pointCode", 8, Kind::kI32},  {"prefixCode", 12, Kind::kI32}, {"unitCode", 16, Kind::kI32},
    {"acDc", 20, Kind::kU8},       {"manualRange", 21, Kind::kU8}, {"relative", 22, Kind::kU8},
    {"rangeIndex", 23, Kind::kU8}, {"milliAmp", 24, Kind::kU8},    {"barValue", 25, Kind::kU8},
    {"barSign", 26, Kind::kU8},    {"auxValue", 28, Kind::kF32},   {"auxByte20", 32, Kind::kU8},
    {"auxByte21", 33, Kind::kU8},  {"auxByte19", 34, Kind::kU8},
};

std::size_t SizeOf(Kind kind) {
  return kind == Kind::kU8 ? 1 : 4;
}

// Checks "name value, name value, ..." against a record: integers and exact floating-point values (the sign
// of zero included), or "untouched" for a field whose bytes still hold the sentinel.
void ExpectFields(const Record& record, uint8_t sentinel, const std::string& expectations) {
  std::size_t position = 0;
  while (position < expectations.size()) {
    std::size_t end = expectations.find(", ", position);
    if (end == std::string::npos) end = expectations.size();
    const std::string item = expectations.substr(position, end - position);
    // Steps over the comma and the space. After the last item the position lies past the end of
    // the text, which ends the loop.
    position = end + 2;
    const std::string name = item.substr(0, item.find(' '));
    const std::string value = item.substr(item.find(' ') + 1);
    const Field* field = nullptr;
    for (const Field& candidate : kFields)
      if (name == candidate.name) field = &candidate;
    // A misspelt name in a table row fails here instead of silently checking nothing.
    ASSERT_NE(field, nullptr) << "no field " << name;
    const uint8_t* at = record.data() + field->offset;
    if (value == "untouched") {
      for (std::size_t i = 0; i < SizeOf(field->kind); ++i)
        EXPECT_EQ(at[i], sentinel) << name << " untouched";
      continue;
    }
    if (field->kind == Kind::kU8) {
      EXPECT_EQ(at[0], std::stoi(value)) << name;
    } else if (field->kind == Kind::kI32) {
      int32_t stored;
      std::memcpy(&stored, at, 4);
      EXPECT_EQ(stored, std::stoi(value)) << name;
    } else {
      float stored;
      std::memcpy(&stored, at, 4);
      // The comparison is exact, so the texts give the float's own value in full:
      // 1.2340000867843628, not 1.234.
      const double wanted = std::strtod(value.c_str(), nullptr);
      EXPECT_EQ(static_cast<double>(stored), wanted) << name;
      // 0 and -0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(stored), std::signbit(wanted)) << name << " sign";
    }
  }
}

struct Worked {
  std::vector<std::pair<int, int>> bytes;  // changes to the usual frame: '+', 1 2 3 4, byte 11 0x80 (voltage)
  int32_t result;
  // Fields that are not listed are not checked; a row names just what it is about. To claim that a
  // field was not written, say "untouched".
  const char* fields;
};

// Bytes not set here are zero. That means no point character, so the reading stays 1234, and a
// clear byte 8, so acDc and manualRange are both 1 unless a row changes it.
Frame UsualFrame(const std::vector<std::pair<int, int>>& changes) {
  Frame frame{};
  frame[1] = 0x2B;
  frame[2] = 0x31;
  frame[3] = 0x32;
  frame[4] = 0x33;
  frame[5] = 0x34;
  frame[11] = 0x80;
  // Applied last, so a row can replace any of the usual bytes, the function bit in byte 11
  // included.
  for (const auto& [index, value] : changes)
    frame[static_cast<std::size_t>(index)] = static_cast<uint8_t>(value);
  return frame;
}

// In the second row 1234 with the character '2' is 12.34 and the '-' negates it. Byte 8 of 0x10
// clears acDc but leaves manualRange at 1, so the range index follows the same character and is 3.
// Byte 12 of 0x85 gives bar value 5 with sign 1.
const Worked kWorked[] = {
    {{{7, 0x31}, {8, 0x30}, {12, 0x05}},
     0,
     "mode 0, overload 0, reading 1.2340000867843628, pointCode 1, prefixCode 7, unitCode 0, acDc 0, "
     "manualRange 0, relative 0, rangeIndex untouched, milliAmp untouched, barValue 5, barSign 0, auxValue "
     "0, "
     "auxByte20 0, auxByte21 0, auxByte19 0"},
    {{{1, 0x2D}, {7, 0x32}, {8, 0x10}, {12, 0x85}},
     0,
     "reading -12.34000015258789, pointCode 2, manualRange 1, rangeIndex 3, barValue 5, barSign 1"},
    // Voltage in manual range.
    {{{8, 0x10}, {2, 0x34}, {3, 0x30}, {4, 0x30}, {5, 0x30}, {7, 0x34}},
     0,
     "reading 400, pointCode 3, rangeIndex 4"},
    {{{8, 0x10}, {3, 0x30}, {4, 0x30}, {5, 0x30}, {7, 0x30}}, 0, "reading 1000, pointCode 0, rangeIndex 5"},
    {{{8, 0x10}, {3, 0x30}, {4, 0x30}, {5, 0x30}, {7, 0x33}},
     0,
     "reading 1000, pointCode untouched, rangeIndex untouched"},
    {{{8, 0x10}, {7, 0x31}}, 0, "rangeIndex 2"},
    {{{8, 0x10}, {10, 0x40}, {7, 0x32}}, 0, "prefixCode 3, rangeIndex 0, milliAmp untouched"},
    {{{8, 0x10}, {10, 0x40}, {7, 0x33}}, 0, "reading 1234, rangeIndex 1"},
    // Current in manual range.
    {{{8, 0x10}, {11, 0x40}, {10, 0x40}, {7, 0x32}},
     0,
     "mode 1, milliAmp 1, prefixCode 3, unitCode 1, rangeIndex 0"},
    {{{8, 0x10}, {11, 0x40}, {7, 0x31}}, 0, "mode 1, milliAmp 0, prefixCode 7, rangeIndex 1"},
    // Resistance in manual range: by prefix and point.
    {{{8, 0x10}, {11, 0x20}, {10, 0x20}, {7, 0x31}}, 0, "mode 2, unitCode 2, prefixCode 4, rangeIndex 1"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x20}, {7, 0x32}}, 0, "rangeIndex 2"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x20}, {7, 0x34}}, 0, "rangeIndex 3"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x20}, {7, 0x33}}, 0, "rangeIndex 3"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x10}, {7, 0x31}}, 0, "prefixCode 5, rangeIndex 4"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x10}, {7, 0x32}}, 0, "rangeIndex 5"},
    {{{8, 0x10}, {11, 0x20}, {7, 0x31}}, 0, "prefixCode 7, rangeIndex 0"},
    {{{8, 0x10}, {11, 0x20}, {10, 0x40}, {7, 0x31}}, 0, "prefixCode 3, rangeIndex 0"},
    {{{8, 0x10}, {11, 0x20}, {9, 0x02}, {10, 0x20}, {7, 0x31}}, 0, "prefixCode 1, rangeIndex 0"},
    // Overload: +0.0, sign not applied, point code kept; the range still follows byte 7.
    {{{2, 0x3F}, {3, 0x30}, {4, 0x3A}, {5, 0x3F}, {7, 0x31}},
     0,
     "overload 1, reading 0, pointCode untouched, rangeIndex 2"},
    {{{1, 0x2D}, {5, 0x3A}, {7, 0x32}, {8, 0x10}},
     0,
     "overload 1, reading 0, pointCode untouched, rangeIndex 3"},
    // Mode order, and the unit tested in its own order.
    {{{10, 0x04}}, 0, "mode 3, unitCode 0, rangeIndex untouched, milliAmp untouched"},
    {{{10, 0x0C}, {11, 0x20}}, 0, "mode 4, unitCode 2, rangeIndex untouched"},
    {{{11, 0x84}}, 0, "mode 5, unitCode 0, rangeIndex untouched"},
    {{{11, 0xE0}}, 0, "mode 0, unitCode 0"},
    {{{11, 0x60}}, 0, "mode 1, unitCode 1"},
    {{{9, 0x02}, {11, 0x04}}, 0, "mode 5, prefixCode 1, unitCode 3"},
    {{{9, 0x02}, {10, 0x80}}, 0, "prefixCode 1"},
    {{{10, 0x80}}, 0, "prefixCode 2"},
    // Digits below '0' count negative.
    {{{2, 0x20}, {3, 0x31}, {4, 0x32}, {5, 0x33}, {7, 0x31}}, 0, "overload 0, reading -15.87700080871582"},
    {{{4, 0x2F}, {7, 0x30}}, 0, "reading 1194"},
    {{{2, 0x39}, {3, 0x39}, {4, 0x39}, {5, 0x39}, {7, 0x30}}, 0, "reading 9999"},
    {{{2, 0x00}, {3, 0x00}, {4, 0x00}, {5, 0x00}, {7, 0x31}}, 0, "overload 0, reading -53.3280029296875"},
    // Sign.
    {{{1, 0x2D}, {2, 0x30}, {3, 0x30}, {4, 0x30}, {5, 0x30}}, 0, "reading -0"},
    {{{1, 0x20}, {2, 0x30}, {3, 0x35}, {4, 0x30}, {5, 0x30}, {7, 0x34}}, 0, "reading -50"},
    // The auxiliary value: the integer enters unrounded, the product is rounded to double and then to single.
    {{{15, 0x39}, {16, 0x30}}, 0, "auxValue 12.345000267028809"},
    {{{15, 0xFF}, {16, 0xFF}, {17, 0xFF}, {18, 0xFF}}, 0, "auxValue -0.0010000000474974513"},
    {{{15, 0xFF}, {16, 0xFF}, {17, 0xFF}, {18, 0x7F}}, 0, "auxValue 2147483.75"},
    {{{18, 0x80}}, 0, "auxValue -2147483.75"},
    {{{15, 0x01}, {18, 0x01}}, 0, "auxValue 16777.21875"},
    {{{15, 0x71}, {16, 0x73}, {17, 0x73}, {18, 0x53}},
     0,
     "auxValue 1400075.25"},  // one rounding: 1400075.125
    {{{15, 0x8F}, {16, 0x8C}, {17, 0x8C}, {18, 0xAC}}, 0, "auxValue -1400075.25"},
    // Auxiliary bytes, bar graph, flags.
    {{{19, 4}, {20, 7}, {21, 9}}, 0, "auxByte19 3, auxByte20 7, auxByte21 9"},
    {{{19, 3}}, 0, "auxByte19 3"},
    {{{19, 5}}, 0, "auxByte19 5"},
    {{{12, 0xFF}}, 0, "barValue 127, barSign 1"},
    {{{8, 0x34}}, 0, "relative 1, acDc 0, manualRange 0, rangeIndex untouched"},
    {{{8, 0x00}}, 0, "acDc 1, manualRange 1, relative 0"},
    // No measuring function flagged: refused, nothing written.
    {{{11, 0x00}}, 1, ""},
    {{{8, 0xFF}, {9, 0xFF}, {11, 0x00}}, 1, ""},
    {{{10, 0xF3}, {11, 0x00}}, 1, ""},
    {{{10, 0xF3}, {11, 0x1B}}, 1, ""},
};

TEST(DmmDecodeTest, WorkedFrames) {
  constexpr uint8_t kSentinel = 0xA5;
  for (const Worked& c : kWorked) {
    const Frame frame = UsualFrame(c.bytes);
    SCOPED_TRACE(Hex(frame.data(), frame.size()));
    // The oracle is held to the same expectations as the decoding.
    for (auto decode : {&Decode, &Oracle}) {
      // A new record for each decoder, so what the first one wrote cannot hide something the
      // second one left out.
      Record record = Filled(kSentinel);
      EXPECT_EQ(decode(frame, record), c.result);
      if (c.result != 0) {
        EXPECT_EQ(record, Filled(kSentinel)) << "a refused frame writes nothing";
        continue;
      }
      ExpectFields(record, kSentinel, c.fields);
      // No decoder may write these bytes, which lie between or after the fields.
      for (std::size_t gap : {2, 3, 27, 35}) EXPECT_EQ(record[gap], kSentinel) << "gap " << gap;
    }
  }
}

TEST(DmmDecodeTest, NullArgumentsAreRefused) {
  const Frame frame = UsualFrame({});
  DmmInfo info{};
  EXPECT_FALSE(DecodeDmmFrame(frame.data(), nullptr));
  EXPECT_FALSE(DecodeDmmFrame(nullptr, &info));
}

// ---- Generated frames against the oracle ------------------------------------------------------------------

// Every combination of the six mode bits, each point character and its neighbours, each prefix outcome (its
// bit with random lower-priority bits), digits from 0x20 to 0x3F, and random everything else, each decoded
// into a record of random bytes.
TEST(DmmDecodeTest, AgreesWithTheOracleOnGeneratedFrames) {
  Generator random(0x5EED0001);
  // Each list holds the values the decoding compares with, plus others that must take the fallback
  // path.
  const uint8_t points[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x2F, 0x35, 0x00, 0xFF};
  const uint8_t signs[] = {0x2B, 0x2D, 0x20, 0x00};
  const uint32_t auxiliaries[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x01000001u, 0x53737371u};
  for (uint32_t mode_bits = 0; mode_bits < 64; ++mode_bits) {
    // Runs one step past the list on purpose: in that extra round byte 7 keeps its random value.
    for (std::size_t point = 0; point <= std::size(points); ++point) {
      for (uint32_t prefix = 0; prefix < 6; ++prefix) {
        for (int repeat = 0; repeat < 12; ++repeat) {
          Frame frame;
          for (uint8_t& byte : frame) byte = random.Byte();
          // Half the frames take a listed sign byte and half a random one; a random byte alone
          // would seldom be '+'.
          frame[1] = random.Below(2) ? signs[random.Below(4)] : random.Byte();
          for (int digit = 2; digit <= 5; ++digit)
            frame[digit] = static_cast<uint8_t>(0x20 + random.Below(32));
          if (point < std::size(points)) frame[7] = points[point];
          // Byte 9 bit 1, then byte 10 bits 7 to 4: the outcome's bit set, the ones before it clear.
          const uint32_t top = prefix == 5 ? 0 : 0x10u >> prefix;
          // For prefix 1, top is 0x08: that bit is set, the one above is clear and the three below
          // are random, so the decoding has to respect the priority. For prefix 5 no bit is set.
          const uint32_t prefix_bits = top == 0 ? 0 : top | (random.Byte() & (top - 1));
          // Bit 4 of the pattern moves to bit 1 of byte 9, and the other bits of that byte stay
          // random.
          frame[9] = static_cast<uint8_t>((frame[9] & ~0x02) | ((prefix_bits & 0x10) >> 3));
          // The low four bits of the pattern become bits 7 to 4 here. Bits 3 and 2 come from
          // mode_bits, and the bottom two stay random.
          frame[10] = static_cast<uint8_t>((prefix_bits & 0x0F) << 4 | (frame[10] & 0x03) |
                                           (mode_bits & 0x01 ? 0x08 : 0) | (mode_bits & 0x02 ? 0x04 : 0));
          // The mask 0x1B keeps exactly the bits that do not select a mode. When mode_bits is 0,
          // no function is flagged and both sides must refuse the frame.
          frame[11] = static_cast<uint8_t>((frame[11] & 0x1B) | (mode_bits & 0x04 ? 0x80 : 0) |
                                           (mode_bits & 0x08 ? 0x40 : 0) | (mode_bits & 0x10 ? 0x20 : 0) |
                                           (mode_bits & 0x20 ? 0x04 : 0));
          // Random integers rarely hit the extremes or the values that are sensitive to rounding,
          // so one frame in four takes one from the list.
          if (random.Below(4) == 0) Put32(&frame[15], auxiliaries[random.Below(std::size(auxiliaries))]);
          // Picks 3, 4 or 5, around the one value that is translated.
          if (random.Below(4) == 0) frame[19] = static_cast<uint8_t>(3 + random.Below(3));
          Record start;
          for (uint8_t& byte : start) byte = random.Byte();
          ASSERT_TRUE(AgreesWithOracle(frame, start));
        }
      }
    }
  }
}

TEST(DmmDecodeTest, AgreesWithTheOracleOnRandomFrames) {
  // A different seed, and no bits are steered here, so combinations that the loop above does not
  // build can turn up.
  Generator random(0x5EED0002);
  for (int i = 0; i < 50000; ++i) {
    Frame frame;
    for (uint8_t& byte : frame) byte = random.Byte();
    Record start;
    for (uint8_t& byte : start) byte = random.Byte();
    ASSERT_TRUE(AgreesWithOracle(frame, start));
  }
}

// ---- The block read ---------------------------------------------------------------------------------------

class DmmGetInfoTest : public FakeDeviceTest {
 protected:
  DeviceLibrary device = fake::Library();
};

TEST_F(DmmGetInfoTest, ReadsBlockEightAndDecodesIt) {
  const Frame frame = UsualFrame({{7, 0x32}, {8, 0x10}, {12, 0x85}, {15, 0x39}, {16, 0x30}, {19, 4}});
  fake::QueueBlock(5, kBlockDmmFrame, {frame.begin(), frame.end()});
  Record record = Filled(0xA5);
  DmmInfo info;
  // Fills the structure with the sentinel, so the comparison below also covers bytes the read must
  // leave alone.
  std::memcpy(&info, record.data(), sizeof info);
  // Only the 5 in the low half of the handle reaches the device; the upper half, 3, is accepted.
  EXPECT_TRUE(DmmGetInfo(device, 0x00030005, &info));
  // An 8-byte read comes first, then one 64-byte read that has room for the whole 22-byte frame
  // (16 in the request below).
  EXPECT_EQ(fake::Trace(), "open 5, write 5 12, read 5 8, read 5 64, close 5");
  EXPECT_EQ(fake::Hex(fake::Writes().at(0)), "A3 00 00 00 16 00 00 00 08 00 00 00");

  Record expected = Filled(0xA5);
  // Fatal if the oracle refuses the frame, since the expected record would then be nothing but
  // sentinels.
  ASSERT_EQ(Oracle(frame, expected), 0);
  std::memcpy(record.data(), &info, sizeof info);
  EXPECT_EQ(Hex(record.data(), record.size()), Hex(expected.data(), expected.size()));
}

TEST_F(DmmGetInfoTest, FailureLeavesTheRecordAsItWas) {
  // The fault on read 1 still delivers 22 bytes, a full frame's worth, and yet nothing may be
  // decoded from a read that reports failure. Handles with 1 or 2 in the upper half end before the
  // open.
  const ScriptedFailure cases[] = {
      {"transport 1", 0x00010000, [] {}, ""},
      {"transport 2", 0x00020003, [] {}, ""},
      {"open fails", 0, [] { FakeSetOpenResult(0, kOpenFailed); }, "open 0"},
      {"first read fails", 0, [] { FakeInjectFault(kFakeRead, 0, kFakeFail, 0); },
       "open 0, write 0 12, read 0 8, close 0"},
      {"data read fails", 0, [] { FakeInjectFault(kFakeRead, 1, kFakeFail, 22); },
       "open 0, write 0 12, read 0 8, read 0 64, close 0"},
      {"no measuring function", 0,
       [] {
         // Every transfer succeeds here and the trace is that of a good read; the failure comes
         // from the decoding alone.
         Frame frame = UsualFrame({{11, 0x00}});
         fake::QueueBlock(0, kBlockDmmFrame, {frame.begin(), frame.end()});
       },
       "open 0, write 0 12, read 0 8, read 0 64, close 0"},
  };
  for (const ScriptedFailure& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the faults and queued blocks of the row before, which would otherwise act on this one.
    FakeReset();
    c.script();
    DmmInfo info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_FALSE(DmmGetInfo(device, c.handle, &info));
    EXPECT_EQ(fake::Trace(), c.trace);
    Record record;
    std::memcpy(record.data(), &info, sizeof info);
    // Compares all bytes, gaps included, so a partly filled record fails as well.
    EXPECT_EQ(record, Filled(0xA5));
  }
}

TEST_F(DmmGetInfoTest, NullRecordAsksTheDeviceNothing) {
  // The null check has to come before the open, as the empty log shows.
  EXPECT_FALSE(DmmGetInfo(device, 0, nullptr));
  EXPECT_EQ(fake::Calls().size(), 0u);
}

}  // namespace
}  // namespace quorvin
