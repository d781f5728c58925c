#include "transport/block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace quorvin {
namespace {

using Piece = std::array<uint8_t, kBlockReadPiece>;

// A short read leaves the rest of its piece zero, whatever count the device library writes back (the count
// is never examined), and the next read still lands 64 bytes further on.
Outcome ReadPiece(const DeviceLibrary& device, uint32_t index, uint8_t* piece) {
  std::memset(piece, 0, kBlockReadPiece);
  uint32_t count = kBlockReadPiece;
  return IndexRead(device, index, piece, count);
}

// Copies `length` bytes in whole pieces and then the rest: short fixed-size copies, as the block was read.
void CopyInPieces(uint8_t* target, const uint8_t* source, uint32_t length) {
  const uint32_t whole = length - length % kBlockReadPiece;
  for (uint32_t offset = 0; offset < whole; offset += kBlockReadPiece)
    std::memcpy(target + offset, source + offset, kBlockReadPiece);
  std::memcpy(target + whole, source + whole, length - whole);
}

}  // namespace

Outcome IndexBulkReadInto(const DeviceLibrary& device, uint32_t index, uint32_t length, uint32_t block,
                          uint8_t* destination) {
  if (block > kLargestBlockNumber) return false;
  const CommandPacket request = MakeCommandPacket(kHeaderBulkRead, length, block);
  if (!IndexOpen(device, index)) return false;
  auto fail = [&] {
    IndexClose(device, index);
    return false;
  };
  if (!IndexWrite(device, index, request.data(), kPacketSize)) return fail();

  Piece scratch;  // the preamble first, then the last piece when it is shorter than 64 bytes
  uint32_t count = block;
  if (!IndexRead(device, index, scratch.data(), count)) return fail();

  const uint32_t whole = length - length % kBlockReadPiece;
  for (uint32_t offset = 0; offset < whole; offset += kBlockReadPiece)
    if (!ReadPiece(device, index, destination + offset)) return fail();
  if (whole != length) {
    if (!ReadPiece(device, index, scratch.data())) return fail();
    std::memcpy(destination + whole, scratch.data(), length - whole);
  }
  IndexClose(device, index);
  return true;
}

Outcome IndexBulkRead(const DeviceLibrary& device, uint32_t index, uint32_t length, uint32_t block,
                      void* buffer) {
  if (block > kLargestBlockNumber) return false;
  std::array<uint8_t, kStackStagingSize> stack_staging;
  std::unique_ptr<uint8_t[]> heap_staging;
  uint8_t* staging = stack_staging.data();
  if (length > kStackStagingSize) {
    heap_staging.reset(new (std::nothrow) uint8_t[length]);
    if (!heap_staging) return false;  // nothing opened or sent
    staging = heap_staging.get();
  }
  if (!IndexBulkReadInto(device, index, length, block, staging)) return false;
  CopyInPieces(static_cast<uint8_t*>(buffer), staging, length);
  return true;
}

Outcome IndexChunkedWrite(const DeviceLibrary& device, uint32_t index, const void* data, uint32_t length) {
  if (!IndexOpen(device, index)) return false;
  const auto* position = static_cast<const uint8_t*>(data);
  uint32_t remaining = length;
  uint32_t failures = 0;
  while (remaining > 0 && failures <= kToleratedChunkFailures) {
    const uint32_t chunk = std::min(remaining, kWriteChunk);
    if (IndexWrite(device, index, position, chunk)) {
      position += chunk;
      remaining -= chunk;
    } else {
      ++failures;  // the same chunk goes again from the same place
    }
  }
  IndexClose(device, index);
  return failures <= kToleratedChunkFailures;
}

Outcome DevBulkRead(const DeviceLibrary& device, DeviceHandle handle, uint32_t length, uint32_t block,
                    void* buffer) {
  if (IsRefusedTransport(handle)) return false;
  return IndexBulkRead(device, DeviceIndexOf(handle), length, block, buffer);
}

Outcome DevBulkReadInto(const DeviceLibrary& device, DeviceHandle handle, uint32_t length, uint32_t block,
                        uint8_t* destination) {
  if (IsRefusedTransport(handle)) return false;
  return IndexBulkReadInto(device, DeviceIndexOf(handle), length, block, destination);
}

Outcome DevBulkWrite(const DeviceLibrary& device, DeviceHandle handle, const void* data, uint32_t length) {
  if (IsRefusedTransport(handle)) return false;
  return IndexChunkedWrite(device, DeviceIndexOf(handle), data, length);
}

}  // namespace quorvin
