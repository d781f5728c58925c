// The virtual instrument's slots, its wire protocol and its saved state.
#include "devices/virtual/virtual_instrument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "devices/virtual/model.h"
#include "devices/virtual/state_file.h"
#include "quorvindev.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sim {
namespace {

constexpr uint32_t kSlots = QUORVINDEV_SLOT_COUNT;
// The most that one read delivers, in bytes; blocks are padded to a multiple of it.
constexpr uint32_t kPiece = 64;
// 65,535 samples of two bytes each. Parse holds a saved waveform to the same number of samples.
constexpr uint32_t kLongestStream = 131070;
// Texts beyond this number are dropped, but fault_count goes on counting.
constexpr std::size_t kKeptFaults = 64;
constexpr auto kLongestOpenWait = std::chrono::milliseconds(1000);  // for a slot that another thread holds
constexpr uint8_t kAck[] = {0x84, 0, 0, 0};
constexpr uint8_t kNak[] = {0x85, 0, 0, 0};

// What the next read delivers: nothing, the single reply, or the preamble and pieces of a block.
enum class Pending { kNone, kReply, kBlock };

// One slot's lasting state together with the progress of its current exchange. A save writes out
// just the state member; a load or reset starts the rest afresh.
struct Slot {
  SlotState state;
  bool open = false;
  std::thread::id holder;  // the thread whose open holds the slot, until its close
  Pending pending = Pending::kNone;
  std::array<uint8_t, kPiece> reply{};
  std::vector<uint8_t> block;  // padded to whole pieces
  uint32_t block_number = 0;
  bool preamble_sent = false;
  // Pieces of the block already delivered, not counting the preamble.
  std::size_t pieces_sent = 0;
  // While this is set, writes are taken as raw stream bytes and not as command packets. It
  // survives a close, so a stream may be spread over several opens.
  bool stream_expected = false;
  uint32_t stream_length = 0;
  std::vector<uint8_t> stream;
};

// Everything the exported functions share. The lock guards all the members, and the helpers that
// take a Slot or an Instrument rely on their caller holding it.
struct Instrument {
  std::mutex lock;
  std::condition_variable closed;  // a slot was closed
  std::array<Slot, kSlots> slots;
  // Bit n says that slot n is present; the initial 1 means slot 0 alone.
  uint32_t mask = 1;
  // Microseconds added to a slot's clock at each successful open, so that time moves with the
  // calls and not with the real clock.
  uint64_t clock_step = 1000;
  uint32_t fault_count = 0;
  std::vector<std::string> faults;

