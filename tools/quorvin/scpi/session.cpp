#include "tools/quorvin/scpi/session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "tools/quorvin/scpi/parse.h"

namespace scpi {

Session::Session(Instrument& instrument, const Tree& tree, std::function<bool(std::string_view)> check_token,
                 SessionLimits limits)
    : instrument_(instrument), tree_(tree), limits_(limits), status_(limits.queue) {
  // Tested before the move below, which may leave the parameter empty; an empty function means
  // that no token is needed.
  connection_.authorised = !check_token;
  connection_.check_token = std::move(check_token);
}

void Session::Refuse(int code, std::string_view detail) {
  if (!discarding_) status_.Push(code, detail);  // one error a message: the first fault is the one to fix
  discarding_ = true;
  message_.clear();
}

void Session::EndMessage() {
  message_.clear();
  text_ = 0;
  blocks_ = 0;
  discarding_ = false;
  state_ = State::kText;
}

void Session::StartBlock() {
  state_ = block_ == 0 ? State::kText : State::kBlockBody;
  if (!discarding_ && blocks_ + block_ > limits_.block)
    Refuse(kTooMuchData,
           "the blocks of one message hold at most " + std::to_string(limits_.block) + " bytes");
  keep_block_ = !discarding_;
  if (keep_block_) {
    blocks_ += block_;
  } else if (block_ > limits_.skip) {
    closed_ = true;  // too long to read through: the framing is kept by closing
  }
}

std::size_t Session::Receive(std::string_view bytes) {
  std::size_t taken = 0;
  // A byte outside blocks: kept unless the message was refused, within the bound of a message's text.
  const auto keep = [this](char c) {
    if (discarding_) return;
    if (++text_ > limits_.line) {
      Refuse(kInputBufferOverrun, "a message of at most " + std::to_string(limits_.line) + " bytes");
      return;
    }
    message_ += c;
  };
  while (taken < bytes.size()) {
    if (Closed() || output_.size() >= limits_.output) break;
    if (state_ == State::kBlockBody) {
      const std::size_t n = std::min(block_, bytes.size() - taken);
      if (keep_block_) message_.append(bytes.substr(taken, n));
      taken += n;
      block_ -= n;
      if (block_ == 0) state_ = State::kText;
      continue;
    }
    const char c = bytes[taken++];
    const bool digit = c >= '0' && c <= '9';
    if (state_ == State::kHash) {
      if (digit && c != '0') {
        count_digits_ = c - '0';
        block_ = 0;
        state_ = State::kBlockLength;
        keep(c);
        continue;
      }
      state_ = State::kText;  // not a definite-length block: a non-decimal number, or what the parser refuses
    } else if (state_ == State::kBlockLength) {
      if (digit) {
        if (block_ <= limits_.skip) block_ = block_ * 10 + static_cast<std::size_t>(c - '0');
        keep(c);
        if (--count_digits_ == 0) StartBlock();
        continue;
      }
      state_ = State::kText;  // the parser refuses the length
    }
    if (c == '\n') {
      // The end of the message, in a string too: a string that holds a newline is refused by the parser.
      const bool run = !discarding_;
      std::string message = std::exchange(message_, {});
      EndMessage();
      if (run) Execute(message);
      continue;
    }
    if (state_ == State::kString) {
      if (c == quote_) state_ = State::kText;
    } else if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::kString;
    } else if (c == '#') {
      state_ = State::kHash;
    }
    keep(c);
  }
  return taken;
}

std::string Session::TakeOutput() {
  return std::exchange(output_, {});
}

void Session::EndOfInput() {
  EndMessage();
  closed_ = true;
}

void Session::DeviceClear() {
  EndMessage();
  output_.clear();
}

uint8_t Session::StatusByte(bool message_available) {
  status_.UpdateConditions(instrument_.StatusConditions());
  return status_.StatusByte(message_available || !output_.empty());
}

void Session::Trigger() {
  Execute("*TRG");
}

void Session::Execute(std::string_view message) {
  std::vector<std::string> path;  // the previous header's nodes but its last
  std::string response;
  bool answered = false;
  for (std::string_view text : SplitUnits(message)) {
    try {
      std::optional<Unit> unit = ParseUnit(text);
      if (!unit) continue;
      if (tally_ != nullptr) tally_->Command();
      std::vector<std::string> nodes = unit->nodes;
      if (!unit->common && !unit->absolute) nodes.insert(nodes.begin(), path.begin(), path.end());
      std::optional<Tree::Match> match = tree_.Find(unit->common, nodes, unit->query);
      if (!connection_.authorised && !(match && match->command->open)) {
        status_.Push(kCommandProtected, "send SYSTem:TOKen '<token>' first");
        continue;
      }
      if (!match) throw Failure(kUndefinedHeader);
      if (!unit->common) {
        nodes.pop_back();
        path = std::move(nodes);
      }
      if (unit->query && response.size() >= limits_.response) {
        throw Failure(kQueryError,
                      "the answers of one message exceed " + std::to_string(limits_.response) + " bytes");
      }
      status_.UpdateConditions(instrument_.StatusConditions());
      Call call{instrument_, status_, connection_, unit->parameters, match->suffixes, false, {}};
      call.message_available = !output_.empty() || answered;
      match->command->handler(call);
      if (unit->query) {
        if (answered) response += ';';
        response += call.answer;
        answered = true;
      }
    } catch (const Failure& failure) {
      status_.Push(failure.code, failure.detail);
      // After a command error the rest of the message is not trusted: it is discarded.
      if (failure.code <= -100 && failure.code > -200) break;
    } catch (const std::exception& e) {
      status_.Push(kExecutionError, e.what());
    } catch (...) {
      status_.Push(kExecutionError);
    }
    if (Closed()) break;
  }
  // What the last command changed is latched before the next message.
  status_.UpdateConditions(instrument_.StatusConditions());
  if (answered) output_ += response + '\n';
}

}  // namespace scpi
