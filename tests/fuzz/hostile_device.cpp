/*
 * Plays the instrument from the bytes of one fuzz input and checks the order of the calls it
 * receives. Begin clears the shared state, binds the input and hands out the four functions; each
 * of them is counted first, then checked against the open index, and takes its answer from the
 * input. Finish checks that nothing stayed open and unbinds the input. The state is one global
 * without a lock, so runs must not overlap.
 */
#include "tests/fuzz/hostile_device.h"

#include <cstdio>
#include <cstdlib>

namespace hostile {
namespace {

constexpr uint32_t kSlotQuery = 0xFFFFFFFFu;
// No transaction of the library comes near this: the screen takes 604 calls, the longest stream 37.
constexpr uint32_t kCallLimit = 100000;

struct State {
  Input* input = nullptr;
  bool open = false;
  uint32_t open_index = 0;
  uint32_t calls = 0;
};

State state;

// Finish clears the input pointer, so a call made after a run, or before the first, traps here.
void Count() {
  HOSTILE_CHECK(state.input != nullptr, "device call outside a run");
  HOSTILE_CHECK(++state.calls <= kCallLimit, "runaway: too many device calls");
}

void RequireOpen(uint32_t index) {
  HOSTILE_CHECK(state.open, "call on a device that is not open");
  HOSTILE_CHECK(state.open_index == index, "call on another index than the open one");
}

// Looks at the low nibble alone, which leaves bit 4 free for the bogus count: 0x1F fails and
// writes one back, 0x10 succeeds and writes one back.
bool Fails(uint8_t decision) {
  return (decision & 0x0F) == 0x0F;
}

uint32_t QUORVIN_CALL Open(uint32_t index) {
  Count();
  if (index == kSlotQuery) return state.input->Word32();  // the bitmap; it opens nothing
  HOSTILE_CHECK(!state.open, "open while a device is open");
  if (Fails(state.input->Byte())) return quorvin::kOpenFailed;
  state.open = true;
  state.open_index = index;
  // Any value but kOpenFailed would do.
  return 0x100;
}

void QUORVIN_CALL Close(uint32_t index) {
  Count();
  RequireOpen(index);
  state.open = false;
}

int32_t QUORVIN_CALL Write(uint32_t index, const void* data, uint32_t* count) {
  Count();
  RequireOpen(index);
  HOSTILE_CHECK(count != nullptr, "write without a count");
  HOSTILE_CHECK(data != nullptr || *count == 0, "write without data");
  // Touch every byte, so that an overread of the caller's buffer shows.
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Volatile keeps the compiler from dropping the loop, and the reads with it, as having no
  // effect.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < *count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  const uint8_t decision = state.input->Byte();
  if (decision & 0x10) *count = 0xFFFFFFFFu;
  return Fails(decision) ? 0 : 1;
}

int32_t QUORVIN_CALL Read(uint32_t index, void* buffer, uint32_t* count) {
  Count();
  RequireOpen(index);
  HOSTILE_CHECK(count != nullptr, "read without a count");
  const uint32_t asked = *count;
  HOSTILE_CHECK(buffer != nullptr || asked == 0, "read without a buffer");
  const uint8_t control = state.input->Byte();
  const uint32_t mode = control & 3;
  uint32_t deliver = asked;
  // The sum is made in 64 bits, because asked + 1 would wrap to 0 for 0xFFFFFFFF and divide by
  // zero. With 64 asked, a word of 130 gives 130 % 65 = 0, an empty read.
  if (mode >= 2) deliver = static_cast<uint32_t>(state.input->Word16() % (static_cast<uint64_t>(asked) + 1));
  state.input->Bytes(static_cast<uint8_t*>(buffer), deliver);
  *count = (control & 0x10) ? 0xFFFFFFFFu : deliver;
  return mode == 3 ? 0 : 1;
}

}  // namespace

quorvin::DeviceLibrary Begin(Input& input) {
  state = State{};
  state.input = &input;
  return {&Open, &Close, &Write, &Read};
}

uint32_t Finish() {
  HOSTILE_CHECK(!state.open, "a device was left open");
  const uint32_t calls = state.calls;
  state = State{};
  return calls;
}

void Breach(const char* what) {
  std::fprintf(stderr, "hostile device: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace hostile