  // Records a misuse by the calling program. It takes no lock itself, since its callers already
  // hold it. The attribute counts the hidden this as argument 1, hence 2 and 3. A text longer than
  // 159 characters is cut.
  void Fault(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    ++fault_count;
    if (faults.size() >= kKeptFaults) return;
    char text[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    faults.emplace_back(text);
  }
};

Instrument& The() {
  static Instrument instrument;
  return instrument;
}

// The casts come before the shifts because a byte would otherwise be promoted to a signed int,
// where a top byte of 0x80 or more does not fit. The bytes 34 12 00 00 give 0x1234.
uint32_t LittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Clearing the whole piece first means that a four-byte answer reads as 64 bytes with zeros behind
// it, with nothing left over from an earlier, longer reply.
void SetReply(Slot& slot, const uint8_t* bytes, std::size_t length) {
  slot.reply.fill(0);
  std::memcpy(slot.reply.data(), bytes, std::min<std::size_t>(length, kPiece));
  slot.pending = Pending::kReply;
}

void SetReplyWord(Slot& slot, uint32_t word) {
  const uint8_t bytes[] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                           static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  SetReply(slot, bytes, 4);
}

// An unknown code is answered with a NAK that the caller must read; unlike a malformed packet, it
// is not recorded as a fault and the write succeeds.
void AnswerGet(Slot& slot, uint32_t code) {
  const SlotState& state = slot.state;
  switch (code) {
    case 6: {
      const auto status = MakeStatus(state);
      SetReply(slot, status.data(), status.size());
      return;
    }
    case 43:
    case 68:
      SetReplyWord(slot, state.Get(code));
      return;
    case 61:
    case 73:
      // These codes answer with the low byte alone: a stored 0x1234 reads back as 0x34.
      SetReplyWord(slot, state.Get(code) & 0xFF);
      return;
    default:
      SetReply(slot, kNak, sizeof kNak);
      return;
  }
}

// Prepares for waveform bytes that follow in later writes. The length must be even because a
// sample takes two bytes: 6 announces three samples. A refused announcement leaves the present
// waveform as it is.
void Announce(Slot& slot, uint32_t length, uint32_t value) {
  if (value != 9 || length % 2 != 0 || length > kLongestStream) {
    SetReply(slot, kNak, sizeof kNak);
    return;
  }
  SetReply(slot, kAck, sizeof kAck);
  slot.stream.clear();
  // From here on the next write goes to TakeStream, whether or not the acknowledgement has been
  // read.
  slot.stream_expected = length != 0;
  slot.stream_length = length;
  // No bytes will follow to complete an empty stream, so the waveform is emptied at once.
  if (length == 0) slot.state.waveform.clear();
}

// A block request; false when the instrument has no such block.
bool StartBlock(Slot& slot, uint32_t slot_number, uint32_t length, uint32_t block) {
  std::vector<uint8_t> data;
  switch (block) {
    case 3:
      data = MakeSettingsBlock(slot.state);
      break;
    case 5:
      data = MakeScreen(slot.state);
      break;
    case 6:
      data = MakeDeviceInfo(slot.state, slot_number);
      break;
    case 8: {
      const auto frame = MakeMeterFrame(slot.state);
      data.assign(frame.begin(), frame.end());
      break;
    }
    default:
      return false;
  }
  // The caller must ask for the block's exact size; nothing in the slot has changed yet when the
  // request is refused.
  if (data.size() != length) return false;
  // Rounds up to whole pieces, so that a read can copy 64 bytes without running past the end: 100
  // bytes become (100 + 63) / 64 = 2 pieces, or 128 bytes.
  data.resize((length + kPiece - 1) / kPiece * kPiece, 0);
  slot.block = std::move(data);
  slot.block_number = block;
  slot.preamble_sent = false;
  slot.pieces_sent = 0;
  slot.pending = Pending::kBlock;
  return true;
}

// Collects announced bytes over as many writes as the caller likes. The waveform is replaced only
// when the last byte has arrived, so a partial stream is never visible in the state.
int32_t TakeStream(Instrument& instrument, Slot& slot, uint32_t index, const uint8_t* bytes, uint32_t count) {
  // This cannot wrap below zero, because a write that would pass the announced length is refused
  // before it is added.
  const uint32_t remaining = slot.stream_length - static_cast<uint32_t>(slot.stream.size());
  if (count > remaining) {
    instrument.Fault(
        "slot %u: a stream write of %u bytes with %u announced bytes left: longer than announced", index,
        count, remaining);
    // One overlong write ends the whole stream: the bytes collected so far are lost, the old
    // waveform stays, and the next write is read as a command packet.
    slot.stream_expected = false;
    slot.stream.clear();
    return 0;
  }
  slot.stream.insert(slot.stream.end(), bytes, bytes + count);
  if (slot.stream.size() == slot.stream_length) {
    std::vector<uint16_t>& samples = slot.state.waveform;
    // Two bytes make one sample, low byte first: 34 12 becomes 0x1234.
    samples.resize(slot.stream.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<uint16_t>(slot.stream[2 * i] | slot.stream[2 * i + 1] << 8);
    slot.stream_expected = false;
    slot.stream.clear();
  }
  return 1;
}

// Decodes one command of three little-endian words and prepares its answer. It returns 0 with a
// fault recorded for a packet that breaks the protocol, and 1 when there is something to read,
// even if that is a NAK.
int32_t TakePacket(Instrument& instrument, Slot& slot, uint32_t index, const uint8_t* bytes, uint32_t count) {
  // Each answer must be read, or dropped by a close, before the next command; otherwise the new
  // answer would overwrite it.
  if (slot.pending != Pending::kNone) {
    instrument.Fault("slot %u: a command packet while a reply is still pending", index);
    return 0;
  }
  if (count != 12) {
    instrument.Fault("slot %u: a command packet of %u bytes, not 12", index, count);
    return 0;
  }
  const uint32_t header = LittleEndian32(bytes);
  const uint32_t code = LittleEndian32(bytes + 4);
  const uint32_t value = LittleEndian32(bytes + 8);
  // The header decides what the other two words mean. For 0xA0 they are a code and its value, for
  // 0xA2 a length and a value, for 0xA3 a length and a block number; 0xA1 does not use the third.
  switch (header) {
    case 0xA0:
      if (IsSetCode(code)) {
        ApplySet(slot.state, code, value);
        SetReply(slot, kAck, sizeof kAck);
      } else {
        SetReply(slot, kNak, sizeof kNak);
      }
      return 1;
    case 0xA1:
      AnswerGet(slot, code);
      return 1;
    case 0xA2:
      Announce(slot, code, value);
      return 1;
    case 0xA3:
      // A block request gets no acknowledgement of its own: the first read delivers the preamble
      // instead.
      if (StartBlock(slot, index, code, value)) return 1;
      instrument.Fault("slot %u: a request for block %u of %u bytes, which the instrument does not have",
                       index, value, code);
      return 0;
    default:
      instrument.Fault("slot %u: a command packet with the unknown header word 0x%08X", index, header);
      return 0;
  }
}

// ---- Saved state ------------------------------------------------------------------------------------------

struct Saved {
  uint32_t mask = 1;
  uint64_t clock_step = 1000;
  std::array<SlotState, kSlots> states;
};

std::string Describe(const Instrument& instrument) {
  std::ostringstream out;
  out.precision(17);
  out << "slots " << instrument.mask << "\n";
  out << "clock-step " << instrument.clock_step << "\n";
  for (uint32_t n = 0; n < kSlots; ++n) {
    const SlotState& state = instrument.slots[n].state;
    out << "slot " << n << " clock " << state.clock_us << " rng " << state.rng.state << "\n";
    out << "slot " << n << " reference";
    for (double reference : state.reference) out << " " << reference;
    out << "\n";
    for (const auto& [key, value] : state.settings)
      out << "slot " << n << " set " << key.first << " " << key.second << " " << value << "\n";
    if (!state.waveform.empty()) {
      out << "slot " << n << " waveform " << state.waveform.size();
      for (uint16_t sample : state.waveform) out << " " << sample;
      out << "\n";
    }
  }
  return out.str();
}

// The state's lines (the body of a saved state, state_file.h); every number but a reference is unsigned, as
// it was saved.
bool Parse(std::istream& in, Saved& saved) {
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word)) continue;
    if (word == "slots") {
      if (!ReadUnsigned(fields, saved.mask)) return false;
    } else if (word == "clock-step") {
      if (!ReadUnsigned(fields, saved.clock_step)) return false;
    } else if (word == "slot") {
      uint32_t n = 0;
      if (!ReadUnsigned(fields, n) || !(fields >> word) || n >= kSlots) return false;
      SlotState& state = saved.states[n];
      if (word == "clock") {
        if (!ReadUnsigned(fields, state.clock_us) || !(fields >> word) || word != "rng" ||
            !ReadUnsigned(fields, state.rng.state))
          return false;
      } else if (word == "reference") {
        for (double& reference : state.reference)
          if (!(fields >> reference)) return false;
      } else if (word == "set") {
        uint32_t code = 0, sel = 0, value = 0;
        if (!ReadUnsigned(fields, code) || !ReadUnsigned(fields, sel) || !ReadUnsigned(fields, value))
          return false;
        state.Put(code, sel, value);
      } else if (word == "waveform") {
        std::size_t count = 0;
        if (!ReadUnsigned(fields, count) || count > kLongestStream / 2) return false;
        state.waveform.resize(count);
        for (uint16_t& sample : state.waveform)
          if (!ReadUnsigned(fields, sample)) return false;
      } else {
        return false;
      }
    } else {
      return false;
    }
    if (fields >> word) return false;  // trailing words
  }
  return true;
}

}  // namespace
}  // namespace sim

