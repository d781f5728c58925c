#include "data/generator.h"

#include <array>
#include <bit>
#include <cmath>

#include "transport/block.h"

namespace quorvin {
namespace {

// The samples go out straight from the caller's buffer, which holds them low byte first only on such hosts.
static_assert(std::endian::native == std::endian::little, "samples are sent as they stand in memory");

constexpr double kLeastFrequency = 1.0;
constexpr double kBandLimit = 100000.0;
constexpr double kDividerScale = 48828.125;  // 2e8 / 4096
constexpr double kDividedRate = 1e8;
constexpr double kUndividedRate = 2e8;
constexpr double kMostPoints = 4096.0;
constexpr int32_t kMostCycles = 32767;

// Truncation toward zero, for values known to lie well inside the 32-bit range.
int32_t Trunc(double value) {
  return static_cast<int32_t>(value);
}

// The largest whole g >= 1 with fl(g * h) <= 4096, or nullopt when it exceeds kMostCycles. fl(g * h) grows
// with g, so the answer is the whole part of 4096 / h give or take one, and the exact products on either side
// settle it. The quotient can fall just short of the answer, since g * h a little above 4096 may still round
// to 4096: at 4541015.625 Hz (93 periods of 4096 / 93 samples) 4096 / h truncates to 92. The correctly
// rounded quotient never overshoots the answer; the second comparison makes sure of it all the same.
std::optional<int32_t> WholePeriods(double h) {
  const double quotient = kMostPoints / h;
  if (!(quotient < kMostCycles + 2.0)) return std::nullopt;  // infinity and h = 0 included
  int32_t g = Trunc(quotient);
  if ((g + 1) * h <= kMostPoints) {
    g += 1;
  } else if (g * h > kMostPoints) {
    g -= 1;
  }
  if (g > kMostCycles) return std::nullopt;
  return g < 1 ? 1 : g;
}

}  // namespace

std::optional<FrequencyPlan> PlanFrequency(double frequency) {
  double f = std::fabs(frequency);
  if (!(f >= kLeastFrequency)) f = kLeastFrequency;  // not-a-number fails the comparison too
  const double r = 1.0 / f;

  int32_t points;
  int32_t cycles;
  uint32_t divider;
  if (f > kBandLimit) {
    const double h = kUndividedRate / f;
    const std::optional<int32_t> g = WholePeriods(h);
    if (!g) return std::nullopt;
    points = Trunc(*g * h);  // at most 4096
    cycles = *g;
    divider = 0;
  } else {
    const int32_t n = Trunc(r * kDividerScale);  // 0 to 48828
    points = n == 0 ? Trunc(r * kUndividedRate) : Trunc((r * kDividedRate) / n);
    cycles = 1;
    divider = static_cast<uint32_t>(n);
  }
  if (points > kMostPoints) points = static_cast<int32_t>(kMostPoints);
  return FrequencyPlan{divider, static_cast<int16_t>(points), static_cast<int16_t>(cycles)};
}

int32_t SetFrequency(const DeviceLibrary& device, DeviceHandle handle, double frequency, int16_t* points,
                     int16_t* cycles) {
  if (points == nullptr || cycles == nullptr) return 1;
  const std::optional<FrequencyPlan> plan = PlanFrequency(frequency);
  if (!plan) return 1;
  *cycles = plan->cycles;
  *points = plan->points;
  return DevSet(device, handle, kFrequencyCode, plan->divider);
}

int32_t AnnouncedWrite(const DeviceLibrary& device, DeviceHandle handle, uint32_t value, const void* data,
                       uint32_t length) {
  std::array<uint8_t, kReplyAreaSize> area{};
  // The exchange's own result is not looked at: the reply word alone decides (a failed open or write leaves
  // it 0).
  DevExchange(device, handle, kHeaderBulkWrite, length, value, area);
  if (ReplyWord(area) != kAckCode) return 0;
  return DevBulkWrite(device, handle, data, length);
}

int32_t Download(const DeviceLibrary& device, DeviceHandle handle, int32_t count, const uint16_t* samples) {
  const uint32_t length = (static_cast<uint32_t>(count) & 0xFFFFu) * 2;
  if (samples == nullptr && length != 0) return 1;
  return AnnouncedWrite(device, handle, kDownloadAnnouncementValue, samples, length) == 1 ? 0 : 1;
}

}  // namespace quorvin
