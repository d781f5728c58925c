#include "tools/quorvin/rpc/record.h"

#include <algorithm>
#include <utility>

namespace rpc {

constexpr uint32_t kLastFragment = 0x80000000u;

std::size_t RecordReader::Take(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && !complete_ && !failed_) {
    if (header_got_ < 4) {
      header_ = header_ << 8 | static_cast<uint8_t>(bytes[taken++]);
      if (++header_got_ < 4) continue;
      last_ = (header_ & kLastFragment) != 0;
      fragment_ = header_ & ~kLastFragment;
      counted_ += 4;
      if (fragment_ > most_ || counted_ + fragment_ > most_) {
        failed_ = true;
        break;
      }
    } else {
      const std::size_t piece = std::min(fragment_, bytes.size() - taken);
      record_.append(bytes.substr(taken, piece));
      taken += piece;
      fragment_ -= piece;
      counted_ += piece;
    }
    if (fragment_ == 0) {
      header_got_ = 0;
      header_ = 0;
      complete_ = last_;
    }
  }
  return taken;
}

std::string RecordReader::TakeRecord() {
  complete_ = false;
  counted_ = 0;
  return std::exchange(record_, {});
}

std::string Frame(std::string_view record) {
  const uint32_t header = kLastFragment | static_cast<uint32_t>(record.size());
  std::string out;
  out.reserve(4 + record.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(header >> shift);
  out += record;
  return out;
}

}  // namespace rpc
