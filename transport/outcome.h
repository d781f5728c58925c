// The one result of the core's operations: done, or not.
//
// Code in the core reads and writes it as a bool (`return false;`, `if (!DevSet(...))`). It is held as 0 for
// done and 1 for not, so that the convention of most exports (0 for success, exports/abi_result.h) is a plain
// copy and an export shim stays a tail call into the core: returned as a bool, every shim of the catalogue
// needed a conversion and a stack frame, five more instructions a control command.
#pragma once

#include <cstdint>

namespace quorvin {

class [[nodiscard]] Outcome {
 public:
  // Implicit both ways: the core speaks bool.
  constexpr Outcome(bool done) : failed_(done ? 0 : 1) {}   // NOLINT(google-explicit-constructor)
  constexpr operator bool() const { return failed_ == 0; }  // NOLINT(google-explicit-constructor)

  // 0 done, 1 not: for exports/abi_result.h alone.
  constexpr int32_t ZeroForDone() const { return failed_; }

 private:
  int32_t failed_;
};

}  // namespace quorvin
