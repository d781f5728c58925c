/*
 * Plays the instrument behind the device functions, answering from a script and keeping what
 * happened for a test to read back. A device call takes the lock, counts itself and looks for a
 * fault, checks for misuse, works out its result and appends one record before returning. The
 * scripting functions fill the open results, reply queues and faults that those calls consult.
 * Script after FakeReset, because it clears the script along with the record.
 */
#include "devices/fake/fake_device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quorvindev.h"

namespace {

struct Reply {
  std::vector<uint8_t> bytes;
};

struct Fault {
  uint32_t kind;
  uint32_t ordinal;
  uint32_t fault;
  uint32_t deliver;
};

struct RecordedCall {
  FakeCallRecord record;
  std::vector<uint8_t> data;
};

constexpr uint32_t kOpenFailed = QUORVINDEV_OPEN_FAILED;
constexpr uint32_t kBitmapIndex = QUORVINDEV_SLOT_QUERY;

// The whole fake: one instance, guarded by one lock, so that several threads may use it at once.
class FakeDevice {
 public:
  // Forgets the open indexes too, so one left open can be opened again without a violation. Fault
  // ordinals restart at 0.
  void Reset() {
    std::lock_guard lock(mutex_);
    open_results_.clear();
    replies_.clear();
    default_reply_ = {0x84, 0x00, 0x00, 0x00};
    faults_.clear();
    calls_.clear();
    violations_.clear();
    open_.clear();
    for (uint32_t& count : kind_counts_) count = 0;
  }

  uint32_t Open(uint32_t index) {
    std::lock_guard lock(mutex_);
    const Fault* fault = TakeFault(kFakeOpen);
    uint32_t result;
    auto scripted = open_results_.find(index);
    // An injected failure wins over a scripted result, which wins over the default. By default
    // index 3 yields 0x100 + 3 = 0x103, and the slot query yields a bitmap instead.
    if (fault != nullptr && fault->fault == kFakeFail) {
      result = kOpenFailed;
    } else if (scripted != open_results_.end()) {
      result = scripted->second;
    } else {
      result =
          index == kBitmapIndex ? QUORVINDEV_SLOT_BITS(0, QUORVINDEV_SLOT_PRESENT) : 0x100u + (index & 0xFFu);
    }
    // The slot query and a failed open hold nothing, so neither is entered as open.
    if (index != kBitmapIndex && result != kOpenFailed) {
      if (!open_.insert(index).second) Violate("open of index " + std::to_string(index) + ", already open");
    }
    Record(kFakeOpen, index, 0, 0, result, nullptr);
    return result;
  }

  void Close(uint32_t index) {
    std::lock_guard lock(mutex_);
    // A close has no result to fail, yet it must be counted, or later kFakeAnyCall ordinals would
    // shift.
    TakeFault(kFakeClose);
    if (open_.erase(index) == 0) Violate("close of index " + std::to_string(index) + ", not open");
    Record(kFakeClose, index, 0, 0, 0, nullptr);
  }

  int32_t Write(uint32_t index, const void* data, uint32_t* count) {
    std::lock_guard lock(mutex_);
    const Fault* fault = TakeFault(kFakeWrite);
    const uint32_t asked = count != nullptr ? *count : 0;
    int32_t result = 1;
    // Misuse is tested before the fault, so it is reported even where a failure was scripted.
    if (count == nullptr || (data == nullptr && asked != 0)) {
      Violate("write without data or count");
      result = 0;
    } else if (open_.count(index) == 0) {
      Violate("write on index " + std::to_string(index) + ", not open");
      result = 0;
    } else if (fault != nullptr && fault->fault == kFakeFail) {
      result = 0;
    }
    // The bytes offered are recorded even when the write fails, with 0 as delivered, so a test
    // sees the attempt.
    Record(kFakeWrite, index, asked, result != 0 ? asked : 0, static_cast<uint32_t>(result),
           data != nullptr ? static_cast<const uint8_t*>(data) : nullptr, data != nullptr ? asked : 0);
    return result;
  }

