#include "tools/quorvin/cli/udev_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tool::udev {
namespace {

struct Pair {
  std::string key;  // "ATTR{idVendor}", "MODE"
  std::string op;   // "==", "!=", "=", "+=", "-=", ":="
  std::string value;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The rules of a file: its lines, continued lines (a trailing backslash) joined, comments and blank lines
// left out; each with the number of its first line.
std::vector<std::pair<int, std::string>> Rules(const std::string& text) {
  std::vector<std::pair<int, std::string>> rules;
  std::istringstream lines(text);
  std::string rule;
  int first = 0;
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (rule.empty()) first = number;
    const std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed.back() == '\\') {
      rule += trimmed.substr(0, trimmed.size() - 1) + " ";
      continue;
    }
    rule += trimmed;
    const std::string whole = Trim(rule);
    if (!whole.empty() && whole[0] != '#') rules.emplace_back(first, whole);
    rule.clear();
  }
  return rules;
}

// KEY{attribute} OP "value", comma separated.
std::vector<Pair> Pairs(const std::string& rule) {
  std::vector<Pair> pairs;
  std::size_t at = 0;
  while (at < rule.size()) {
    while (at < rule.size() && (rule[at] == ',' || rule[at] == ' ' || rule[at] == '\t')) ++at;
    const std::size_t op = rule.find_first_of("=!+-:", at);
    if (op == std::string::npos) break;
    Pair pair;
    pair.key = Trim(rule.substr(at, op - at));
    std::size_t value = op;
    while (value < rule.size() && std::string("=!+-:").find(rule[value]) != std::string::npos) ++value;
    pair.op = rule.substr(op, value - op);
    while (value < rule.size() && rule[value] == ' ') ++value;
    if (value >= rule.size() || rule[value] != '"') break;
    const std::size_t end = rule.find('"', value + 1);
    if (end == std::string::npos) break;
    pair.value = rule.substr(value + 1, end - value - 1);
    pairs.push_back(pair);
    at = end + 1;
  }
  return pairs;
}

// udev's patterns: shell globs, and alternatives separated by '|'.
bool Matches(const std::string& pattern, const std::string& value) {
  std::istringstream alternatives(pattern);
  for (std::string one; std::getline(alternatives, one, '|');)
    if (fnmatch(Lower(one).c_str(), Lower(value).c_str(), 0) == 0) return true;
  return false;
}

bool IsVendorKey(const std::string& key) {
  return key == "ATTR{idVendor}" || key == "ATTRS{idVendor}" || key == "SYSFS{idVendor}" ||
         key == "ENV{ID_VENDOR_ID}";
}

bool IsProductKey(const std::string& key) {
  return key == "ATTR{idProduct}" || key == "ATTRS{idProduct}" || key == "SYSFS{idProduct}" ||
         key == "ENV{ID_MODEL_ID}";
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

struct Reading {
  bool names_vendor = false;
  bool names_product = false;
  bool matches = false;  // every condition this reader knows holds for the instrument
  Grant grant;
  bool grants = false;
  std::string vendor, product;  // as the rule names them
};

Reading Read(const std::string& rule, uint16_t vendor, uint16_t product) {
  Reading reading;
  bool vendor_ok = false, product_ok = false, others_ok = true;
  for (const Pair& pair : Pairs(rule)) {
    const bool test = pair.op == "==" || pair.op == "!=";
    if (test && IsVendorKey(pair.key)) {
      reading.names_vendor = true;
      reading.vendor = pair.value;
      vendor_ok = Matches(pair.value, Hex4(vendor)) == (pair.op == "==");
    } else if (test && IsProductKey(pair.key)) {
      reading.names_product = true;
      reading.product = pair.value;
      product_ok = Matches(pair.value, Hex4(product)) == (pair.op == "==");
    } else if (test && (pair.key == "SUBSYSTEM" || pair.key == "SUBSYSTEMS")) {
      others_ok = others_ok && Matches(pair.value, "usb") == (pair.op == "==");
    } else if (test && pair.key == "ACTION") {
      others_ok = others_ok && Matches(pair.value, "add") == (pair.op == "==");
    } else if (pair.key == "MODE" && (pair.op == "=" || pair.op == ":=")) {
      char* end = nullptr;
      const unsigned long mode = std::strtoul(pair.value.c_str(), &end, 8);
      if (end != pair.value.c_str() && *end == '\0' && mode <= 07777) reading.grant.mode = mode;
    } else if (pair.key == "GROUP" && (pair.op == "=" || pair.op == ":=")) {
      reading.grant.group = pair.value;
    } else if (pair.key == "OWNER" && (pair.op == "=" || pair.op == ":=")) {
      reading.grant.owner = pair.value;
    } else if (pair.key == "TAG" && pair.op == "+=" && pair.value == "uaccess") {
      reading.grant.uaccess = true;
    }
  }
  reading.matches = vendor_ok && product_ok && others_ok;
  reading.grants = reading.grant.mode.has_value() || !reading.grant.group.empty() ||
                   !reading.grant.owner.empty() || reading.grant.uaccess;
  return reading;
}

}  // namespace

