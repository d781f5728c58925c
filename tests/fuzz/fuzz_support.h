// Caller memory for the fuzz targets: allocated at exactly the size the library is promised, so that
// AddressSanitizer sees every byte beyond it, and filled with a sentinel, so that a target can tell whether a
// call wrote into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/fuzz/hostile_device.h"

inline uint8_t SentinelByte(std::size_t i) {
  return static_cast<uint8_t>(0xA5 ^ (i * 37));
}

class SentinelBuffer {
 public:
  explicit SentinelBuffer(std::size_t size) : size_(size), bytes_(new uint8_t[size]) {
    for (std::size_t i = 0; i < size_; ++i) bytes_[i] = SentinelByte(i);
  }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool Untouched() const {
    for (std::size_t i = 0; i < size_; ++i)
      if (bytes_[i] != SentinelByte(i)) return false;
    return true;
  }
  bool UntouchedAt(std::size_t offset, std::size_t length) const {
    for (std::size_t i = offset; i < offset + length; ++i)
      if (bytes_[i] != SentinelByte(i)) return false;
    return true;
  }

 private:
  std::size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// A record of type T on the heap of its own, sentinel-filled.
template <typename T>
class Sentinel {
 public:
  Sentinel() : buffer_(sizeof(T)) {}
  T* get() { return reinterpret_cast<T*>(buffer_.data()); }
  const T* get() const { return reinterpret_cast<const T*>(buffer_.data()); }
  T& operator*() { return *get(); }
  bool Untouched() const { return buffer_.Untouched(); }
  bool UntouchedAt(std::size_t offset, std::size_t length) const {
    return buffer_.UntouchedAt(offset, length);
  }

 private:
  SentinelBuffer buffer_;
};
