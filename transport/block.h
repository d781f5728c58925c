// Block reads and chunked writes.
//
// Block read of `length` bytes of block `block`:
//   write  A3 00 00 00 | length (LE32) | block (LE32)
//   read   `block` bytes into a scratch area (the instrument's preamble, not used)
//   read   64 bytes, ceil(length / 64) times, each 64 bytes further on whatever the previous read delivered;
//          what a read leaves undelivered is zero; the first `length` bytes are the block
// Blocks: 3 settings (10116 bytes), 5 screen (38400), 6 device information (176), 8 multimeter frame (22).
//
// Chunked write: the caller's bytes in chunks of 4096, no header, no reply. A failed chunk is sent again from
// the same place; the fourth failed chunk write of the whole stream ends it with failure.
#pragma once

#include <cstdint>

#include "transport/command.h"

namespace quorvin {

inline constexpr uint32_t kBlockReadPiece = 64;
inline constexpr uint32_t kLargestBlockNumber = 64;  // the preamble read lands in a 64-byte scratch area
inline constexpr uint32_t kWriteChunk = 4096;
inline constexpr uint32_t kToleratedChunkFailures = 3;
inline constexpr uint32_t kStackStagingSize = 10240;  // holds the settings block, the largest one read

inline constexpr uint32_t kBlockSettings = 3;
inline constexpr uint32_t kBlockScreen = 5;
inline constexpr uint32_t kBlockDeviceInfo = 6;
inline constexpr uint32_t kBlockDmmFrame = 8;

// True when exactly `length` bytes were delivered into `buffer`; false on failure, `buffer` then untouched.
// Block numbers above 64 are refused before anything is opened. The block is gathered in a staging area on
// the stack (on the heap for blocks above kStackStagingSize, which no caller of the library reads) and copied
// into `buffer` once the last read succeeded.
Outcome IndexBulkRead(const DeviceLibrary& device, uint32_t index, uint32_t length, uint32_t block,
                      void* buffer);
// The same without staging, for memory that belongs to the caller's own call: the whole 64-byte pieces are
// read straight into `destination`, a last piece of fewer than 64 bytes through a 64-byte scratch area, and
// nothing beyond `length` bytes is written. Each piece is zero-filled before its read, so the bytes are those
// of IndexBulkRead. On failure `destination` may hold part of the block.
Outcome IndexBulkReadInto(const DeviceLibrary& device, uint32_t index, uint32_t length, uint32_t block,
                          uint8_t* destination);
// True when the whole stream was written (at most three failed chunk writes on the way).
Outcome IndexChunkedWrite(const DeviceLibrary& device, uint32_t index, const void* data, uint32_t length);

Outcome DevBulkRead(const DeviceLibrary& device, DeviceHandle handle, uint32_t length, uint32_t block,
                    void* buffer);
Outcome DevBulkReadInto(const DeviceLibrary& device, DeviceHandle handle, uint32_t length, uint32_t block,
                        uint8_t* destination);
Outcome DevBulkWrite(const DeviceLibrary& device, DeviceHandle handle, const void* data, uint32_t length);

}  // namespace quorvin
