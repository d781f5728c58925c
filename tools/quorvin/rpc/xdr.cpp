#include "tools/quorvin/rpc/xdr.h"

namespace rpc {

void XdrWriter::Unsigned(uint32_t value) {
  out_ += static_cast<char>(value >> 24);
  out_ += static_cast<char>(value >> 16);
  out_ += static_cast<char>(value >> 8);
  out_ += static_cast<char>(value);
}

void XdrWriter::Opaque(std::string_view bytes) {
  Unsigned(static_cast<uint32_t>(bytes.size()));
  out_ += bytes;
  out_.append((4 - bytes.size() % 4) % 4, '\0');
}

uint32_t XdrReader::Unsigned() {
  if (!ok_ || bytes_.size() - at_ < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[at_++]);
  return value;
}

bool XdrReader::Bool() {
  const uint32_t value = Unsigned();
  if (value > 1) ok_ = false;
  return ok_ && value == 1;
}

std::string_view XdrReader::Opaque(std::size_t most) {
  const uint32_t length = Unsigned();
  // The padding counts: a length that leaves no room for it lies as much as one past the end. In 64 bits, so
  // that a length near 4 GiB cannot wrap round to a small one where size_t has 32 (Windows).
  const uint64_t padded = uint64_t{length} + (4 - length % 4) % 4;
  if (!ok_ || length > most || padded > bytes_.size() - at_) {
    ok_ = false;
    return {};
  }
  const std::string_view data = bytes_.substr(at_, length);
  at_ += padded;
  return data;
}

}  // namespace rpc