  int32_t Read(uint32_t index, void* buffer, uint32_t* count) {
    std::lock_guard lock(mutex_);
    const Fault* fault = TakeFault(kFakeRead);
    const uint32_t asked = count != nullptr ? *count : 0;
    // Neither misuse return below takes a reply, so the queue stays as scripted for the next valid
    // read.
    if (count == nullptr || (buffer == nullptr && asked != 0)) {
      Violate("read without buffer or count");
      Record(kFakeRead, index, asked, 0, 0, nullptr);
      return 0;
    }
    if (open_.count(index) == 0) {
      Violate("read on index " + std::to_string(index) + ", not open");
      *count = 0;
      Record(kFakeRead, index, asked, 0, 0, nullptr);
      return 0;
    }
    // The reply is used up whole: with 64 bytes queued and 8 asked for, the other 56 are dropped,
    // not kept for the next read.
    std::vector<uint8_t> reply = NextReply(index);
    uint32_t deliver = std::min<uint32_t>(asked, static_cast<uint32_t>(reply.size()));
    int32_t result = 1;
    if (fault != nullptr) {
      // Either fault kind caps the bytes, but only kFakeFail changes the result: 64 asked, 64
      // queued and `deliver` 10 give *count 10, with result 0 for kFakeFail and 1 for
      // kFakeShortRead.
      deliver = std::min(deliver, fault->deliver);
      if (fault->fault == kFakeFail) result = 0;
    }
    if (deliver != 0) std::memcpy(buffer, reply.data(), deliver);
    *count = deliver;
    Record(kFakeRead, index, asked, deliver, static_cast<uint32_t>(result), reply.data(), deliver);
    return result;
  }

  void SetOpenResult(uint32_t index, uint32_t result) {
    std::lock_guard lock(mutex_);
    open_results_[index] = result;
  }
  void QueueReply(uint32_t index, const void* bytes, uint32_t length) {
    std::lock_guard lock(mutex_);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    replies_[index].push_back(Reply{std::vector<uint8_t>(begin, begin + length)});
  }
  void SetDefaultReply(const void* bytes, uint32_t length) {
    std::lock_guard lock(mutex_);
    const auto* begin = static_cast<const uint8_t*>(bytes);
    default_reply_.assign(begin, begin + length);
  }
  // Ordinals run from the last Reset, so a fault set for a call that has already gone by never
  // fires.
  void InjectFault(uint32_t kind, uint32_t ordinal, uint32_t fault, uint32_t deliver) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{kind, ordinal, fault, deliver});
  }

  uint32_t CallCount() {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(calls_.size());
  }
  int32_t GetCall(uint32_t i, FakeCallRecord* out) {
    std::lock_guard lock(mutex_);
    if (i >= calls_.size() || out == nullptr) return 0;
    *out = calls_[i].record;
    return 1;
  }
  uint32_t CallData(uint32_t i, void* buffer, uint32_t capacity) {
    std::lock_guard lock(mutex_);
    if (i >= calls_.size()) return 0;
    const std::vector<uint8_t>& data = calls_[i].data;
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(data.size()));
    // The full length is returned whatever `capacity` is, so a caller can first pass null and 0 to
    // learn the size, as fake::Calls does.
    if (n != 0) std::memcpy(buffer, data.data(), n);
    return static_cast<uint32_t>(data.size());
  }
  uint32_t ViolationCount() {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(violations_.size());
  }
  const char* Violation(uint32_t i) {
    std::lock_guard lock(mutex_);
    return i < violations_.size() ? violations_[i].c_str() : "";
  }

 private:
  // Counts the call in its kind and overall, and returns the fault scripted for it, if any.
  const Fault* TakeFault(uint32_t kind) {
    // The caller must hold the lock, which also keeps the returned pointer into faults_ valid.
    // Counters are read before they go up: in open, write, write the last call is number 1 among
    // writes and 2 overall, and either number finds it. The earliest injected match wins.
    const uint32_t of_kind = kind_counts_[kind]++;
    const uint32_t overall = kind_counts_[kFakeAnyCall]++;
    for (const Fault& fault : faults_) {
      if ((fault.kind == kind && fault.ordinal == of_kind) ||
          (fault.kind == kFakeAnyCall && fault.ordinal == overall))
        return &fault;
    }
    return nullptr;
  }

  std::vector<uint8_t> NextReply(uint32_t index) {
    auto queue = replies_.find(index);
    // A queued reply of zero bytes is still a reply; only an absent or drained queue falls back to
    // the default.
    if (queue == replies_.end() || queue->second.empty()) return default_reply_;
    std::vector<uint8_t> reply = std::move(queue->second.front().bytes);
    queue->second.pop_front();
    return reply;
  }

  // Copies the bytes, since the caller may reuse its buffer. Call it with the lock held; it must
  // not lock again, as the mutex is not recursive.
  void Record(uint32_t kind, uint32_t index, uint32_t asked, uint32_t delivered, uint32_t result,
              const uint8_t* data, uint32_t length = 0) {
    RecordedCall call{FakeCallRecord{kind, index, asked, delivered, result}, {}};
    if (data != nullptr) call.data.assign(data, data + length);
    calls_.push_back(std::move(call));
  }

  void Violate(std::string what) { violations_.push_back(std::move(what)); }

  std::mutex mutex_;
  std::map<uint32_t, uint32_t> open_results_;
  std::map<uint32_t, std::deque<Reply>> replies_;
  std::vector<uint8_t> default_reply_{0x84, 0x00, 0x00, 0x00};
  std::vector<Fault> faults_;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> violations_;
  std::set<uint32_t> open_;
  // Slot 0, kFakeAnyCall, counts calls of every kind and slots 1 to 4 their own; a further kind
  // needs a larger array.
  uint32_t kind_counts_[5] = {};
};

