// The panel server's rules of admission, in-process: listening addresses, loopback, tokens, and what the
// gate lets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quorvin/serve/access.h"

namespace {

using tool::serve::Access;
using tool::serve::Gate;
using tool::serve::RequestFacts;

TEST(Listen, AddressesAndPorts) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:65535", true, "::1", 65535},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"127.0.0.1", false, "", 0},
      {":8080", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"host name:80", false, "", 0},
      {"127.0.0.1:999999", false, "", 0},
      {"a/b:80", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = tool::serve::ParseListen(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(Listen, OnlyTheUsualLoopbackNamesNeedNoToken) {
  for (const char* host : {"127.0.0.1", "::1", "localhost", "LOCALHOST"})
    EXPECT_TRUE(tool::serve::IsLoopback(host));
  for (const char* host :
       {"127.0.0.2", "0.0.0.0", "::", "192.168.1.5", "localhost.evil.example", "127.0.0.1.nip.io"})
    EXPECT_FALSE(tool::serve::IsLoopback(host)) << host;
}

TEST(Token, GeneratedTokensAreGoodAndDiffer) {
  const std::string a = tool::serve::NewToken(), b = tool::serve::NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(tool::serve::IsGoodToken(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(tool::serve::IsGoodToken("short"));
  EXPECT_FALSE(tool::serve::IsGoodToken("has a blank in it!"));
  EXPECT_FALSE(tool::serve::IsGoodToken("sixteen-chars&amp"));
  EXPECT_FALSE(tool::serve::IsGoodToken(std::string(129, 'a')));
  EXPECT_TRUE(tool::serve::IsGoodToken("Good_token-1.2~x"));
}

TEST(Token, Comparison) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(tool::serve::SameToken(token, token));
  for (const std::string& other : {std::string(""), token.substr(0, 31), token + "0", "x" + token.substr(1),
                                   token.substr(0, 31) + "x", std::string(32, '\0')})
    EXPECT_FALSE(tool::serve::SameToken(other, token)) << other;
}

RequestFacts Post(const std::string& host, const std::string& origin, const std::string& token = "") {
  return {"POST", host, origin, "", "application/json", token};
}

TEST(Gate, WithoutATokenOnlyLoopbackHostNames) {
  const Gate gate("");
  struct Case {
    RequestFacts request;
    Access access;
    int status;  // 0: admitted
  };
  const Case cases[] = {
      {{"GET", "127.0.0.1:8080", "", "", "", ""}, Access::kPage, 0},
      {{"GET", "localhost:8080", "", "none", "", ""}, Access::kRead, 0},
      {{"GET", "[::1]:8080", "", "same-origin", "", ""}, Access::kRead, 0},
      {{"GET", "evil.example:8080", "", "", "", ""}, Access::kPage, 403},  // DNS rebinding
      {{"GET", "127.0.0.1.evil.example", "", "", "", ""}, Access::kRead, 403},
      {{"GET", "", "", "", "", ""}, Access::kRead, 403},  // no Host
      {{"GET", "127.0.0.1:8080", "", "cross-site", "", ""}, Access::kRead, 403},
      {{"GET", "127.0.0.1:8080", "", "same-site", "", ""}, Access::kRead, 403},
      {{"GET", "127.0.0.1:8080", "", "cross-site", "", ""}, Access::kPage, 0},  // a link to the panel
      {Post("127.0.0.1:8080", "http://127.0.0.1:8080"), Access::kChange, 0},
      {Post("127.0.0.1:8080", ""), Access::kChange, 0},  // not from a browser
      {Post("127.0.0.1:8080", "http://evil.example"), Access::kChange, 403},
      {Post("127.0.0.1:8080", "http://127.0.0.1:9999"), Access::kChange, 403},
      {Post("127.0.0.1:8080", "https://127.0.0.1:8080"), Access::kChange, 403},
      {Post("127.0.0.1:8080", "null"), Access::kChange, 403},
      {{"GET", "127.0.0.1:8080", "", "", "application/json", ""}, Access::kChange, 405},
      {{"POST", "127.0.0.1:8080", "", "", "text/plain", ""}, Access::kChange, 415},
      {{"POST", "127.0.0.1:8080", "", "", "", ""}, Access::kChange, 415},
      {{"POST", "127.0.0.1:8080", "", "", "Application/JSON; charset=utf-8", ""}, Access::kChange, 0},
      {{"POST", "127.0.0.1:8080", "", "", "application/jsonx", ""}, Access::kChange, 415},  // not JSON at all
      {{"POST", "127.0.0.1:8080", "", "", "application/json-patch+json", ""}, Access::kChange, 415},
      {{"POST", "127.0.0.1:8080", "", "", "application/json ; charset=utf-8", ""}, Access::kChange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " Host " + c.request.host + " Origin " + c.request.origin);
    const auto refusal = gate.Check(c.request, c.access);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
  }
}

TEST(Gate, WithATokenEveryRequestCarriesIt) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const Gate gate(token);
  EXPECT_EQ(gate.Check({"GET", "lab-pc:8080", "", "", "", ""}, Access::kPage)->status, 401);
  EXPECT_EQ(gate.Check({"GET", "lab-pc:8080", "", "", "", "wrong"}, Access::kRead)->status, 403);
  EXPECT_FALSE(gate.Check({"GET", "lab-pc:8080", "", "", "", token}, Access::kRead));
  EXPECT_FALSE(gate.Check(Post("lab-pc:8080", "http://lab-pc:8080", token), Access::kChange));
  EXPECT_EQ(gate.Check(Post("lab-pc:8080", "http://evil.example", token), Access::kChange)->status, 403);
}

}  // namespace
