// The status reply, the device information block and the settings block, laid out by the tables of
// meanings.h.
#include <cstring>

#include "devices/virtual/model.h"

namespace sim {
namespace {

// Writes the low byte first and drops the bits above `width` bytes: 0x0203 at width 2 becomes 03
// 02. The caller must have `width` bytes free at `at`.
void Store(uint8_t* at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void StoreWord16(std::vector<uint8_t>& block, int word, uint16_t value) {
  block[2 * word] = static_cast<uint8_t>(value);
  block[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

// Each character takes a 16-bit word of its own. No terminator is written, so the text ends only
// because the block was zeroed beforehand.
void StoreText(std::vector<uint8_t>& block, int first_word, const char* text) {
  for (int i = 0; text[i] != '\0'; ++i) StoreWord16(block, first_word + i, static_cast<uint8_t>(text[i]));
}

}  // namespace

std::array<uint8_t, kStatusLength> MakeStatus(const SlotState& slot) {
  std::array<uint8_t, kStatusLength> status{};
  for (const StatusField& field : kStatusFields) {
    uint32_t value = 0;
    // Code 0 marks a field that no setting holds, and then only the width tells which one it is:
    // one byte is the trigger state, anything wider the clock in milliseconds. Another code 0
    // field would need its own case here.
    if (field.code != 0) {
      value = slot.Get(field.code, field.sel);
    } else if (field.width == 1) {
      value = FindTrigger(slot).triggered ? 1 : 0;
    } else {
      value = static_cast<uint32_t>(slot.clock_us / 1000);
    }
    Store(&status[field.offset], value, field.width);
  }
  return status;
}

std::vector<uint8_t> MakeDeviceInfo(const SlotState& /*slot*/, uint32_t slot_number) {
  std::vector<uint8_t> block(kDeviceInfoLength, 0);
  StoreWord16(block, 0, kHardwareVersion);
  StoreWord16(block, 1, kFirmwareVersion);
  StoreWord16(block, 2, static_cast<uint16_t>(slot_number));
  StoreText(block, 3, kModelText);
  StoreText(block, 23, kSerialText);
  // The serial text has 12 characters in words 23 to 34, so the digit lands in word 35; slot 12
  // gives '2'.
  StoreWord16(block, 23 + static_cast<int>(std::strlen(kSerialText)),
              static_cast<uint16_t>('0' + slot_number % 10));
  StoreWord16(block, 43, 1);
  StoreWord16(block, 45, 4096);
  const int date_words[] = {47, 48, 50, 51, 53, 54};
  for (int i = 0; i < 6; ++i) StoreWord16(block, date_words[i], static_cast<uint8_t>(kBuildDate[i]));
  return block;
}

std::vector<uint8_t> MakeSettingsBlock(const SlotState& slot) {
  std::vector<uint8_t> block(kSettingsLength, 0);
  std::memcpy(block.data(), "QVSB", 4);
  for (const SettingsWord& word : kSettingsWords) {
    const uint32_t value = slot.Get(word.code, word.sel);
    // A volts/div step of 6 becomes 0x00060000, stored as 00 00 06 00; exchanging the halves again
    // gives 6.
    Store(&block[word.offset], (value >> 16) | (value << 16), 4);  // kept with its halves exchanged
  }
  return block;
}

}  // namespace sim
