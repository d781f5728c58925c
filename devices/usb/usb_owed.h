// What the instrument owes on bulk IN, as far as the commands that the device library passes on tell: after
// a command packet (12 bytes, header 0xA0 to 0xA3, bytes 1 to 3 zero) one reply packet of up to 64 bytes,
// and after a block-read request (0xA3) also the block as its length word states it, in pieces of one packet
// each: 64 bytes, the last one what is left (22 of the meter's frame, 48 of the device information). A piece
// that comes short is still one piece: the next one starts 64 bytes further on, as the library reads them.
// After an announcement (0xA2) that the instrument acknowledges (reply word 0x84), the next bytes written,
// as many as the announcement's code word says, are the stream it announced and no command.
//
// From this the device library tells a short read (a piece that ends a reply, or a block, before what is
// owed) from the last piece of a block, and knows what is still owed when a transaction ends early, so that
// no reply is ever taken for another command's. Pure bookkeeping: no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace usbdev {

class Owed {
 public:
  static constexpr uint32_t kReplyBytes = 64;

  // Whether writing these bytes now would send a command packet (and not a stream's bytes).
  bool IsCommand(const uint8_t* bytes, uint32_t count) const;
  // `count` bytes were written: a command replaces what was owed (the device library has discarded that
  // before it sent it); a stream's bytes count off the stream; other bytes make the debt unknown.
  void Wrote(const uint8_t* bytes, uint32_t count);

  // What a read that asks `asked` bytes should deliver: the reply (at most 64 bytes), or what is left of
  // the block; 0 when nothing is owed or the debt is unknown.
  uint32_t Expected(uint32_t asked) const;
  // One packet taken from the instrument (read, or discarded), in order.
  void Took(const uint8_t* packet, uint32_t size);

  // Bytes still owed (a reply counts 64); 0 when nothing is, or the debt is unknown (see unknown()).
  uint64_t bytes() const { return (reply_ ? kReplyBytes : 0) + BlockLeft(); }
  bool unknown() const { return unknown_; }
  bool owes() const { return reply_ || BlockLeft() > 0 || unknown_; }
  // "the reply to 0xA1 code 5", "block 6 (176 bytes; 118 still owed)": for messages.
  std::string What() const;
  // Nothing more is expected: what was owed came, was discarded or will not come.
  void Forget();

 private:
  uint32_t BlockLeft() const;  // bytes of the block's pieces still to come

  bool reply_ = false;    // the reply packet to the last command is still to come
  uint32_t stated_ = 0;   // the block's length as its request stated it (0: no block)
  uint32_t pieces_ = 0;   // pieces of the block taken
  bool unknown_ = false;  // bytes were written that are no command: what they cause is not known
  uint8_t header_ = 0;    // the last command's
  uint32_t code_ = 0;
  uint32_t value_ = 0;
  uint32_t stream_ = 0;  // bytes of an acknowledged announcement's stream still to be written
};

}  // namespace usbdev
