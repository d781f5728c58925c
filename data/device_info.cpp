/*
 * Reads the device information block into local storage, turns its bytes into 16-bit words and
 * fills the caller's record from them. The read has to succeed before decoding starts, so a failed
 * read cannot leave a half-filled record. Decoding itself has no failure path: texts are cut to
 * fit and date characters are taken as they come.
 */
#include "data/device_info.h"

#include "transport/block.h"

namespace quorvin {
namespace {

constexpr uint32_t kTextW3 = 3;
constexpr uint32_t kTextW23 = 23;
constexpr uint32_t kLongestText = 19;  // characters; the field's 20th byte holds the terminator at the latest
constexpr uint32_t kMonthTens = 47;
constexpr uint32_t kDayTens = 50;
constexpr uint32_t kYearTens = 53;
constexpr uint32_t kCharacterZero = 48;
constexpr uint32_t kCentury = 2000;

// The bound is tested before the word, so at most 19 words are read: W3 to W21, or W23 to W41. The
// stop test looks at the whole word but only the low byte is stored, so 0x0100 does not stop the
// loop and yet stores a zero byte.
void CopyText(char* field, const uint16_t* words) {
  uint32_t stored = 0;
  while (stored < kLongestText && words[stored] != 0) {
    field[stored] = static_cast<char>(words[stored] & 0xFF);
    ++stored;
  }
  field[stored] = '\0';
}

// 10 x (tens - '0') + (units - '0'), wrapping.
uint32_t TwoDigits(const uint16_t* words, uint32_t tens) {
  return 10u * (words[tens] - kCharacterZero) + (words[tens + 1] - kCharacterZero);
}

}  // namespace

void BytesToWords(uint16_t* words, const uint8_t* bytes, uint32_t& count) {
  const uint32_t word_count = count / 2;
  for (uint32_t i = 0; i < word_count; ++i)
    words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  count = word_count;
}

void DecodeDeviceInfo(const uint8_t* block, DeviceInfo* record) {
  uint16_t words[kDeviceInfoWords];
  uint32_t count = kDeviceInfoLength;
  BytesToWords(words, block, count);

  CopyText(record->textW23, words + kTextW23);
  CopyText(record->textW3, words + kTextW3);
  record->wordW0 = words[0];
  record->wordW45 = words[45];
  record->wordW2 = words[2];
  record->wordW1 = words[1];
  record->wordW43 = words[43];

  const uint32_t year = TwoDigits(words, kYearTens);
  const uint32_t month = TwoDigits(words, kMonthTens);
  const uint32_t day = TwoDigits(words, kDayTens);
  // For characters "24", "03" and "15" this gives (2024 << 16) + (3 << 8) + 15 = 0x07E8030F.
  record->dateCode = ((kCentury + year) << 16) + (month << 8) + day;
}

Outcome GetDeviceInfo(const DeviceLibrary& device, DeviceHandle handle, DeviceInfo* record) {
  if (record == nullptr) return false;
  uint8_t block[kDeviceInfoLength];
  if (!DevBulkReadInto(device, handle, kDeviceInfoLength, kBlockDeviceInfo, block)) return false;
  DecodeDeviceInfo(block, record);
  return true;
}

}  // namespace quorvin
