#include "tools/quorvin/vxi11/link.h"

#include <algorithm>
#include <utility>

namespace vxi11 {

Link::Link(scpi::Instrument& instrument, const scpi::Tree& tree,
           std::function<bool(std::string_view)> check_token, scpi::SessionLimits limits)
    : session_(instrument, tree, std::move(check_token), limits), most_unread_(limits.output) {}

// The session's output after a piece of input that ended at a newline: one response message at most, since
// a message completes only at a newline.
void Link::Collect() {
  std::string answer = session_.TakeOutput();
  if (answer.empty()) return;
  unread_ += answer.size();
  answers_.push_back(std::move(answer));
}

Link::Written Link::Write(std::string_view data, bool end) {
  if (unread_ >= most_unread_ || Closed()) return {kIoTimeout, 0};
  std::size_t taken = 0;
  while (taken < data.size() && unread_ < most_unread_) {
    const std::size_t newline = data.find('\n', taken);
    const std::size_t piece = (newline == std::string_view::npos ? data.size() : newline + 1) - taken;
    const std::size_t got = session_.Receive(data.substr(taken, piece));
    taken += got;
    Collect();
    if (got < piece) break;  // the session closed (too many wrong tokens)
  }
  if (end && taken == data.size() && (data.empty() || data.back() != '\n')) {
    session_.Receive("\n");
    Collect();
  }
  if (taken == data.size()) return {kNoError, taken};
  return {Closed() ? kIoError : kIoTimeout, taken};
}

Link::Read Link::ReadAnswer(std::size_t request_size, std::optional<char> term_char) {
  if (answers_.empty()) return {kIoTimeout, 0, {}};
  const std::string& answer = answers_.front();
  std::size_t count = std::min(request_size, answer.size() - read_);
  int32_t reason = 0;
  if (term_char) {
    const std::size_t at = answer.find(*term_char, read_);
    if (at != std::string::npos && at < read_ + count) {
      count = at - read_ + 1;
      reason |= kReasonTermChar;
    }
  }
  Read result{kNoError, 0, answer.substr(read_, count)};
  read_ += count;
  unread_ -= count;
  if (count == request_size) reason |= kReasonRequestCount;
  if (read_ == answer.size()) {
    reason |= kReasonEnd;
    answers_.pop_front();
    read_ = 0;
  }
  result.reason = reason;
  return result;
}

uint8_t Link::StatusByte() {
  return session_.StatusByte(!answers_.empty());
}

void Link::Clear() {
  session_.DeviceClear();
  answers_.clear();
  read_ = 0;
  unread_ = 0;
}

}  // namespace vxi11