std::string Grant::Text() const {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *mode);
    add(std::string("mode ") + octal);
  }
  if (!owner.empty()) add("owner " + owner);
  if (!group.empty()) add("group " + group);
  if (uaccess) add("uaccess");
  return text;
}

std::vector<RuleFile> RuleFiles(const std::vector<std::string>& folders) {
  std::map<std::string, RuleFile> by_name;  // udev runs them in the order of their names
  for (const std::string& folder : folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() != ".rules") continue;
      const std::string name = entry.path().filename().string();
      const auto known = by_name.find(name);
      if (known != by_name.end()) {  // an earlier folder has the name: this one is not read
        if (known->second.hides.empty()) known->second.hides = entry.path().string();
        continue;
      }
      RuleFile file;
      file.path = entry.path().string();
      file.folder = folder;
      file.name = name;
      std::error_code link_error;
      file.disabled = std::filesystem::is_symlink(entry.path(), link_error) &&
                      std::filesystem::read_symlink(entry.path(), link_error) == "/dev/null";
      by_name[name] = file;
    }
  }
  std::vector<RuleFile> files;
  for (auto& entry : by_name) files.push_back(entry.second);
  return files;
}

std::vector<Grant> Grants(const std::string& text, const std::string& file, uint16_t vendor,
                          uint16_t product) {
  std::vector<Grant> grants;
  for (const auto& [line, rule] : Rules(text)) {
    Reading reading = Read(rule, vendor, product);
    if (!reading.matches || !reading.grants) continue;
    reading.grant.file = file;
    reading.grant.line = line;
    grants.push_back(reading.grant);
  }
  return grants;
}

std::string WhyNoGrant(const std::string& text, uint16_t vendor, uint16_t product) {
  const auto rules = Rules(text);
  if (rules.empty()) return "it holds no rule";
  std::vector<std::string> named;
  bool matched = false;
  for (const auto& [line, rule] : rules) {
    const Reading reading = Read(rule, vendor, product);
    matched = matched || reading.matches;
    if (reading.names_vendor || reading.names_product) {
      const std::string ids = (reading.names_vendor ? reading.vendor : "*") + ":" +
                              (reading.names_product ? reading.product : "*");
      if (std::find(named.begin(), named.end(), ids) == named.end()) named.push_back(ids);
    }
  }
  const std::string wanted = Hex4(vendor) + ":" + Hex4(product);
  if (matched)
    return "its rules for " + wanted + " grant no access (no MODE, GROUP, OWNER or TAG+=\"uaccess\")";
  if (named.empty()) return "none of its rules names a vendor and product id";
  std::string list;
  for (const std::string& ids : named) list += (list.empty() ? "" : ", ") + ids;
  return "its rules name " + list + ", not " + wanted;
}

Effect Combine(const std::vector<Grant>& grants) {
  Effect effect;
  for (const Grant& grant : grants) {
    if (grant.mode) effect.mode = grant.mode;
    if (!grant.group.empty()) effect.group = grant.group;
    if (!grant.owner.empty()) effect.owner = grant.owner;
    effect.uaccess = effect.uaccess || grant.uaccess;
  }
  return effect;
}

}  // namespace tool::udev
