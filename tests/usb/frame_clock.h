// An optional timing model of a full-speed bus: 1 ms frames, at most 19 bulk packets of 64 bytes in a
// frame, and a transfer completes at the end of the frame that carried its last packet. Time is modelled,
// not measured: the client's clock moves to a transfer's completion when it reaps it, and whatever it
// submits next starts from there. Without the model every time stays 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>

namespace emulated {

class FrameClock {
 public:
  static constexpr uint64_t kFrameMicroseconds = 1000;
  static constexpr int kPacketsPerFrame = 19;

  void Enable(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  uint64_t now() const { return now_; }

  // Puts `packets` packets (at least one) on the bus no earlier than `earliest`; returns when the transfer
  // that they make up completes.
  uint64_t Schedule(uint64_t earliest, int packets) {
    if (!enabled_) return 0;
    uint64_t frame = earliest / kFrameMicroseconds;
    int left = std::max(packets, 1);
    for (;; ++frame) {
      int& used = used_[frame];
      const int taken = std::min(kPacketsPerFrame - used, left);
      used += taken;
      left -= taken;
      if (left == 0) break;
    }
    return (frame + 1) * kFrameMicroseconds;
  }
  // The client has seen a transfer that completed at `completed`.
  void Reaped(uint64_t completed) {
    if (!enabled_ || completed <= now_) return;
    now_ = completed;
    used_.erase(used_.begin(), used_.lower_bound(now_ / kFrameMicroseconds));
  }

 private:
  bool enabled_ = false;
  uint64_t now_ = 0;
  std::map<uint64_t, int> used_;  // frame -> packets already on the bus in it
};

}  // namespace emulated
