// ONC RPC over TCP: record marking (RFC 5531, section 11). A record (one call or one reply) is sent as
// fragments, each after a 4-byte big-endian header whose top bit marks the record's last fragment and whose
// other 31 bits give the fragment's length:
//   [1|len=5] h e l l o              one record "hello" in one fragment
//   [0|len=2] h e [1|len=3] l l o    the same record in two fragments
// A record may hold at most `most` bytes, each fragment's 4 header bytes counted with its data, so that a
// stream of empty fragments reaches the bound like one long fragment: a fragment header that would pass it
// fails the stream (the server then closes the connection, since nothing after a lying header can be
// trusted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rpc {

class RecordReader {
 public:
  explicit RecordReader(std::size_t most) : most_(most) {}

  // Takes bytes of the stream up to the end of a record at most; returns how many it took. Call again with
  // the rest after TakeRecord().
  std::size_t Take(std::string_view bytes);
  // A whole record is there.
  bool Complete() const { return complete_; }
  // The record, and the reader ready for the next one.
  std::string TakeRecord();
  // A fragment header passed the bound: nothing more is taken.
  bool Failed() const { return failed_; }
  // The bytes of the record so far, headers counted (0 between records).
  std::size_t Started() const { return counted_ + (header_got_ < 4 ? header_got_ : 0); }

 private:
  std::size_t most_;
  std::string record_;
  std::size_t counted_ = 0;   // data and headers of the record so far
  uint32_t header_ = 0;       // the fragment header being read
  int header_got_ = 0;        // its bytes so far (4: the fragment's data comes)
  std::size_t fragment_ = 0;  // the fragment's bytes still to come
  bool last_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

// `record` as one last fragment.
std::string Frame(std::string_view record);

}  // namespace rpc
