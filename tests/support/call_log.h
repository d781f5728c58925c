// The results and outputs of a sequence of library calls, in call order, as bytes: two runs of the same
// sequence (in-process and through the shipped library, or one thread and several) compare with one equality.
#pragma once

#include <cstdint>
#include <vector>

class CallLog {
 public:
  template <typename T>
  void Add(const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
  }
  void Add(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // An export's result whose success value is `success`; anything else counts as a failure. Logged as done or
  // not, so that a run of the core's operations and a run of the exports compare equal.
  void Result(int32_t result, int32_t success = 0) { Result(result == success); }
  // An operation of the core: true when it was done.
  void Result(bool done) {
    Add(done);
    failures_ += done ? 0 : 1;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int failures() const { return failures_; }

 private:
  std::vector<uint8_t> bytes_;
  int failures_ = 0;
};
