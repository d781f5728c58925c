// Every export of the shipped library in one table: a call with sample arguments, the result it gives when
// its transaction fails, and what it may write into the caller's memory when it does. The fault sweep and the
// thread test both run from this table. Each row names its export; the name it is looked up by, its byte
// count and its decoration come from the manifest (quorvin_manifest.h), and a test sees that every export of
// the manifest has exactly one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "devices/fake/fake_device.h"
#include "quorvin.h"
#include "quorvin_manifest.h"
#include "support/loaded_library.h"

namespace sweep {

// All caller memory any export is handed, in one block, so that a single comparison shows every byte a call
// changed, an overrun into a neighbouring field included.
struct Memory {
  uint8_t guard_front[16];
  uint8_t status[64];
  uint8_t list[16];
  DmmInfo dmm;
  DeviceInfo info;
  uint8_t settings[10116];
  WaveCalData wave;
  uint32_t tdc_low;
  uint32_t tdc_high;
  uint8_t ets;
  int16_t points;
  int16_t cycles;
  uint16_t samples[5000];  // 10000 bytes: stream chunks of 4096, 4096 and 1808
  char file_name[512];
  uint8_t guard_back[16];
};

// Every byte a sentinel; the samples a pattern of their own.
inline void Fill(Memory& memory) {
  auto* bytes = reinterpret_cast<uint8_t*>(&memory);
  for (std::size_t i = 0; i < sizeof memory; ++i) bytes[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
  for (std::size_t i = 0; i < std::size(memory.samples); ++i)
    memory.samples[i] = static_cast<uint16_t>(i * 2654435761u);
  std::memset(memory.file_name, 0, sizeof memory.file_name);
}

// The field of Memory that holds byte `offset`, for messages.
inline const char* FieldAt(std::size_t offset) {
  struct Field {
    const char* name;
    std::size_t offset, size;
  };
#define SWEEP_FIELD(field)                                 \
  Field {                                                  \
#field, offsetof(Memory, field), sizeof(Memory::field) \
  }
  static const Field fields[] = {SWEEP_FIELD(guard_front), SWEEP_FIELD(status),    SWEEP_FIELD(list),
                                 SWEEP_FIELD(dmm),         SWEEP_FIELD(info),      SWEEP_FIELD(settings),
                                 SWEEP_FIELD(wave),        SWEEP_FIELD(tdc_low),   SWEEP_FIELD(tdc_high),
                                 SWEEP_FIELD(ets),         SWEEP_FIELD(points),    SWEEP_FIELD(cycles),
                                 SWEEP_FIELD(samples),     SWEEP_FIELD(file_name), SWEEP_FIELD(guard_back)};
#undef SWEEP_FIELD
  for (const Field& field : fields)
    if (offset >= field.offset && offset < field.offset + field.size) return field.name;
  return "padding";
}

enum class HandleUse {
  kNone,       // takes no device handle
  kHandle,     // a device handle: transport field 1 and 2 refused, index = low 16 bits
  kBareIndex,  // a bare 32-bit device index, handed to the device library whole
};

// What a failing call writes into the caller's memory; everything else stays exactly as it was.
enum class OnFailure {
  kNothing,
  kEmptyList,   // the device list, all zero
  kZeroByte,    // the ETS byte, zero
  kPlanCounts,  // the point and cycle counts, as a successful call stores them
};

struct ExportRow {
  const quorvin::manifest::Export* manifest;  // its name, export-table name and byte count
  HandleUse handle_use;
  int32_t (*call)(const LoadedLibrary& library, Memory& memory, uint32_t handle);
  // The result when the transport is refused or an open, write or read fails; for the exports that never call
  // the device library, their one answer.
  int32_t failure;
  // The result when the last read of the call succeeds with no bytes at all; nullopt: the same as a full
  // reply.
  std::optional<int32_t> empty_answer;
  // Queues the replies of a successful call at a device index; null: the default reply (an acknowledgement).
  void (*script)(uint32_t index);
  OnFailure on_failure;
  // The transaction (counting opens from 0) whose writes are a chunked stream with retries; -1 when none.
  int chunked_transaction;
  bool writes_file;
};

// The 64-byte reply to a get command at `index`: four varying bytes, then a pattern.
inline std::vector<uint8_t> GetReply(uint32_t index) {
  std::vector<uint8_t> reply(64);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x10 * (i + 1) + index);
  return reply;
}

// The default reply in the sweep and the thread test: a full 64 bytes that begin with an acknowledgement.
inline std::vector<uint8_t> AckReply() {
  std::vector<uint8_t> reply(64, 0x3C);
  reply[0] = 0x84;
  reply[1] = reply[2] = reply[3] = 0;
  return reply;
}

inline void QueueGetReply(uint32_t index) {
  fake::QueueReply(index, GetReply(index));
}

inline void QueueDmmFrame(uint32_t index) {
  std::vector<uint8_t> frame(22, 0);
  frame[1] = '+';
  frame[2] = '1';
  frame[3] = '2';
  frame[4] = '3';
  frame[5] = static_cast<uint8_t>('0' + index % 10);
  frame[7] = '1';
  frame[8] = 0x10;   // manual range, DC
  frame[11] = 0x80;  // voltage
  frame[12] = static_cast<uint8_t>(index);
  frame[15] = static_cast<uint8_t>(index);
  fake::QueueBlock(index, 8, frame);
}

inline void QueueDeviceInfo(uint32_t index) {
  std::vector<uint8_t> block(176, 0);
  auto word = [&](int n, uint16_t value) {
    block[2 * n] = static_cast<uint8_t>(value);
    block[2 * n + 1] = static_cast<uint8_t>(value >> 8);
  };
  word(0, static_cast<uint16_t>(0x100 + index));
  word(1, 0x0201);
  word(2, 0x0302);
  const char* text3 = "QUORVIN";
  for (int i = 0; text3[i] != 0; ++i) word(3 + i, static_cast<uint16_t>(text3[i]));
  word(10, static_cast<uint16_t>('A' + index % 26));
  for (int i = 0; i < 25; ++i) word(23 + i, static_cast<uint16_t>('a' + (i + index) % 26));  // no zero word
  word(43, 0x4343);
  word(45, 0x4545);
  word(47, '1');
  word(48, '2');
  word(50, '3');
  word(51, '1');
  word(53, '0');
  word(54, static_cast<uint16_t>('0' + index % 10));
  fake::QueueBlock(index, 6, block);
}

inline void QueueScreen(uint32_t index) {
  std::vector<uint8_t> raw(38400);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13 + index);
  fake::QueueBlock(index, 5, raw);
}

