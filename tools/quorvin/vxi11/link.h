// One VXI-11 link's message exchange over a SCPI session, without the network: device_write's bytes go to
// the session, its response messages wait for device_read.
// - A write with the END flag ends the message, as a newline does: one is added when the data has none.
// - The session's answers are kept as response messages, each ended by its newline. A read returns the next
//   bytes of the first one: at most the requested size (reason REQCNT), up to and with the termination
//   character when the client set one (CHR), and never past the message's end (END), so that each message
//   ends one read, as an instrument's output queue gives it.
// - A read that finds no answer waiting fails at once with I/O timeout: nothing can come, since this link's
//   only writer is the client now waiting for the read (a network instrument would wait io_timeout first).
// - Back-pressure as on the socket: while `output` bytes or more of answers wait unread, a write takes no
//   more and fails with I/O timeout (its size says how much it took), so that a client that writes queries
//   without reading holds a bounded amount of memory. (One answer may pass the bound, as on the socket.)
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/scpi/session.h"
#include "tools/quorvin/scpi/tree.h"
#include "tools/quorvin/vxi11/protocol.h"

namespace vxi11 {

class Link {
 public:
  Link(scpi::Instrument& instrument, const scpi::Tree& tree,
       std::function<bool(std::string_view)> check_token, scpi::SessionLimits limits = {});

  struct Written {
    Error error;
    std::size_t size;  // bytes taken
  };
  Written Write(std::string_view data, bool end);

  struct Read {
    Error error;
    int32_t reason;
    std::string data;
  };
  Read ReadAnswer(std::size_t request_size, std::optional<char> term_char);

  // The status byte, its MAV bit set while an answer waits (the status registers' conditions read anew).
  uint8_t StatusByte();
  void Clear();
  void Trigger() { session_.Trigger(); }
  bool Authorised() const { return session_.Authorised(); }
  // Tells `tally` of the session's commands and errors (for the server's figures).
  void Count(scpi::Tally* tally) { session_.Count(tally); }
  // The client sent too many wrong tokens: its connection is to be closed.
  bool Closed() const { return session_.Closed(); }

 private:
  void Collect();

  scpi::Session session_;
  std::size_t most_unread_;
  std::deque<std::string> answers_;  // response messages, oldest first
  std::size_t read_ = 0;             // bytes of the first one already read
  std::size_t unread_ = 0;           // bytes of them all not yet read
};

}  // namespace vxi11
