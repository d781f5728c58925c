// The panel server's rules of admission, in-process: listening addresses, loopback, tokens, one-time codes,
// the token file's rule, what the gate lets through, and the shape a JSON body may have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quorvin/serve/access.h"
#include "tools/quorvin/serve/json_shape.h"
#include "tools/quorvin/serve/token_file.h"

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

TEST(Gate, WithATokenEveryRequestButThePagesFilesAndTheExchangeCarriesIt) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const Gate gate(token);
  struct Case {
    RequestFacts request;
    Access access;
    int status;  // 0: admitted
    const char* reason;
  };
  const Case cases[] = {
      {{"GET", "lab-pc:8080", "", "", "", ""}, Access::kPage, 0, ""},  // the page holds no secret
      {{"GET", "evil.example", "", "cross-site", "", ""}, Access::kPage, 0, ""},
      {{"GET", "lab-pc:8080", "", "", "", ""}, Access::kRead, 401, "no_token"},
      {{"GET", "lab-pc:8080", "", "", "", "wrong"}, Access::kRead, 401, "wrong_token"},
      {{"GET", "lab-pc:8080", "", "", "", token}, Access::kRead, 0, ""},
      {Post("lab-pc:8080", "http://lab-pc:8080", token), Access::kChange, 0, ""},
      {Post("lab-pc:8080", "http://evil.example", token), Access::kChange, 403, "cross_origin"},
      {Post("lab-pc:8080", "http://lab-pc:8080"), Access::kChange, 401, "no_token"},
      // The code's exchange needs no token, and is a POST of JSON from the panel's own origin.
      {Post("lab-pc:8080", "http://lab-pc:8080"), Access::kExchange, 0, ""},
      {Post("lab-pc:8080", ""), Access::kExchange, 0, ""},
      {Post("lab-pc:8080", "http://evil.example"), Access::kExchange, 403, "cross_origin"},
      {{"POST", "lab-pc:8080", "", "cross-site", "application/json", ""},
       Access::kExchange,
       403,
       "cross_site"},
      {{"GET", "lab-pc:8080", "", "", "", ""}, Access::kExchange, 405, "method"},
      {{"POST", "lab-pc:8080", "", "", "text/plain", ""}, Access::kExchange, 415, "content_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " Origin " + c.request.origin + " token " + c.request.token);
    const auto refusal = gate.Check(c.request, c.access);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    EXPECT_EQ(std::string(refusal ? refusal->reason : ""), c.reason);
  }
  EXPECT_TRUE(gate.Shows({"GET", "lab-pc", "", "", "", token}));
  EXPECT_FALSE(gate.Shows({"GET", "lab-pc", "", "", "", "wrong"}));
  EXPECT_FALSE(gate.Shows({"GET", "lab-pc", "", "", "", ""}));
  EXPECT_TRUE(Gate("").Shows({"GET", "127.0.0.1", "", "", "", ""}));
}

TEST(Token, BearerSchemeInAnyCase) {
  struct Case {
    const char* header;
    const char* token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},     {"bearer abc", "abc"}, {"BEARER abc", "abc"},
      {"bEaReR   abc  ", "abc"}, {"Bearer", ""},        {"Bearer ", ""},
      {"Bearerabc", ""},         {"Basic abc", ""},     {"", ""},
      {" Bearer abc", ""},       {"Bear abc", ""},      {"Bearer\tabc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tool::serve::BearerToken(c.header), c.token) << c.header;
}

TEST(Token, OneTimeCodesWorkOnce) {
  tool::serve::OneTimeCodes codes;
  const std::string first = codes.Issue(), second = codes.Issue();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(codes.Redeem(""));
  EXPECT_FALSE(codes.Redeem(first.substr(0, 31)));
  EXPECT_TRUE(codes.Redeem(second));
  EXPECT_FALSE(codes.Redeem(second));
  EXPECT_TRUE(codes.Redeem(first));
  EXPECT_FALSE(codes.Redeem(first));
  // At most kMostCodes wait: the oldest goes first.
  const std::string oldest = codes.Issue();
  for (std::size_t i = 0; i < tool::serve::OneTimeCodes::kMostCodes; ++i) codes.Issue();
  EXPECT_FALSE(codes.Redeem(oldest));
}

TEST(TokenFile, RefusedAsSshRefusesAKey) {
  struct Case {
    unsigned mode, owner, caller;
    const char* words;  // "" admitted
  };
  const Case cases[] = {
      {0100600, 1000, 1000, ""},
      {0100400, 1000, 1000, ""},
      {0100600, 0, 1000, ""},  // root's
      {0100644, 1000, 1000, "mode 0644): chmod 600 /t"},
      {0100640, 1000, 1000, "chmod 600"},
      {0100604, 1000, 1000, "chmod 600"},
      {0100660, 1000, 1000, "chmod 600"},
      {0100610, 1000, 1000, "chmod 600"},
      {0100600, 65534, 1000, "belongs to uid 65534, not to you (uid 1000) or root"},
      {0100600, 1000, 0, "belongs to uid 1000"},
  };
  for (const Case& c : cases) {
    const std::string refusal = tool::serve::TokenFileRefusal("/t", c.mode, c.owner, c.caller);
    if (*c.words == '\0')
      EXPECT_EQ(refusal, "") << std::oct << c.mode;
    else
      EXPECT_NE(refusal.find(c.words), std::string::npos) << refusal;
  }
}

TEST(JsonShape, DepthAndValuesAreBounded) {
  struct Case {
    std::string text;
    const char* words;  // "" admitted
  };
  const Case cases[] = {
      {R"({"samples": [1, 2, 3]})", ""},
      {std::string(32, '[') + std::string(32, ']'), ""},
      {std::string(33, '[') + std::string(33, ']'), "nests deeper than 32 levels"},
      {std::string(500000, '[') + std::string(500000, ']'), "nests deeper than 32 levels"},
      {R"({"a": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", ""},   // brackets in a string are text
      {R"({"a": "\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", ""},  // so after an escaped quote
      {"[" + std::string(65999 * 2, ',') + "]", "more than 66000 values"},
      {"[" + std::string(65998, ',') + "]", ""},
      {"{}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string refusal = tool::serve::JsonShapeRefusal(c.text);
    if (*c.words == '\0')
      EXPECT_EQ(refusal, "") << c.text.substr(0, 60);
    else
      EXPECT_NE(refusal.find(c.words), std::string::npos) << c.text.substr(0, 60) << ": " << refusal;
  }
}

}  // namespace
