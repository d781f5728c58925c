#include "tools/quorvin/scpi/status.h"

#include <array>
#include <utility>

namespace scpi {

namespace {

struct Known {
  int code;
  std::string_view text;
};

constexpr std::array kTexts{
    Known{kNoError, "No error"},
    Known{kCommandError, "Command error"},
    Known{kInvalidCharacter, "Invalid character"},
    Known{kSyntaxError, "Syntax error"},
    Known{kInvalidSeparator, "Invalid separator"},
    Known{kDataTypeError, "Data type error"},
    Known{kParameterNotAllowed, "Parameter not allowed"},
    Known{kMissingParameter, "Missing parameter"},
    Known{kMnemonicTooLong, "Program mnemonic too long"},
    Known{kUndefinedHeader, "Undefined header"},
    Known{kHeaderSuffixOutOfRange, "Header suffix out of range"},
    Known{kNumericDataError, "Numeric data error"},
    Known{kInvalidCharacterInNumber, "Invalid character in number"},
    Known{kExponentTooLarge, "Exponent too large"},
    Known{kTooManyDigits, "Too many digits"},
    Known{kInvalidSuffix, "Invalid suffix"},
    Known{kSuffixNotAllowed, "Suffix not allowed"},
    Known{kInvalidCharacterData, "Invalid character data"},
    Known{kInvalidStringData, "Invalid string data"},
    Known{kInvalidBlockData, "Invalid block data"},
    Known{kExecutionError, "Execution error"},
    Known{kCommandProtected, "Command protected"},
    Known{kSettingsConflict, "Settings conflict"},
    Known{kDataOutOfRange, "Data out of range"},
    Known{kTooMuchData, "Too much data"},
    Known{kIllegalParameterValue, "Illegal parameter value"},
    Known{kDataStale, "Data corrupt or stale"},
    Known{kHardwareError, "Hardware error"},
    Known{kDeviceSpecificError, "Device-specific error"},
    Known{kQueueOverflow, "Queue overflow"},
    Known{kInputBufferOverrun, "Input buffer overrun"},
    Known{kQueryError, "Query error"},
};

// The event register bit of an error's class.
uint8_t EventBit(int code) {
  // Each class is a band of a hundred codes: -113 gives the command error bit, -222 the execution
  // error bit. Zero, and negative codes outside the four bands, set no bit.
  if (code <= -100 && code > -200) return kCommandErrorBit;
  if (code <= -200 && code > -300) return kExecutionErrorBit;
  if (code <= -300 && code > -400) return kDeviceErrorBit;
  if (code <= -400 && code > -500) return kQueryErrorBit;
  return code > 0 ? kDeviceErrorBit : 0;
}

// The text as it goes into the queue: printable ASCII only, no quote that would end the answer's string,
// at most 255 characters.
std::string EntryText(int code, std::string_view detail) {
  std::string text(Text(code));
  if (!detail.empty()) {
    text += ';';
    for (char c : detail) {
      unsigned char u = static_cast<unsigned char>(c);
      // A detail may repeat text from the client or an exception, so control characters, bytes
      // above 0x7E and double quotes each become one single quote; the length does not change.
      text += (u < 0x20 || u > 0x7E || c == '"') ? '\'' : c;
    }
  }
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program.
std::string_view Text(int code) {
  for (const Known& known : kTexts) {
    if (known.code == code) return known.text;
  }
  return "Unknown error";
}

void Register::Update(uint16_t now) {
  now &= kRegisterBits;
  const uint16_t rising = now & ~condition;
  const uint16_t falling = condition & ~now;
  event |= ((rising & positive) | (falling & negative)) & kRegisterBits;
  condition = now;
}

void Register::Preset() {
  enable = 0;
  positive = kRegisterBits;
  negative = 0;
}

void Status::Push(int code, std::string_view detail) {
  if (tally_ != nullptr) tally_->Error(code);
  events_ |= EventBit(code);
  if (queue_.size() < capacity_) {
    queue_.push_back({code, EntryText(code, detail)});
  } else {
    events_ |= EventBit(kQueueOverflow);
    if (queue_.back().code != kQueueOverflow)
      queue_.back() = {kQueueOverflow, std::string(Text(kQueueOverflow))};
  }
}

void Status::UpdateConditions(const Conditions& now) {
  operation_.Update(now.operation);
  questionable_.Update(now.questionable);
}

Entry Status::Pop() {
  if (queue_.empty()) return {kNoError, std::string(Text(kNoError))};
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  return entry;
}

void Status::Clear() {
  queue_.clear();
  events_ = 0;
  operation_.event = 0;
  questionable_.event = 0;
}

uint8_t Status::TakeEvents() {
  return std::exchange(events_, uint8_t{0});
}

uint8_t Status::StatusByte(bool message_available) const {
  uint8_t stb = 0;
  if (!queue_.empty()) stb |= kErrorQueueBit;
  if (questionable_.Summary()) stb |= kQuestionableSummaryBit;
  if (message_available) stb |= kMessageAvailableBit;
  if ((events_ & event_enable_) != 0) stb |= kEventSummaryBit;
  if (operation_.Summary()) stb |= kOperationSummaryBit;
  if ((stb & service_enable_) != 0) stb |= kServiceRequestBit;
  return stb;
}

}  // namespace scpi
