#include "tools/quorvin/serve/access.h"

#include <cctype>
#include <cstdint>
#include <random>

namespace tool::serve {
namespace {

bool AllDigits(const std::string& text) {
  // Five characters at most keep std::stoi in ParseListen within an int: "99999" converts, and the
  // range check there then refuses it.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:8080" -> "::1".
std::string HostOf(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    const std::size_t close = header.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = header.substr(close + 1);
    // After the bracket comes nothing, or a colon and a port: "[::1]" and "[::1]:8080" pass, while
    // "[::1]x" and "[::1]:" give "", which IsLoopback does not match.
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return "";
    return header.substr(1, close - 1);
  }
  const std::size_t colon = header.find(':');
  if (colon == std::string::npos) return header;
  // An IPv6 address without brackets ends here: "::1" splits at its first colon, and the rest,
  // ":1", is not all digits.
  if (!AllDigits(header.substr(colon + 1))) return "";
  return header.substr(0, colon);
}

}  // namespace

std::optional<ListenAddress> ParseListen(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:8080" into host "::1", which the colon test below can
    // then refuse.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return std::nullopt;  // an IPv6 literal needs its brackets
  }
  if (host.empty() || !AllDigits(port)) return std::nullopt;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '.' && c != '-' && c != ':') return std::nullopt;
  }
  const int number = std::stoi(port);
  if (number > 65535) return std::nullopt;
  return ListenAddress{host, number};
}

bool IsLoopback(const std::string& host) {
  const std::string name = Lower(host);
  return name == "127.0.0.1" || name == "::1" || name == "localhost";
}

bool IsGoodToken(const std::string& token) {
  if (token.size() < 16 || token.size() > 128) return false;
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '-' && c != '_' && c != '.' && c != '~') return false;
  }
  return true;
}

std::string NewToken() {
  std::random_device source;  // /dev/urandom on Linux
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    uint32_t word = source();
    // Each 32-bit word gives eight digits, lowest four bits first, so 0x1234ABCD becomes
    // "dcba4321"; four words make the 32 characters.
    for (int j = 0; j < 8; ++j, word >>= 4) token += kDigits[word & 0xF];
  }
  return token;
}

bool SameToken(const std::string& given, const std::string& expected) {
  // Every byte of the expected token is looked at whatever the given one holds.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A zero stands in past the end of a shorter token, which keeps the index in range; the length
    // test has already made the result false.
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
    difference |= other ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::string BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size()) return "";
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return "";
  std::size_t at = kScheme.size();
  if (authorization[at] != ' ') return "";
  while (at < authorization.size() && authorization[at] == ' ') ++at;
  std::string_view token = authorization.substr(at);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

std::string OneTimeCodes::Issue() {
  std::string code = NewToken();
  std::lock_guard lock(mutex_);
  if (codes_.size() >= kMostCodes) codes_.pop_front();
  codes_.push_back(code);
  return code;
}

bool OneTimeCodes::Redeem(const std::string& code) {
  std::lock_guard lock(mutex_);
  // Every code is compared, whichever matches.
  std::size_t found = codes_.size();
  for (std::size_t i = 0; i < codes_.size(); ++i)
    if (SameToken(code, codes_[i])) found = i;
  if (found == codes_.size()) return false;
  codes_.erase(codes_.begin() + static_cast<std::ptrdiff_t>(found));
  return true;
}

bool Gate::Shows(const RequestFacts& request) const {
  return token_.empty() || (!request.token.empty() && SameToken(request.token, token_));
}

std::optional<Refusal> Gate::Check(const RequestFacts& request, Access access) const {
  if (token_.empty() && !IsLoopback(HostOf(request.host)))
    return Refusal{403, "this panel answers only to a loopback host name (127.0.0.1, localhost, [::1])",
                   "host"};
  if (access == Access::kPage) return std::nullopt;
  if (access != Access::kExchange && !token_.empty()) {
    if (request.token.empty())
      return Refusal{401, "this panel needs its token: open the URL that quorvin serve printed", "no_token"};
    if (!SameToken(request.token, token_)) return Refusal{401, "wrong token", "wrong_token"};
  }
  const std::string site = Lower(request.fetch_site);
  if (site == "cross-site" || site == "same-site")
    return Refusal{403, "requests from another site's page are refused", "cross_site"};
  if (access == Access::kRead) return std::nullopt;
  if (request.method != "POST") return Refusal{405, "this request must be a POST of JSON", "method"};
  if (!request.origin.empty() && request.origin != "http://" + request.host)
    return Refusal{403, "cross-origin request refused (Origin " + request.origin + ")", "cross_origin"};
  // The media type itself, before any parameter ("application/json; charset=utf-8"), and nothing like it.
  std::string media = Lower(request.content_type.substr(0, request.content_type.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  if (media != "application/json")
    return Refusal{415, "the body must be JSON (Content-Type: application/json)", "content_type"};
  return std::nullopt;
}

}  // namespace tool::serve