using sim::Instrument;
using sim::Slot;

extern "C" {

// Opens a slot and returns its index, or, for the query value, returns the bitmap of present slots
// without opening anything. An open starts a transaction that excludes other threads from the slot
// until the close.
uint32_t QUORVIN_CALL VirtualDeviceOpen(uint32_t index) {
  Instrument& instrument = sim::The();
  // A unique_lock, because wait_for must let go of the lock while it waits; otherwise the holder
  // could not get in to close the slot.
  std::unique_lock<std::mutex> guard(instrument.lock);
  if (index == QUORVINDEV_SLOT_QUERY) {
    uint32_t bitmap = 0;
    for (uint32_t n = 0; n < sim::kSlots; ++n)
      if (instrument.mask & (1u << n)) bitmap |= QUORVINDEV_SLOT_BITS(n, QUORVINDEV_SLOT_PRESENT);
    return bitmap;
  }
  if (index >= sim::kSlots || (instrument.mask & (1u << index)) == 0) return QUORVINDEV_OPEN_FAILED;
  Slot& slot = instrument.slots[index];
  const std::thread::id me = std::this_thread::get_id();
  // Waiting here would be waiting for itself, so a second open by the same thread fails at once.
  if (slot.open && slot.holder == me) {
    instrument.Fault("slot %u: opened while already open", index);
    return QUORVINDEV_OPEN_FAILED;
  }
  // Held by another thread: its transaction finishes first, as a device library's per-index lock has it.
  if (slot.open && !instrument.closed.wait_for(guard, sim::kLongestOpenWait, [&] { return !slot.open; })) {
    instrument.Fault("slot %u: still held by another thread after %lld ms", index,
                     static_cast<long long>(sim::kLongestOpenWait.count()));
    return QUORVINDEV_OPEN_FAILED;
  }
  if ((instrument.mask & (1u << index)) == 0) return QUORVINDEV_OPEN_FAILED;  // removed while waiting
  slot.open = true;
  slot.holder = me;
  // With the default step, three opens move the slot's clock by 3000 microseconds.
  slot.state.clock_us += instrument.clock_step;
  return index;
}

void QUORVIN_CALL VirtualDeviceClose(uint32_t index) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (index >= sim::kSlots || !instrument.slots[index].open) {
    instrument.Fault("slot %u: closed while not open", index);
    return;
  }
  Slot& slot = instrument.slots[index];
  slot.open = false;
  slot.holder = std::thread::id();
  slot.pending = sim::Pending::kNone;  // a reply not read is dropped; an announced stream is still expected
  slot.block.clear();
  // Waiters for different slots share this one condition, so all are woken and each checks its own
  // slot; waking a single one might pick a thread that waits for another slot.
  instrument.closed.notify_all();
}

