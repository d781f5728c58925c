// What a function's parameters take on the 32-bit stdcall stack: each parameter in 4-byte slots, the @N of
// its decorated Windows name. Worked out from the function's type alone, so that every build (Linux too) can
// compare the manifest's byte counts with the header's declarations.
#pragma once

#include <cstddef>
#include <type_traits>

#include "quorvin.h"

namespace quorvin {

// The parameter's size on a 32-bit target, whatever this build's target is.
template <typename Parameter>
constexpr std::size_t ThirtyTwoBitSize() {
  static_assert(std::is_pointer_v<Parameter> || std::is_arithmetic_v<Parameter> || std::is_enum_v<Parameter>,
                "an export parameter is a pointer, a number or an enumeration");
  static_assert(!std::is_same_v<std::remove_cv_t<Parameter>, long double>,
                "long double has no one size across 32-bit compilers");
  if constexpr (std::is_pointer_v<Parameter>) {
    return 4;
  } else if constexpr (std::is_same_v<std::remove_cv_t<Parameter>, long> ||
                       std::is_same_v<std::remove_cv_t<Parameter>, unsigned long>) {
    return 4;  // 8 bytes on 64-bit Linux, 4 on 32-bit Windows
  } else {
    return sizeof(Parameter);
  }
}

// A stdcall argument takes whole 4-byte slots.
template <typename Parameter>
constexpr std::size_t SlotBytes() {
  return (ThirtyTwoBitSize<Parameter>() + 3) / 4 * 4;
}

template <typename FunctionPointer>
struct StackBytesOf;

template <typename Result, typename... Parameters>
struct StackBytesOf<Result(QUORVIN_CALL*)(Parameters...)> {
  static constexpr std::size_t value = (std::size_t{0} + ... + SlotBytes<Parameters>());
};

// For example kStackBytes<decltype(&::DDSSetFrequency)> is 20: a handle, a double and two pointers.
template <typename FunctionPointer>
inline constexpr std::size_t kStackBytes = StackBytesOf<FunctionPointer>::value;

}  // namespace quorvin
