// XDR (RFC 4506) over byte buffers, for ONC RPC: every item is a whole number of 4-byte units, big-endian.
//   unsigned int, int, enum   4 bytes
//   bool                      4 bytes, 0 or 1 (any other value is refused)
//   opaque<>, string<>        a 4-byte length, the bytes, then zero bytes up to a multiple of four
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class XdrWriter {
 public:
  void Unsigned(uint32_t value);
  void Signed(int32_t value) { Unsigned(static_cast<uint32_t>(value)); }
  void Bool(bool value) { Unsigned(value ? 1 : 0); }
  // Variable-length opaque data or a string: the length, the bytes, the padding.
  void Opaque(std::string_view bytes);
  // Bytes already in XDR (the results of a procedure), as they stand.
  void Raw(std::string_view bytes) { out_ += bytes; }
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads items from a buffer. A read past the end, a bool other than 0 or 1, or variable-length data longer
// than its bound or than what remains (a lying length) fails the reader: ok() turns false for good and every
// later read gives 0 or "". The caller checks ok() once after its reads.
class XdrReader {
 public:
  explicit XdrReader(std::string_view bytes) : bytes_(bytes) {}

  uint32_t Unsigned();
  int32_t Signed() { return static_cast<int32_t>(Unsigned()); }
  bool Bool();
  // Variable-length data of at most `most` bytes, without its padding (which must be there).
  std::string_view Opaque(std::size_t most);
  // What is left unread (a call's arguments after its header).
  std::string_view Rest() const { return ok_ ? bytes_.substr(at_) : std::string_view{}; }
  bool ok() const { return ok_; }
  // Every byte read and nothing failed: what a procedure's arguments must be.
  bool Done() const { return ok_ && at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace rpc
