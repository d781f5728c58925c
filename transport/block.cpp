#include "transport/block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace quorvin {

int32_t UsbBulkRead(const DeviceLibrary& device, uint32_t index, uint32_t length, uint32_t block,
                    void* buffer) {
  if (block > kLargestBlockNumber) return 0;
  const uint64_t reads = (static_cast<uint64_t>(length) + kBlockReadPiece - 1) / kBlockReadPiece;
  const uint64_t staging_size = reads * kBlockReadPiece;
  if (staging_size > std::numeric_limits<std::size_t>::max()) return 0;
  std::unique_ptr<uint8_t[]> staging(new (std::nothrow) uint8_t[static_cast<std::size_t>(staging_size)]());
  if (!staging && staging_size != 0) return 0;

  const CommandPacket request = MakeCommandPacket(kHeaderBulkRead, length, block);
  if (UsbOpen(device, index) == 0) return 0;
  auto fail = [&] {
    UsbClose(device, index);
    return 0;
  };
  if (UsbWrite(device, index, request.data(), kPacketSize) == 0) return fail();

  uint8_t scratch[kLargestBlockNumber] = {};
  uint32_t count = block;
  if (UsbRead(device, index, scratch, count) == 0) return fail();

  for (uint64_t i = 0; i < reads; ++i) {
    count = kBlockReadPiece;  // a short read leaves the rest of its slice zero; the next read still moves on
    if (UsbRead(device, index, staging.get() + i * kBlockReadPiece, count) == 0) return fail();
  }
  UsbClose(device, index);
  if (length != 0) std::memcpy(buffer, staging.get(), length);
  return 1;
}

int32_t UsbChunkedWrite(const DeviceLibrary& device, uint32_t index, const void* data, uint32_t length) {
  if (UsbOpen(device, index) == 0) return 0;
  const auto* position = static_cast<const uint8_t*>(data);
  uint32_t remaining = length;
  uint32_t failures = 0;
  while (remaining > 0 && failures <= kToleratedChunkFailures) {
    const uint32_t chunk = std::min(remaining, kWriteChunk);
    if (UsbWrite(device, index, position, chunk) != 0) {
      position += chunk;
      remaining -= chunk;
    } else {
      ++failures;  // the same chunk goes again from the same place
    }
  }
  UsbClose(device, index);
  return failures <= kToleratedChunkFailures ? 1 : 0;
}

int32_t DevBulkRead(const DeviceLibrary& device, DeviceHandle handle, uint32_t length, uint32_t block,
                    void* buffer) {
  if (IsRefusedTransport(handle)) return 0;
  return UsbBulkRead(device, DeviceIndexOf(handle), length, block, buffer);
}

int32_t DevBulkWrite(const DeviceLibrary& device, DeviceHandle handle, const void* data, uint32_t length) {
  if (IsRefusedTransport(handle)) return 0;
  return UsbChunkedWrite(device, DeviceIndexOf(handle), data, length);
}

}  // namespace quorvin
