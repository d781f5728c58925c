#include "tools/quorvin/scpi/session.h"

#include <exception>
#include <utility>

#include "tools/quorvin/scpi/parse.h"

namespace scpi {

Session::Session(Instrument& instrument, const Tree& tree, std::function<bool(std::string_view)> check_token,
                 SessionLimits limits)
    : instrument_(instrument), tree_(tree), limits_(limits), status_(limits.queue) {
  connection_.authorised = !check_token;
  connection_.check_token = std::move(check_token);
}

void Session::Refuse(int code, std::string_view detail) {
  status_.Push(code, detail);
  message_.clear();
  text_ = 0;
  state_ = State::kDiscard;
}

std::size_t Session::Receive(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (Closed() || output_.size() >= limits_.output) break;
    char c = bytes[taken++];
    switch (state_) {
      case State::kDiscard:
        if (c == '\n') state_ = State::kText;
        continue;
      case State::kBlockBody:
        message_ += c;
        if (--block_ == 0) state_ = State::kText;
        continue;
      case State::kBlockCount:
        if (c >= '1' && c <= '9') {
          count_digits_ = c - '0';
          block_ = 0;
          state_ = State::kBlockLength;
        } else {
          state_ = State::kText;  // not a definite-length block: the parser refuses it
        }
        break;
      case State::kBlockLength:
        if (c >= '0' && c <= '9') {
          block_ = block_ * 10 + static_cast<std::size_t>(c - '0');
          if (--count_digits_ == 0) {
            if (block_ > limits_.block) {
              Refuse(kTooMuchData, "a block of at most " + std::to_string(limits_.block) + " bytes");
              continue;
            }
            state_ = block_ == 0 ? State::kText : State::kBlockBody;
          }
        } else {
          state_ = State::kText;
        }
        break;
      case State::kString:
        if (c == quote_) state_ = State::kText;
        break;
      case State::kText:
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = State::kString;
        } else if (c == '#') {
          state_ = State::kBlockCount;
        }
        break;
    }
    if (c == '\n' && state_ != State::kBlockBody) {
      // The end of the message, in a string too: a string that holds a newline is refused by the parser.
      std::string message = std::exchange(message_, {});
      text_ = 0;
      state_ = State::kText;
      Execute(message);
      continue;
    }
    if (++text_ > limits_.line) {
      Refuse(kInputBufferOverrun, "a message of at most " + std::to_string(limits_.line) + " bytes");
      continue;
    }
    message_ += c;
  }
  return taken;
}

std::string Session::TakeOutput() {
  return std::exchange(output_, {});
}

void Session::EndOfInput() {
  message_.clear();
  text_ = 0;
  state_ = State::kText;
  closed_ = true;
}

void Session::DeviceClear() {
  message_.clear();
  text_ = 0;
  state_ = State::kText;
  output_.clear();
}

void Session::Trigger() {
  if (!connection_.authorised) return status_.Push(kCommandProtected, "send SYSTem:TOKen '<token>' first");
  try {
    connection_.last_reading = instrument_.ReadMeter();
  } catch (const Failure& failure) {
    status_.Push(failure.code, failure.detail);
  } catch (const std::exception& e) {
    status_.Push(kExecutionError, e.what());
  }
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
  if (answered) output_ += response + '\n';
}

}  // namespace scpi