inline void QueueSettings(uint32_t index) {
  std::vector<uint8_t> block(10116);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + index);
  fake::QueueBlock(index, 3, block);
}

// Slots 0, 1 and 5 present.
inline void SetSlotBitmap(uint32_t) {
  FakeSetOpenResult(0xFFFFFFFFu, 0x401 | 0x4);
}

#define SWEEP_CALL(function, arguments)                                \
  [](const LoadedLibrary& library, Memory& m, uint32_t h) -> int32_t { \
    (void)m;                                                           \
    (void)h;                                                           \
    return QUORVIN_GET(library, function) arguments;                   \
  }
#define SWEEP_ROW(function, use, arguments, ...)                                           \
  ExportRow {                                                                              \
    &quorvin::manifest::Find(#function), use, SWEEP_CALL(function, arguments), __VA_ARGS__ \
  }
// A set command: 1 on any failure, and an empty reply is no acknowledgement.
#define SWEEP_SET(function, arguments) \
  SWEEP_ROW(function, HandleUse::kHandle, arguments, 1, 1, nullptr, OnFailure::kNothing, -1, false)

inline const std::vector<ExportRow>& ExportTable() {
  using H = HandleUse;
  using F = OnFailure;
  static const std::vector<ExportRow> table = {
      // Discovery and connection checks.
      SWEEP_ROW(ZRGetUSBDeviceList, H::kNone, (m.list), 0, std::nullopt, &SetSlotBitmap, F::kEmptyList, -1,
                false),
      SWEEP_ROW(ZRUSBCheckConnect, H::kBareIndex, (h), 1, std::nullopt, nullptr, F::kNothing, -1, false),
      SWEEP_ROW(ZRGetCOMDeviceList, H::kNone, (h), 1, std::nullopt, nullptr, F::kNothing, -1, false),
      SWEEP_ROW(ZRNetCheckConnect, H::kNone, (h, h), 0, std::nullopt, nullptr, F::kNothing, -1, false),
      SWEEP_ROW(ZRSetSyncWork, H::kNone, (h, h), 0, std::nullopt, nullptr, F::kNothing, -1, false),

  // The controls whose layout packs the word, from exports/controls.txt.
#define QUORVIN_CONTROL_SWEEP(function, arguments) SWEEP_SET(function, arguments),
#include "quorvin_control_sweep.inc"
#undef QUORVIN_CONTROL_SWEEP

      // Oscilloscope controls with a function of their own.
      SWEEP_ROW(DSOGetStatus, H::kHandle, (h, m.status), 1, std::nullopt, &QueueGetReply, F::kNothing, -1,
                false),
      SWEEP_SET(DSOResetChannel, (h, 1)),
      SWEEP_SET(DSOSetMathSource, (h, 1, 3)),

      // Instrument-level commands.
      SWEEP_SET(ZRShutDown, (h, 1)),
      SWEEP_SET(ZRWriteTDC, (h, 0x1234, 0x5678)),
      SWEEP_ROW(ZRReadTDC, H::kHandle, (h, &m.tdc_low, &m.tdc_high), 1, std::nullopt, &QueueGetReply,
                F::kNothing, -1, false),
      SWEEP_ROW(ZRGetFunction, H::kHandle, (h), -1, 0, &QueueGetReply, F::kNothing, -1, false),
      SWEEP_SET(ZRWriteWaveCalData, (h, &m.wave)),
      SWEEP_ROW(ZRReadWaveCalData, H::kHandle, (h, &m.wave), 1, std::nullopt, &QueueGetReply, F::kNothing, -1,
                false),
      SWEEP_ROW(ZRSetETSUpdate, H::kHandle, (h, 1), 0, 0, nullptr, F::kNothing, -1, false),
      SWEEP_ROW(ZRGetETSUpdate, H::kHandle, (h, &m.ets), 0, std::nullopt, &QueueGetReply, F::kZeroByte, -1,
                false),

      // Data services.
      SWEEP_ROW(DMMGetInfo, H::kHandle, (h, &m.dmm), 1, 1, &QueueDmmFrame, F::kNothing, -1, false),
      SWEEP_ROW(ZRGetDeviceInfo, H::kHandle, (h, &m.info), 1, std::nullopt, &QueueDeviceInfo, F::kNothing, -1,
                false),
      SWEEP_ROW(ZRScreenShoot, H::kHandle, (h, m.file_name), 1, std::nullopt, &QueueScreen, F::kNothing, -1,
                true),
      SWEEP_ROW(DSOUploadSetting, H::kHandle, (h, m.settings), 1, std::nullopt, &QueueSettings, F::kNothing,
                -1, false),
      SWEEP_ROW(DDSSetFrequency, H::kHandle, (h, 1000.0, &m.points, &m.cycles), 1, 1, nullptr, F::kPlanCounts,
                -1, false),
      SWEEP_ROW(DDSDownload, H::kHandle, (h, 5000, m.samples), 1, 1, nullptr, F::kNothing, 1, false),
  };
  return table;
}

#undef SWEEP_SET
#undef SWEEP_ROW
#undef SWEEP_CALL

}  // namespace sweep
