// Who may talk to the panel server: the listening address, the token, the one-time codes of the printed URL,
// and the checks every request passes before it reaches the instrument. Functions over strings, so that they
// are tested without sockets.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tool::serve {

struct ListenAddress {
  std::string host;  // as given, without the brackets of an IPv6 literal
  int port = 0;      // 0: any free port
};
// "HOST:PORT" or "[IPv6]:PORT"; nullopt when it is neither or the port is outside 0-65535.
std::optional<ListenAddress> ParseListen(const std::string& text);

// The addresses that need no token: 127.0.0.1, ::1 and localhost. Every other address, the rest of
// 127.0.0.0/8 included, needs one: a narrow rule errs on the safe side.
bool IsLoopback(const std::string& host);

// A token fit for a URL: 16 to 128 characters from A-Z a-z 0-9 - _ . ~
bool IsGoodToken(const std::string& token);
// 32 hexadecimal characters from the system's random source.
std::string NewToken();
// Compares in a time that depends on the lengths only, not on where the first difference is.
bool SameToken(const std::string& given, const std::string& expected);
// The token of an Authorization header of the Bearer scheme (the scheme's name in any case, one or more
// blanks after it); "" for any other header.
std::string BearerToken(std::string_view authorization);

// The codes that the printed URL and every later "another panel" URL carry: each is exchanged once for the
// token (POST /api/token) and is void from then on, so that a browser's history holds nothing that still
// works. At most kMostCodes wait at once; a new one pushes out the oldest. Safe from any thread.
class OneTimeCodes {
 public:
  static constexpr std::size_t kMostCodes = 16;
  // A new code: 32 hexadecimal characters from the system's random source.
  std::string Issue();
  // True once for a code Issue gave, false for any other (compared as SameToken compares).
  bool Redeem(const std::string& code);

 private:
  std::mutex mutex_;
  std::deque<std::string> codes_;
};

// The request as the checks see it.
struct RequestFacts {
  std::string method;
  std::string host;          // the Host header ("" when missing)
  std::string origin;        // the Origin header ("" when missing)
  std::string fetch_site;    // Sec-Fetch-Site ("" when missing)
  std::string content_type;  // Content-Type ("" when missing)
  std::string token;         // from "Authorization: Bearer T" ("" when none)
};

struct Refusal {
  int status;
  std::string error;
  const char* reason;  // why, as a label of /metrics: "no_token", "wrong_token", "cross_site"...
};

enum class Access {
  kPage,      // the page's own files, which hold no secret: reached by a link from anywhere, no token
  kExchange,  // a one-time code for the token: a POST of JSON from the panel's own origin, no token
  kRead,      // an API read: not from another site's page
  kChange,    // changes the instrument: a POST of JSON from the panel's own origin
};

// What the server admits. Without a token (a loopback listener started without one) the Host header must
// name a loopback address, which defeats DNS rebinding; with one, every request but the page's files and
// the code's exchange must carry it.
class Gate {
 public:
  explicit Gate(std::string token) : token_(std::move(token)) {}
  std::optional<Refusal> Check(const RequestFacts& request, Access access) const;
  // Whether the request carries the server's token (always, for a server without one).
  bool Shows(const RequestFacts& request) const;
  const std::string& token() const { return token_; }

 private:
  std::string token_;
};

}  // namespace tool::serve
