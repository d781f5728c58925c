/*
 * The fake device library: a scriptable stand-in for the instrument that records every call.
 *
 * It implements the four device functions (as FakeDeviceOpen... in every build, and as CH375OpenDevice... in
 * the shared build, libquorvindev.so.1 / QuorvinDev.DLL) and a C scripting interface, so that a test can
 * drive the shipped library exactly as a user would and check every byte that reaches the instrument.
 *
 * Script:
 *  - open results per index (default: every index opens; the slot bitmap of QUORVINDEV_SLOT_QUERY is 1);
 *  - per index, a queue of read replies; a read takes the next one and delivers at most what was asked;
 *    an empty queue delivers the default reply (initially 84 00 00 00, an acknowledgement);
 *  - faults: the n-th call (counting from 0) of a kind, or of all calls, fails (open QUORVINDEV_OPEN_FAILED,
 * write 0, read 0 after delivering `deliver` bytes) or, for a read, succeeds with at most `deliver` bytes.
 * Contract checks: a write, read or close on an index that is not open, or an open of an index that is
 * already open, is recorded as a violation (and the call fails); tests expect none.
 *
 * All functions are thread-safe.
 */
#ifndef QUORVIN_FAKE_DEVICE_H
#define QUORVIN_FAKE_DEVICE_H

#include <stdint.h>

#include "quorvin.h" /* QUORVIN_CALL */

#if defined(_WIN32) && defined(QUORVIN_FAKE_SHARED)
#if defined(QUORVIN_FAKE_BUILDING)
#define FAKE_API __declspec(dllexport)
#else
#define FAKE_API __declspec(dllimport)
#endif
#elif defined(QUORVIN_FAKE_SHARED)
#define FAKE_API __attribute__((visibility("default")))
#else
#define FAKE_API
#endif

#if defined(__cplusplus)
extern "C" {
#endif

enum FakeCallKind { kFakeAnyCall = 0, kFakeOpen = 1, kFakeClose = 2, kFakeWrite = 3, kFakeRead = 4 };
enum FakeFault { kFakeFail = 1, kFakeShortRead = 2 };

typedef struct FakeCallRecord {
  uint32_t kind;      /* FakeCallKind */
  uint32_t index;     /* device index the call named */
  uint32_t asked;     /* write: bytes to send; read: bytes asked for; open/close: 0 */
  uint32_t delivered; /* read: bytes written into the caller's buffer; write: bytes taken */
  uint32_t result;    /* what the call returned (open: its 32-bit value) */
} FakeCallRecord;

/* The four device functions. */
FAKE_API uint32_t QUORVIN_CALL FakeDeviceOpen(uint32_t index);
FAKE_API void QUORVIN_CALL FakeDeviceClose(uint32_t index);
FAKE_API int32_t QUORVIN_CALL FakeDeviceWrite(uint32_t index, const void* data, uint32_t* count);
FAKE_API int32_t QUORVIN_CALL FakeDeviceRead(uint32_t index, void* buffer, uint32_t* count);

/* Script. */
FAKE_API void FakeReset(void);
FAKE_API void FakeSetOpenResult(uint32_t index, uint32_t result);
FAKE_API void FakeQueueReply(uint32_t index, const void* bytes, uint32_t length);
FAKE_API void FakeSetDefaultReply(const void* bytes, uint32_t length);
FAKE_API void FakeInjectFault(uint32_t kind, uint32_t ordinal, uint32_t fault, uint32_t deliver);

/* Record. */
FAKE_API uint32_t FakeCallCount(void);
FAKE_API int32_t FakeGetCall(uint32_t i, FakeCallRecord* out);
/* Copies up to `capacity` bytes of call i's data (written or delivered bytes); returns their full length. */
FAKE_API uint32_t FakeCallData(uint32_t i, void* buffer, uint32_t capacity);
FAKE_API uint32_t FakeViolationCount(void);
/* Valid until the next FakeReset. */
FAKE_API const char* FakeViolation(uint32_t i);

#if defined(__cplusplus)
}