FakeDevice& Instance() {
  static FakeDevice device;
  return device;
}

}  // namespace

extern "C" {

// The CH375 names of the shared build come through here too, so calls under either name share one
// script and record.
FAKE_API uint32_t QUORVIN_CALL FakeDeviceOpen(uint32_t index) {
  return Instance().Open(index);
}
FAKE_API void QUORVIN_CALL FakeDeviceClose(uint32_t index) {
  Instance().Close(index);
}
FAKE_API int32_t QUORVIN_CALL FakeDeviceWrite(uint32_t index, const void* data, uint32_t* count) {
  return Instance().Write(index, data, count);
}
FAKE_API int32_t QUORVIN_CALL FakeDeviceRead(uint32_t index, void* buffer, uint32_t* count) {
  return Instance().Read(index, buffer, count);
}

FAKE_API void FakeReset(void) {
  Instance().Reset();
}
FAKE_API void FakeSetOpenResult(uint32_t index, uint32_t result) {
  Instance().SetOpenResult(index, result);
}
FAKE_API void FakeQueueReply(uint32_t index, const void* bytes, uint32_t length) {
  Instance().QueueReply(index, bytes, length);
}
FAKE_API void FakeSetDefaultReply(const void* bytes, uint32_t length) {
  Instance().SetDefaultReply(bytes, length);
}
FAKE_API void FakeInjectFault(uint32_t kind, uint32_t ordinal, uint32_t fault, uint32_t deliver) {
  Instance().InjectFault(kind, ordinal, fault, deliver);
}
FAKE_API uint32_t FakeCallCount(void) {
  return Instance().CallCount();
}
FAKE_API int32_t FakeGetCall(uint32_t i, FakeCallRecord* out) {
  return Instance().GetCall(i, out);
}
FAKE_API uint32_t FakeCallData(uint32_t i, void* buffer, uint32_t capacity) {
  return Instance().CallData(i, buffer, capacity);
}
FAKE_API uint32_t FakeViolationCount(void) {
  return Instance().ViolationCount();
}
FAKE_API const char* FakeViolation(uint32_t i) {
  return Instance().Violation(i);
}

}  // extern "C"
