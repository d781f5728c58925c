#include "data/generator.h"

#include <array>
#include <bit>

#include "transport/block.h"

namespace quorvin {

// The samples go out straight from the caller's buffer, which holds them low byte first only on such hosts.
static_assert(std::endian::native == std::endian::little, "samples are sent as they stand in memory");

Outcome SetFrequency(const DeviceLibrary& device, DeviceHandle handle, double frequency, int16_t* points,
                     int16_t* cycles) {
  if (points == nullptr || cycles == nullptr) return false;
  const std::optional<FrequencyPlan> plan = PlanFrequency(frequency);
  if (!plan) return false;
  *cycles = plan->cycles;
  *points = plan->points;
  return DevSet(device, handle, kFrequencyCode, plan->divider);
}

Outcome AnnouncedWrite(const DeviceLibrary& device, DeviceHandle handle, uint32_t value, const void* data,
                       uint32_t length) {
  std::array<uint8_t, kReplyAreaSize> area{};
  // The exchange's own result is not looked at: the reply word alone decides (a failed open or write leaves
  // it 0).
  static_cast<void>(DevExchange(device, handle, kHeaderBulkWrite, length, value, area));
  if (ReplyWord(area) != kAckCode) return false;
  return DevBulkWrite(device, handle, data, length);
}

Outcome Download(const DeviceLibrary& device, DeviceHandle handle, int32_t count, const uint16_t* samples) {
  const uint32_t length = (static_cast<uint32_t>(count) & 0xFFFFu) * 2;
  if (samples == nullptr && length != 0) return false;
  return AnnouncedWrite(device, handle, kDownloadAnnouncementValue, samples, length);
}

}  // namespace quorvin
