// The command tree: a table of {header pattern, query or not, handler} entries, found by the headers that
// clients send.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/quorvin/scpi/instrument.h"
#include "tools/quorvin/scpi/parse.h"
#include "tools/quorvin/scpi/status.h"

namespace scpi {

// What a connection keeps between its commands, besides the status registers.
struct Connection {
  // Whether the connection sent the server's token (or the server needs none). Until then only the commands
  // marked open run; every other one gets -203 and changes nothing.
  bool authorised = false;
  // Checks a token that SYSTem:TOKen sent; none when the server needs no token.
  std::function<bool(std::string_view)> check_token;
  int wrong_tokens = 0;
  bool close = false;                   // the connection is to be closed (too many wrong tokens)
  std::optional<Reading> last_reading;  // for FETCh?
};

// One command as a handler sees it.
struct Call {
  Instrument& instrument;
  Status& status;
  Connection& connection;
  std::span<const Parameter> parameters;
  std::vector<int> suffixes;  // the numeric suffix of each <n> node, in order (1 when left out)
  bool message_available = false;
  std::string answer;  // a query's response
};

using Handler = std::function<void(Call&)>;

struct Command {
  struct Node {
    std::string name;        // long form, as written: "CHANnel"
    std::string short_name;  // its upper-case letters: "CHAN"
    bool optional = false;
    bool suffix = false;  // takes a numeric suffix ("CHANnel<n>")
  };
  std::string pattern;
  bool common = false;
  std::vector<Node> nodes;
  bool query = false;
  bool open = false;  // runs before the connection's token
  Handler handler;
};

class Tree {
 public:
  // `pattern`: "*IDN" for a common command, else nodes separated by ':', in their long forms with the short
  // form in upper case, optional nodes in brackets ("MEASure:VOLTage[:DC]", "[SOURce:]FREQuency") and <n>
  // for a numeric suffix ("CHANnel<n>:SCALe"). A query and a setting of one header are two entries.
  void Add(std::string_view pattern, bool query, Handler handler, bool open = false);

  struct Match {
    const Command* command;
    std::vector<int> suffixes;
  };
  // The entry for a header of `nodes` as sent (after the path is prefixed), or none.
  std::optional<Match> Find(bool common, const std::vector<std::string>& nodes, bool query) const;
  std::span<const Command> Commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

}  // namespace scpi
