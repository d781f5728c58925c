#include "tools/quorvin/serve/keys.h"

namespace tool::serve {
namespace {

constexpr std::size_t kKeyBody = 512;

}  // namespace

std::string PanelUrl(const std::string& base, const std::string& code) {
  return code.empty() ? base : base + "#code=" + code;
}

void TokenForCode(Api& api, const Request& request, Response& response) {
  const nlohmann::json body = ParseObject(request, kKeyBody);
  OnlyFields(body, {"code"});
  if (!body.contains("code") || !body["code"].is_string())
    throw BadRequest{400, "\"code\" must be the code of the URL that quorvin serve printed"};
  if (!api.codes.Redeem(body["code"].get<std::string>()))
    throw BadRequest{403,
                     "this code is void: each works once. A panel that is open gives another (another "
                     "panel), so does the server on SIGUSR1, or paste the token"};
  SendJson(response, {{"token", api.token}});
}

void NewCode(Api& api, const Request& request, Response& response) {
  OnlyFields(ParseObject(request, kKeyBody), {});
  const std::string code = api.token.empty() ? "" : api.codes.Issue();
  SendJson(response, {{"code", code}, {"url", PanelUrl(api.url, code)}});
}

}  // namespace tool::serve
