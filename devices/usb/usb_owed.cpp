#include "devices/usb/usb_owed.h"

#include <algorithm>
#include <cstdio>

namespace usbdev {
namespace {

constexpr uint8_t kHeaderAnnounce = 0xA2;
constexpr uint8_t kHeaderBlockRead = 0xA3;
constexpr uint32_t kAck = 0x84;

uint32_t Word(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

bool Owed::IsCommand(const uint8_t* bytes, uint32_t count) const {
  return stream_ == 0 && count == 12 && bytes[0] >= 0xA0 && bytes[0] <= kHeaderBlockRead && bytes[1] == 0 &&
         bytes[2] == 0 && bytes[3] == 0;
}

void Owed::Wrote(const uint8_t* bytes, uint32_t count) {
  if (stream_ > 0) {
    stream_ -= std::min(stream_, count);
    return;
  }
  if (!IsCommand(bytes, count)) {
    Forget();
    unknown_ = count > 0;
    return;
  }
  Forget();
  header_ = bytes[0];
  code_ = Word(bytes + 4);
  value_ = Word(bytes + 8);
  reply_ = true;
  if (header_ == kHeaderBlockRead) stated_ = code_;
}

uint32_t Owed::BlockLeft() const {
  const uint64_t taken = uint64_t{pieces_} * kReplyBytes;
  return taken >= stated_ ? 0 : static_cast<uint32_t>(stated_ - taken);
}

uint32_t Owed::Expected(uint32_t asked) const {
  if (reply_) return std::min(asked, kReplyBytes);
  return std::min(asked, BlockLeft());
}

void Owed::Took(const uint8_t* packet, uint32_t size) {
  if (reply_) {
    reply_ = false;
    // Only an acknowledged announcement is followed by its stream.
    if (header_ == kHeaderAnnounce && size >= 4 && Word(packet) == kAck) stream_ = code_;
    return;
  }
  if (BlockLeft() > 0) ++pieces_;
}

std::string Owed::What() const {
  char text[96];
  if (header_ == kHeaderBlockRead) {
    std::snprintf(text, sizeof text, "block %u (%u bytes stated; %u still owed)", value_, stated_,
                  BlockLeft());
  } else {
    std::snprintf(text, sizeof text, "the reply to 0x%02X code %u", header_, code_);
  }
  return text;
}

void Owed::Forget() {
  reply_ = false;
  stated_ = 0;
  pieces_ = 0;
  unknown_ = false;
}

}  // namespace usbdev
