// One SCPI connection, without the socket: bytes in, answers out. A server reads from its socket into
// Receive(), writes what TakeOutput() gives, and closes when Closed() says so.
//
// Framing is the header's, always. A program message ends at a newline outside its blocks. A definite-length
// block (#<n><length><bytes>) takes exactly <length> bytes, newlines and all, whether the message is kept or
// refused: nothing inside a block is ever read as a command, and a block that claims more bytes than it
// brings takes what follows as its own until its length is reached, as IEEE 488.2 reads it. '#' followed by
// H, Q or B starts a non-decimal number (#H3E8), not a block.
//
// Bounds, so that no client can make a connection hold more than a fixed amount of memory:
// - A program message may hold at most `line` bytes outside its blocks. A longer one gets -363 "Input buffer
//   overrun" and is read on to its end (its blocks skipped by their lengths), unexecuted.
// - The blocks of one message may hold at most `block` bytes. A block that would pass the bound gets one -223
//   "Too much data"; its bytes are read and dropped by its stated length and its message is read on to its
//   end, unexecuted. A refused block longer than `skip` is not read at all: the connection is closed (its
//   framing could only be kept by reading all of it).
// - Answers wait for the client in an output buffer. Once it holds `output` bytes or more, the session takes
//   no more input: Receive() accepts fewer bytes than it was given (none at all while the buffer stays full),
//   and the server stops reading its socket until TakeOutput() has emptied the buffer, so that TCP's own flow
//   control holds back a client that sends without reading. One answer may pass the bound (a screen block);
//   the buffer never holds more than `output` plus the answers of one message.
// - The answers of one message may hold at most `response` bytes: a query that finds them at the bound is
//   not run and gets -400 "Query error" (so a line of 250 screen queries cannot fill the memory).
// A session is used by one thread at a time (a server runs each connection on its own strand).
// Commands run in order as their messages complete; each message's answers form one response message, the
// query responses joined by ';', ended by '\n'. The status registers' conditions are read from the
// instrument before every command and whenever the status byte is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/scpi/status.h"
#include "tools/quorvin/scpi/tree.h"

namespace scpi {

struct SessionLimits {
  std::size_t line = 4096;
  std::size_t block = 262144;
  std::size_t skip = std::size_t{64} << 20;
  std::size_t output = 65536;
  std::size_t response = 1048576;
  std::size_t queue = 16;
};

class Session {
 public:
  // `check_token`: whether a token that SYSTem:TOKen sends is the server's; none when the server needs none
  // (then every command runs from the start).
  Session(Instrument& instrument, const Tree& tree, std::function<bool(std::string_view)> check_token,
          SessionLimits limits = {});

  // Takes bytes of the client's input and runs every message they complete. Returns how many were taken:
  // fewer than given once the output buffer is full, none after Closed(). The caller offers the rest again
  // after TakeOutput().
  std::size_t Receive(std::string_view bytes);
  // The answers so far, removed from the buffer.
  std::string TakeOutput();
  std::size_t PendingOutput() const { return output_.size(); }
  // The client went away: a message not yet complete (even in the middle of a block) is dropped unexecuted.
  void EndOfInput();
  // The server should close the connection (after EndOfInput(), after too many wrong tokens, or after a
  // block too long to skip).
  bool Closed() const { return closed_ || connection_.close; }
  // Whether the connection has sent the server's token (or the server needs none).
  bool Authorised() const { return connection_.authorised; }

  // Tells `tally` of every command and error from now on (for the server's figures).
  void Count(Tally* tally) {
    tally_ = tally;
    status_.Count(tally);
  }
  // For transports with IEEE 488.1's messages beside the bytes (VXI-11's device_clear, device_readstb and
  // device_trigger):
  // Device clear: the message not yet complete (even in the middle of a block) and the answers not yet taken
  // are dropped; the error queue, the status registers and the token stay.
  void DeviceClear();
  // The status byte as *STB? answers it, the conditions read anew; its MAV bit set while answers wait in
  // the output buffer or, by `message_available`, in the transport's own queue.
  uint8_t StatusByte(bool message_available = false);
  // Group execute trigger, as *TRG (under the same token rule, -203 before it): the meter takes a fresh
  // reading, which FETCh? then answers.
  void Trigger();

  const Status& GetStatus() const { return status_; }
  Status& GetStatus() { return status_; }

 private:
  enum class State { kText, kString, kHash, kBlockLength, kBlockBody };
  void Execute(std::string_view message);
  // The message being received is refused with `code`: the rest of it is framed but not kept.
  void Refuse(int code, std::string_view detail);
  // The length of a block is known: keep its bytes, skip them, or close the connection.
  void StartBlock();
  void EndMessage();

  Instrument& instrument_;
  const Tree& tree_;
  SessionLimits limits_;
  Status status_;
  Connection connection_;
  Tally* tally_ = nullptr;
  bool closed_ = false;

  std::string message_;      // the message so far
  std::size_t text_ = 0;     // its bytes outside blocks
  std::size_t blocks_ = 0;   // its bytes inside blocks
  bool discarding_ = false;  // the message was refused: its bytes are framed, not kept
  State state_ = State::kText;
  char quote_ = 0;
  int count_digits_ = 0;   // digits of the block's length still to come
  std::size_t block_ = 0;  // the block's length, then its bytes still to come
  bool keep_block_ = false;

  std::string output_;
};

}  // namespace scpi