// Returns 1 when the bytes were taken and 0 with a fault recorded otherwise. Count is read but not
// changed.
int32_t QUORVIN_CALL VirtualDeviceWrite(uint32_t index, const void* data, uint32_t* count) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (index >= sim::kSlots || !instrument.slots[index].open) {
    instrument.Fault("slot %u: a write while not open", index);
    return 0;
  }
  if (count == nullptr || (data == nullptr && *count != 0)) {
    instrument.Fault("slot %u: a write without a count or data", index);
    return 0;
  }
  Slot& slot = instrument.slots[index];
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The announced stream comes before any look at the content, since sample bytes may look just
  // like a command packet.
  if (slot.stream_expected) return sim::TakeStream(instrument, slot, index, bytes, *count);
  return sim::TakePacket(instrument, slot, index, bytes, *count);
}

// Delivers the next piece of the pending answer, at most 64 bytes, and puts the number delivered
// into count. A block of 128 bytes takes three reads: the preamble, then two pieces.
int32_t QUORVIN_CALL VirtualDeviceRead(uint32_t index, void* buffer, uint32_t* count) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (index >= sim::kSlots || !instrument.slots[index].open) {
    instrument.Fault("slot %u: a read while not open", index);
    return 0;
  }
  if (count == nullptr || (buffer == nullptr && *count != 0)) {
    instrument.Fault("slot %u: a read without a count or buffer", index);
    return 0;
  }
  Slot& slot = instrument.slots[index];
  const uint32_t asked = *count;
  const uint8_t* source = nullptr;
  // Built on every call but used just for the first read of a block: 0xA3, the low byte of the
  // block number, and zeros up to a full piece.
  uint8_t preamble[sim::kPiece] = {0xA3, static_cast<uint8_t>(slot.block_number)};
  switch (slot.pending) {
    case sim::Pending::kNone:
      instrument.Fault("slot %u: a read with no reply pending", index);
      *count = 0;
      return 0;
    case sim::Pending::kReply:
      source = slot.reply.data();
      // The reply counts as read even when the caller asked for fewer than 64 bytes; the rest
      // cannot be fetched later.
      slot.pending = sim::Pending::kNone;
      break;
    case sim::Pending::kBlock:
      if (!slot.preamble_sent) {
        source = preamble;
        slot.preamble_sent = true;
      } else {
        source = slot.block.data() + slot.pieces_sent * sim::kPiece;
        // After the second piece of a 128-byte block, 2 * 64 equals its size and the block is
        // finished.
        if (++slot.pieces_sent * sim::kPiece == slot.block.size()) slot.pending = sim::Pending::kNone;
      }
      break;
  }
  const uint32_t delivered = std::min(asked, sim::kPiece);
  if (delivered != 0) std::memcpy(buffer, source, delivered);
  *count = delivered;
  // Not earlier, because source may point into the block until the copy is done.
  if (slot.pending == sim::Pending::kNone) slot.block.clear();
  return 1;
}

