#include "tools/quorvin/scpi/tree.h"

#include <stdexcept>

namespace scpi {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A sent mnemonic against one pattern node; the suffix (1 when none is sent, -1 when too large) into
// `suffix`.
bool MatchNode(std::string_view sent, const Command::Node& node, int& suffix) {
  std::size_t letters = sent.size();
  while (letters > 0 && IsDigit(sent[letters - 1])) --letters;
  std::string_view digits = sent.substr(letters);
  const auto matches = [&](std::string_view mnemonic) {
    return SameText(mnemonic, node.short_name) || SameText(mnemonic, node.name);
  };
  if (!node.suffix) return digits.empty() && matches(sent);
  if (!matches(sent.substr(0, letters))) return false;
  suffix = 1;
  if (!digits.empty()) {
    suffix = digits.size() > 6 ? -1 : std::stoi(std::string(digits));
  }
  return true;
}

bool MatchFrom(const std::vector<Command::Node>& pattern, std::size_t p,
               const std::vector<std::string>& nodes, std::size_t n, std::vector<int>& suffixes) {
  // The pattern is used up: it fits only if no sent mnemonic is left over.
  if (p == pattern.size()) return n == nodes.size();
  const Command::Node& node = pattern[p];
  int suffix = 1;
  if (n < nodes.size() && MatchNode(nodes[n], node, suffix)) {
    // Each attempt works on a copy, so a branch that fails further on leaves no suffixes behind.
    std::vector<int> tail = suffixes;
    if (node.suffix) tail.push_back(suffix);
    if (MatchFrom(pattern, p + 1, nodes, n + 1, tail)) {
      suffixes = std::move(tail);
      return true;
    }
  }
  if (!node.optional) return false;
  std::vector<int> tail = suffixes;
  // A node left out still records suffix 1, which keeps the positions in `suffixes` in step with
  // the pattern's <n> nodes.
  if (node.suffix) tail.push_back(1);
  if (!MatchFrom(pattern, p + 1, nodes, n, tail)) return false;
  suffixes = std::move(tail);
  return true;
}

}  // namespace

void Tree::Add(std::string_view pattern, bool query, Handler handler, bool open) {
  Command command;
  command.pattern = std::string(pattern);
  command.query = query;
  command.open = open;
  command.handler = std::move(handler);
  if (!pattern.empty() && pattern[0] == '*') {
    command.common = true;
    const std::string name(pattern.substr(1));
    command.nodes.push_back({name, ShortForm(name)});
  } else {
    bool bracket = false;
    Command::Node node;
    auto finish = [&] {
      if (node.name.empty()) return;
      node.short_name = ShortForm(node.name);
      command.nodes.push_back(node);
      node = {};
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '[') {
        finish();
        bracket = true;
      } else if (c == ']') {
        finish();
        bracket = false;
      } else if (c == ':') {
        finish();
      } else if (pattern.substr(i, 3) == "<n>") {
        node.suffix = true;
        i += 2;
      } else {
        node.name += c;
        node.optional = bracket;
      }
    }
    finish();
  }
  if (command.nodes.empty()) throw std::invalid_argument("empty SCPI pattern");
  commands_.push_back(std::move(command));
}

std::optional<Tree::Match> Tree::Find(bool common, const std::vector<std::string>& nodes, bool query) const {
  for (const Command& command : commands_) {
    if (command.common != common || command.query != query) continue;
    std::vector<int> suffixes;
    // The Match points into commands_, so a later Add, which may reallocate the vector, can leave
    // it dangling.
    if (MatchFrom(command.nodes, 0, nodes, 0, suffixes)) return Match{&command, std::move(suffixes)};
  }
  return std::nullopt;
}

}  // namespace scpi
