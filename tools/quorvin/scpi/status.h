// The error/event queue and the IEEE 488.2 status registers of one SCPI connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace scpi {

// The errors and events this server reports, with their standard texts.
enum Code : int {
  kNoError = 0,
  kCommandError = -100,
  kInvalidCharacter = -101,
  kSyntaxError = -102,
  kInvalidSeparator = -103,
  kDataTypeError = -104,
  kParameterNotAllowed = -108,
  kMissingParameter = -109,
  kMnemonicTooLong = -112,
  kUndefinedHeader = -113,
  kHeaderSuffixOutOfRange = -114,
  kNumericDataError = -120,
  kInvalidCharacterInNumber = -121,
  kExponentTooLarge = -123,
  kTooManyDigits = -124,
  kInvalidSuffix = -131,
  kSuffixNotAllowed = -138,
  kInvalidCharacterData = -141,
  kInvalidStringData = -151,
  kInvalidBlockData = -161,
  kExecutionError = -200,
  kCommandProtected = -203,
  kSettingsConflict = -221,
  kDataOutOfRange = -222,
  kTooMuchData = -223,
  kIllegalParameterValue = -224,
  kDataStale = -230,
  kHardwareError = -240,
  kDeviceSpecificError = -300,
  kQueueOverflow = -350,
  kInputBufferOverrun = -363,
  kQueryError = -400,
};

// The standard text of `code` ("Undefined header"); "Unknown error" for a code not listed above.
std::string_view Text(int code);

// What a handler or an instrument throws to refuse a command: the code, and an optional detail that the
// queue appends to the standard text after a semicolon (-224,"Illegal parameter value;use the :CODE form").
struct Failure : std::exception {
  Failure(int code, std::string detail = {}) : code(code), detail(std::move(detail)) {}
  const char* what() const noexcept override { return "SCPI command refused"; }
  int code;
  std::string detail;
};

struct Entry {
  int code;
  std::string text;  // the standard text, then ";detail" when there is one
  bool operator==(const Entry&) const = default;
};

// The standard event status register's bits.
inline constexpr uint8_t kOperationComplete = 1 << 0;
inline constexpr uint8_t kQueryErrorBit = 1 << 2;
inline constexpr uint8_t kDeviceErrorBit = 1 << 3;
inline constexpr uint8_t kExecutionErrorBit = 1 << 4;
inline constexpr uint8_t kCommandErrorBit = 1 << 5;
// The status byte's bits.
inline constexpr uint8_t kErrorQueueBit = 1 << 2;
inline constexpr uint8_t kQuestionableSummaryBit = 1 << 3;
inline constexpr uint8_t kMessageAvailableBit = 1 << 4;
inline constexpr uint8_t kEventSummaryBit = 1 << 5;
inline constexpr uint8_t kServiceRequestBit = 1 << 6;
inline constexpr uint8_t kOperationSummaryBit = 1 << 7;

// The condition bits of SCPI's OPERation and QUEStionable registers that this instrument drives (bit 15 is
// never used).
inline constexpr uint16_t kGeneratorOutputOn = 1 << 8;     // OPERation: the generator's output is on
inline constexpr uint16_t kVoltageOverload = 1 << 0;       // QUEStionable VOLTage: the meter's last voltage
                                                           // reading was an overload
inline constexpr uint16_t kCurrentOverload = 1 << 1;       // QUEStionable CURRent: ... current reading
inline constexpr uint16_t kFrequencyNotAsked = 1 << 5;     // QUEStionable FREQuency: the generator does not
                                                           // play the frequency asked (the plan's warnings)
inline constexpr uint16_t kResistanceOverload = 1 << 9;    // QUEStionable: ... resistance reading
inline constexpr uint16_t kInstrumentSilent = 1 << 10;     // QUEStionable: the instrument did not answer its
                                                           // last call
inline constexpr uint16_t kCapacitanceOverload = 1 << 11;  // QUEStionable: ... capacitance reading
inline constexpr uint16_t kRegisterBits = 0x7FFF;

// The conditions of the two registers as the instrument has them now.
struct Conditions {
  uint16_t operation = 0;
  uint16_t questionable = 0;
};

// One SCPI status register: the condition (what holds now), the event register that latches its changes
// through the transition filters, and the enable mask of its summary bit in the status byte.
struct Register {
  uint16_t condition = 0;
  uint16_t event = 0;
  uint16_t enable = 0;
  uint16_t positive = kRegisterBits;  // PTRansition: a bit that rises sets its event
  uint16_t negative = 0;              // NTRansition: a bit that falls sets its event
  // The condition becomes `now`; its rising and falling bits pass the filters into the event register.
  void Update(uint16_t now);
  bool Summary() const { return (event & enable) != 0; }
  // STATus:PRESet: enable none, PTRansition all, NTRansition none (the event register stays).
  void Preset();
};

// What a server counts of its sessions' work, for its figures (/metrics); called on the session's thread.
struct Tally {
  virtual ~Tally() = default;
  virtual void Command() = 0;        // a command (program message unit) was taken
  virtual void Error(int code) = 0;  // an error or event entered the queue (lost to an overflow or not)
};

// The queue holds at most `capacity` entries, oldest first. An error that finds it full is lost and the
// newest entry is replaced by -350 "Queue overflow", so the client learns that errors were lost; every error
// also sets its class's bit in the event status register, overflow or not, and an overflow (a device-specific
// error) sets the device-dependent error bit too.
class Status {
 public:
  explicit Status(std::size_t capacity = 16) : capacity_(capacity < 2 ? 2 : capacity) {}

  void Push(int code, std::string_view detail = {});
  // Tells `tally` of every error pushed from now on (none: nobody).
  void Count(Tally* tally) { tally_ = tally; }
  // The oldest entry, removed; 0,"No error" when there is none.
  Entry Pop();
  const std::deque<Entry>& Queue() const { return queue_; }
  std::size_t Capacity() const { return capacity_; }

  // *CLS: the queue and the event registers emptied (the enable masks and filters stay).
  void Clear();
  // *ESR?: the event register, which reading clears.
  uint8_t TakeEvents();
  void SetEvent(uint8_t bits) { events_ |= bits; }
  uint8_t EventEnable() const { return event_enable_; }
  void SetEventEnable(uint8_t mask) { event_enable_ = mask; }
  uint8_t ServiceEnable() const { return service_enable_; }
  void SetServiceEnable(uint8_t mask) { service_enable_ = mask & ~kServiceRequestBit; }
  // *STB?: the status byte; `message_available` is whether answers wait to be read.
  uint8_t StatusByte(bool message_available) const;

  // STATus:OPERation and STATus:QUEStionable.
  Register& Operation() { return operation_; }
  Register& Questionable() { return questionable_; }
  const Register& Operation() const { return operation_; }
  const Register& Questionable() const { return questionable_; }
  void UpdateConditions(const Conditions& now);

 private:
  std::size_t capacity_;
  std::deque<Entry> queue_;
  Register operation_;
  Register questionable_;
  uint8_t events_ = 0;
  uint8_t event_enable_ = 0;
  uint8_t service_enable_ = 0;
  Tally* tally_ = nullptr;
};

}  // namespace scpi