// Puts every slot and setting of the instrument back to its start, with the recorded faults
// cleared.
void VirtualReset(uint64_t seed) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  for (uint32_t n = 0; n < sim::kSlots; ++n) {
    instrument.slots[n] = Slot{};
    // The slot number goes into the top byte, so that slots start from different values: seed 5
    // gives slot 2 the value 0x0200000000000005.
    instrument.slots[n].state.rng.state = seed ^ (static_cast<uint64_t>(n) << 56);
  }
  instrument.mask = 1;
  instrument.clock_step = 1000;
  instrument.fault_count = 0;
  instrument.faults.clear();
}

// Keeps the low 16 bits. A slot taken out keeps its state, and an open that is waiting for it
// fails once it wakes.
void VirtualSetSlots(uint32_t mask) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  instrument.mask = mask & 0xFFFF;
}

void VirtualSetClockStep(uint64_t microseconds) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  instrument.clock_step = microseconds;
}

void VirtualSetClock(uint32_t slot, uint64_t microseconds) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (slot < sim::kSlots) instrument.slots[slot].state.clock_us = microseconds;
}

void VirtualAdvanceClock(uint32_t slot, uint64_t microseconds) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (slot < sim::kSlots) instrument.slots[slot].state.clock_us += microseconds;
}

// A slot number out of range gives 0, the same as a clock that stands at 0.
uint64_t VirtualClock(uint32_t slot) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  return slot < sim::kSlots ? instrument.slots[slot].state.clock_us : 0;
}

// Returns whether the setting is set, while value receives what Get gives in either case. For a
// slot out of range, value is left alone.
int32_t VirtualSetting(uint32_t slot, uint32_t code, uint32_t sel, uint32_t* value) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (slot >= sim::kSlots) return 0;
  const sim::SlotState& state = instrument.slots[slot].state;
  if (value != nullptr) *value = state.Get(code, sel);
  return state.IsSet(code, sel) ? 1 : 0;
}

