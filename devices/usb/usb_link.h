// One opened instrument: its libusb handle with the interface claimed, kept across the library's open/close
// pairs, the transfers of one transaction at a time, and what the instrument still owes (usb_owed.h).
//
// No reply belongs to another command (usb_link.cpp does the reading and writing, usb_recovery.cpp the
// rest):
//   - the first open in a process looks for halted endpoints (GET_STATUS) and clears them, and discards
//     what an earlier program left queued in the instrument (a drain: IN transfers until the instrument has
//     been quiet for kQuietMs);
//   - a stall clears the halt at once, in the failing call;
//   - a transaction that failed (a timeout, a stall, an error) waits, before its close returns, up to
//     QUORVIN_USB_RECOVER_MS for what the instrument still owes, discards it and drains; if it does not come,
//     the link remembers, and drains again before the next command;
//   - a transaction that ends cleanly with bytes still owed (a block read over two transactions) keeps
//     them for the next reads; a new command first discards them;
//   - an instrument that will not fall quiet within the drain's bounds is reset (its hub port), the last
//     resort: it helps only if the bridge drops its queue at a reset, which is not known.
#pragma once

#include <libusb-1.0/libusb.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb/usb_enumerate.h"
#include "devices/usb/usb_owed.h"
#include "devices/usb/usb_read_ahead.h"
#include "devices/usb/usb_trace.h"
#include "devices/usb/usb_transfer.h"

namespace usbdev {

// How the last write or read of a link failed.
struct TransferFailure {
  int error = 0;         // the libusb error
  uint8_t endpoint = 0;  // where
  uint32_t done = 0;     // bytes sent or received before it
  uint32_t asked = 0;    // of these
  unsigned timeout_ms = 0;
  std::string halt;  // after a stall: "its halt was cleared at once", or why not
  std::string text;  // set when the failure is none of libusb's: the whole account
};

// A read that delivered less than the instrument owed for it.
struct ShortRead {
  uint8_t endpoint = 0;
  uint32_t asked = 0;
  uint32_t delivered = 0;
  uint32_t expected = 0;  // what was owed for this read
  std::string what;       // "the reply to 0xA1 code 5", "block 6 (176 bytes stated; 118 still owed)"
};

// Why a device could not be opened: a libusb error, and the kernel driver that holds its interface when
// that is why the claim was refused (LIBUSB_ERROR_BUSY).
struct OpenError {
  int error = 0;
  std::string kernel_driver;  // as sysfs names it ("usbtest"); empty when none holds it
  std::string interface;      // the interface's sysfs name, "1-1:1.0"
};

class Link {
 public:
  static constexpr unsigned kQuietMs = 3;  // a drain ends after this long without a packet: 3 frames

  // Opens `device`, claims its instrument interface (detaching a kernel driver first when `detach`) and
  // runs the first-open checks: 0 and `link` set, or a libusb error in `error`. `trace` (null when off)
  // records every transfer of the link.
  static int Open(libusb_context* context, libusb_device* device, Trace* trace, bool detach,
                  std::unique_ptr<Link>& link, OpenError& error);
  ~Link();  // cancels what is queued, releases the interface (reattaching a detached driver), closes
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A transaction runs from a successful open of the index to its close. Clears a halt whose clearing
  // failed when it happened.
  void BeginTransaction(unsigned read_ahead_depth, unsigned recover_ms);
  // Cancels the read-ahead (keeping what arrived); after a failed transaction, recovers as above. What the
  // recovery did, for the failure's account (empty when nothing).
  std::string EndTransaction();

  // `count` in: bytes to send / asked for; out: bytes sent / delivered. False on any failure.
  bool Write(const void* data, uint32_t& count, unsigned timeout_ms);
  bool Read(void* buffer, uint32_t& count, unsigned timeout_ms);

  // The device is gone (unplugged): the link is dropped at the end of the transaction.
  bool gone() const { return gone_; }
  libusb_device* device() const { return device_; }
  const Endpoints& endpoints() const { return endpoints_; }
  const TransferFailure& failure() const { return failure_; }
  // The last read's shortfall, when it was short.
  const ShortRead* short_read() const { return short_read_.asked > 0 ? &short_read_ : nullptr; }
  // What the link did of its own since last asked (bytes discarded, halts cleared, a reset, a driver
  // detached), each a line for the log; and what its first open did, kept for the diagnostics.
  std::vector<std::string> TakeNotes();
  const std::vector<std::string>& opened_notes() const { return opened_notes_; }
  // The string descriptor `index` (the serial number's, say) in ASCII; empty when it cannot be read.
  std::string StringDescriptor(uint8_t index);

 private:
  struct Drained {
    uint64_t bytes = 0;   // discarded
    bool quiet = false;   // the instrument fell quiet
    bool unpaid = false;  // what was owed did not all come
    int error = 0;        // a transfer failed otherwise than by its timeout
    long long waited_ms = 0;
  };

  Link(libusb_context* context, libusb_device* device, libusb_device_handle* handle,
       const Endpoints& endpoints, Trace* trace);
  // usb_recovery.cpp
  void Prepare();
  bool Halted(uint8_t endpoint, bool& known);
  bool ClearHalt(uint8_t endpoint);
  void ClearHaltNow(uint8_t endpoint);
  void RecordDescriptors();
  Drained Drain(Clock::time_point until);
  bool Reset(const std::string& why);
  // Drains, and resets when the instrument will not fall quiet: false when even that did not help.
  bool Settle(Clock::time_point until, const std::string& when, std::string& account);

  void Failed(int error, uint8_t endpoint, uint32_t done, uint32_t asked, unsigned timeout_ms);
  void StopReadAhead();
  // Every packet of `size` bytes taken from the instrument at `bytes`, counted off what it owes.
  void Took(const uint8_t* bytes, std::size_t size);
  // The next packets that the IN endpoint delivered: kept ones first, then read-ahead or one plain
  // transfer of whole packets.
  int NextPacket(Packet& packet, uint32_t wanted, Clock::time_point deadline, unsigned timeout_ms);

  libusb_context* context_;
  libusb_device* device_;  // referenced
  libusb_device_handle* handle_;
  Endpoints endpoints_;
  Trace* trace_;
  Transfers transfers_;
  TransferFailure failure_;
  ShortRead short_read_;
  Owed owed_;
  bool gone_ = false;
  bool failed_ = false;      // this transaction failed: recover at its end
  bool suspect_ = false;     // something may still come that nothing owes: drain before the next command
  bool unpaid_ = false;      // the last drain ended before all that was owed came
  bool stalled_in_ = false;  // halted, and clearing it failed: tried again at the next transaction
  bool stalled_out_ = false;
  unsigned reads_ = 0;  // reads in this transaction
  unsigned read_ahead_depth_ = 0;
  unsigned recover_ms_ = 0;
  std::unique_ptr<ReadAhead> read_ahead_;
  std::deque<Packet> kept_;  // packets that arrived for read-ahead and were not read yet, in order
  std::vector<std::string> notes_;
  std::vector<std::string> opened_notes_;
};

}  // namespace usbdev
