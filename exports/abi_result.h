// The exports' result conventions, applied to the core's outcomes: the one place where "0 means success" (and
// its exceptions) is written. Every export shim picks its convention from the manifest's result column
// (exports/exports.txt): the generated control shims by name, the others through QUORVIN_ABI_RESULT.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "quorvin_manifest.h"
#include "transport/outcome.h"

namespace quorvin::abi {

using manifest::Result;

// The int32_t that an export of convention `R` returns for the core's outcome.
template <Result R, typename Core>
constexpr int32_t As(Core outcome) {
  if constexpr (R == Result::kZeroOk) {
    static_assert(std::is_same_v<Core, quorvin::Outcome>, "a success/failure export takes an Outcome");
    return std::bit_cast<int32_t>(outcome);  // held as 0 for done: a copy, and the shim a tail call
  } else if constexpr (R == Result::kOneOk) {
    static_assert(std::is_same_v<Core, quorvin::Outcome>, "a success/failure export takes an Outcome");
    return outcome ? 1 : 0;
  } else if constexpr (R == Result::kCount) {
    static_assert(std::is_same_v<Core, int32_t>, "a count export takes the count");
    return outcome;
  } else if constexpr (R == Result::kByteOrMinusOne) {
    static_assert(std::is_same_v<Core, std::optional<uint8_t>>, "a byte export takes the byte or none");
    return outcome ? int32_t{*outcome} : -1;
  } else {
    static_assert(R != R, "an export of a constant result takes no outcome");
  }
}

// The result of an export that always answers the same.
template <Result R>
constexpr int32_t As() {
  static_assert(R == Result::kAlwaysOne || R == Result::kAlwaysZero, "only a constant result has no outcome");
  return R == Result::kAlwaysOne ? 1 : 0;
}

}  // namespace quorvin::abi

// The result of export `name` (a bare name, looked up in the manifest while compiling) for the core's
// outcome.
#define QUORVIN_ABI_RESULT(name, ...) \
  (::quorvin::abi::As<::quorvin::manifest::Find(#name).result>(__VA_ARGS__))
