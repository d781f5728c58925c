// A hostile device for the fuzz targets: a DeviceLibrary whose every answer comes from the fuzz input.
//
// The input is read front to back. A target first takes its own parameters (a handle, a count, which export
// to call); the device then takes one decision per call it receives:
//
//   open          1 byte: low nibble 0xF fails (0xFFFFFFFF), anything else opens.
//                 The slot query (index 0xFFFFFFFF) takes 4 bytes instead: the bitmap, whatever it is.
//   write         1 byte: low nibble 0xF fails (0), anything else succeeds; bit 4 writes back a bogus count.
//   read          1 control byte, then the delivered bytes themselves:
// clang-format off
//                   bits 0-1  0 or 1: deliver all that was asked; 2: deliver n bytes; 3: deliver n bytes and fail,
//                             where n is the next 16-bit word modulo (asked + 1)
//                   bit 4     write back a bogus count (0xFFFFFFFF) instead of the number delivered
// clang-format on
//   close         nothing; it must close what is open (the slot query opens nothing).
//
// Past the end of the input every call succeeds and every read delivers all it asked for, as zeros, so that
// short inputs still reach the end of long transactions.
//
// The device checks the library as it goes and traps on the first breach: a call on a device that is not
// open, an open while one is open, a close after a failed open, a null buffer or count, an unbounded number
// of calls, or a device left open at the end. It reads every byte it is given to write and fills every byte
// it delivers, so AddressSanitizer sees any buffer that is smaller than the library claims.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/device_library.h"

namespace hostile {

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return position_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }
  uint16_t Word16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Word32() { return Word16() | static_cast<uint32_t>(Word16()) << 16; }
  uint64_t Word64() { return Word32() | static_cast<uint64_t>(Word32()) << 32; }
  // Copies n bytes; zeros past the end.
  void Bytes(uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Byte();
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Binds the device to `input` for one run and returns its table.
quorvin::DeviceLibrary Begin(Input& input);
// Traps when a device was left open. Returns the number of calls the run made.
uint32_t Finish();

// Prints `what` and traps: the fuzzer reports the input as a crash.
[[noreturn]] void Breach(const char* what);

}  // namespace hostile

#define HOSTILE_CHECK(condition, what)         \
  do {                                         \
    if (!(condition)) ::hostile::Breach(what); \
  } while (0)