#include <cstdio>
#include <string>
#include <vector>

#include "transport/device_library.h"

/* Test-side conveniences over the C interface. */
namespace fake {

struct Call {
  FakeCallKind kind;
  uint32_t index;
  uint32_t asked;
  uint32_t delivered;
  uint32_t result;
  std::vector<uint8_t> data;
};

inline quorvin::DeviceLibrary Library() {
  return {&FakeDeviceOpen, &FakeDeviceClose, &FakeDeviceWrite, &FakeDeviceRead};
}

inline std::vector<Call> Calls() {
  std::vector<Call> calls;
  const uint32_t n = FakeCallCount();
  for (uint32_t i = 0; i < n; ++i) {
    FakeCallRecord record{};
    FakeGetCall(i, &record);
    Call call{static_cast<FakeCallKind>(record.kind),
              record.index,
              record.asked,
              record.delivered,
              record.result,
              {}};
    call.data.resize(FakeCallData(i, nullptr, 0));
    if (!call.data.empty()) FakeCallData(i, call.data.data(), static_cast<uint32_t>(call.data.size()));
    calls.push_back(std::move(call));
  }
  return calls;
}

/* The calls of one kind, in order. */
inline std::vector<Call> CallsOf(FakeCallKind kind) {
  std::vector<Call> selected;
  for (Call& call : Calls())
    if (call.kind == kind) selected.push_back(std::move(call));
  return selected;
}

/* The bytes of every write, in order. */
inline std::vector<std::vector<uint8_t>> Writes() {
  std::vector<std::vector<uint8_t>> writes;
  for (Call& call : CallsOf(kFakeWrite)) writes.push_back(std::move(call.data));
  return writes;
}

/* A compact trace: "open 0, write 0 12, read 0 64, close 0" (write: bytes sent, read: bytes asked). */
inline std::string Trace() {
  std::string trace;
  for (const Call& call : Calls()) {
    if (!trace.empty()) trace += ", ";
    char item[64];
    switch (call.kind) {
      case kFakeOpen:
        std::snprintf(item, sizeof item, "open %u", static_cast<unsigned>(call.index));
        break;
      case kFakeClose:
        std::snprintf(item, sizeof item, "close %u", static_cast<unsigned>(call.index));
        break;
      case kFakeWrite:
        std::snprintf(item, sizeof item, "write %u %u", static_cast<unsigned>(call.index),
                      static_cast<unsigned>(call.asked));
        break;
      default:
        std::snprintf(item, sizeof item, "read %u %u", static_cast<unsigned>(call.index),
                      static_cast<unsigned>(call.asked));
        break;
    }
    trace += item;
  }
  return trace;
}

inline std::vector<std::string> Violations() {
  std::vector<std::string> violations;
  for (uint32_t i = 0; i < FakeViolationCount(); ++i) violations.emplace_back(FakeViolation(i));
  return violations;
}

inline void QueueReply(uint32_t index, const std::vector<uint8_t>& bytes) {
  FakeQueueReply(index, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

/* Queues what the instrument sends for a block read: a preamble of `block` bytes, then the data in 64-byte
 * pieces (the last one zero-padded). */
inline void QueueBlock(uint32_t index, uint32_t block, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> preamble(block, 0x55);
  QueueReply(index, preamble);
  for (std::size_t offset = 0; offset < data.size(); offset += 64) {
    std::vector<uint8_t> piece(64, 0);
    for (std::size_t i = 0; i < 64 && offset + i < data.size(); ++i) piece[i] = data[offset + i];
    QueueReply(index, piece);
  }
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    char item[4];
    std::snprintf(item, sizeof item, "%02X", static_cast<unsigned>(byte));
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

}  // namespace fake
#endif

#endif /* QUORVIN_FAKE_DEVICE_H */