// Returns the full number of samples even when fewer fit, so a call with null samples tells how
// much room is needed.
uint32_t VirtualWaveform(uint32_t slot, uint16_t* samples, uint32_t capacity) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (slot >= sim::kSlots) return 0;
  const std::vector<uint16_t>& waveform = instrument.slots[slot].state.waveform;
  if (samples != nullptr)
    std::copy_n(waveform.begin(), std::min<std::size_t>(capacity, waveform.size()), samples);
  return static_cast<uint32_t>(waveform.size());
}

uint32_t VirtualOwnTable(uint32_t* peak_microvolts) {
  if (peak_microvolts != nullptr)
    *peak_microvolts = static_cast<uint32_t>(std::lround(sim::kBuiltInVolts * 1e6));
  return sim::kBuiltInPoints;
}

uint32_t VirtualFaultCount(void) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  return instrument.fault_count;
}

// Copies as much as fits, always terminated, and returns the full length: a text of 40 characters
// into a capacity of 16 gives 15 characters and returns 40. It returns 0 for a fault whose text
// was not kept.
uint32_t VirtualFaultText(uint32_t i, char* buffer, uint32_t capacity) {
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  if (i >= instrument.faults.size()) return 0;
  const std::string& text = instrument.faults[i];
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(capacity - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<uint32_t>(text.size());
}

// The state file stays locked from the load to the save, so that runs of several processes one after the
// other each see the last one's changes; see state_file.h.
namespace {

bool WriteState(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  std::string text;
  {
    Instrument& instrument = sim::The();
    std::lock_guard<std::mutex> guard(instrument.lock);
    text = sim::StateFileText(sim::Describe(instrument));
  }
  return sim::LockState(path) && sim::WriteStateFile(path, text);
}

}  // namespace

// Saves and ends the hold on the file, whether or not the write succeeded; errno is kept across
// the release, which may change it.
int32_t VirtualSaveState(const char* path) {
  if (path == nullptr || *path == '\0') return 1;
  const bool written = WriteState(path);
  const int error = errno;
  sim::ReleaseStateLock();
  errno = error;
  return written ? 0 : 1;
}

// Saves in the middle of a run: the lock stays held, so no other process can come between this
// save and a later one.
int32_t VirtualKeepState(const char* path) {
  return WriteState(path) ? 0 : 1;
}

int32_t VirtualLoadState(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return 1;
  }
  if (!sim::LockState(path)) return 1;
  std::string text, body;
  if (!sim::ReadStateFile(path, text)) return 1;
  sim::Saved saved;
  bool whole = sim::StateBody(text, body);
  if (whole) {
    std::istringstream in(body);
    whole = sim::Parse(in, saved);
  }
  if (!whole) {
    errno = EINVAL;
    return 1;
  }
  Instrument& instrument = sim::The();
  std::lock_guard<std::mutex> guard(instrument.lock);
  instrument.mask = saved.mask & 0xFFFF;
  instrument.clock_step = saved.clock_step;
  for (uint32_t n = 0; n < sim::kSlots; ++n) {
    instrument.slots[n] = Slot{};
    instrument.slots[n].state = std::move(saved.states[n]);
  }
  return 0;
}

// Tries for the lock without waiting: 0 when it is held now, 2 when another holder has it, 1 on
// failure. The holder is 0 when its id is not known.
int32_t VirtualTryLockState(const char* path, uint32_t* holder, char* lock_name, uint32_t capacity) {
  uint32_t pid = 0;
  if (holder != nullptr) *holder = 0;
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return 1;
  }
  // Filled in before the attempt, so the caller can name the lock file whatever the result; a name
  // that does not fit is cut and still terminated.
  if (lock_name != nullptr && capacity > 0) {
    const std::string name = sim::LockFileName(path);
    const std::size_t length = std::min<std::size_t>(name.size(), capacity - 1);
    std::memcpy(lock_name, name.data(), length);
    lock_name[length] = '\0';
  }
  const sim::TryResult result = sim::TryLockState(path, pid);
  if (holder != nullptr) *holder = pid;
  return result == sim::TryResult::kLocked ? 0 : result == sim::TryResult::kBusy ? 2 : 1;
}

}  // extern "C"
