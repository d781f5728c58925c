#include "tools/quorvin/serve/openapi.h"

#include <cctype>
#include <set>

#include "quorvin.h"  // QUORVIN_DEVICE_LIST_SIZE, QUORVIN_DOWNLOAD_MAX_SAMPLES
#include "tools/quorvin/layer/library_files.h"

namespace tool::serve {

extern const char* const kApiDescriptions;  // api_descriptions.json, embedded at build time

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool TakesSlot(const Json& operation) {
  for (const Json& parameter : operation.value("parameters", Json::array()))
    if (parameter.value("$ref", "") == "#/components/parameters/Slot") return true;
  return false;
}

// What the route table says of a route, beside its description: the refusals its access level and its body
// limit bring (a status the description names itself is left as it says).
void AddRefusals(const Route& route, Json& operation) {
  // The page's files and the code's exchange need no token; every other route does. (Set before `responses`
  // is taken: a new key may move the operation's others.)
  const bool open = route.access == Access::kPage || route.access == Access::kExchange;
  if (open) operation["security"] = Json::array();
  Json& responses = operation["responses"];
  std::vector<std::pair<std::string, std::string>> refusals;
  if (!open)
    refusals.emplace_back("401",
                          "No token or a wrong one: the page needs the printed URL, a script "
                          "Authorization: Bearer T");
  if (route.access != Access::kPage) refusals.emplace_back("403", "A request from another site's page");
  std::string bad;
  if (TakesSlot(operation)) bad = "No instrument the server can reach at that slot";
  if (route.access == Access::kChange || route.access == Access::kExchange) {
    bad += std::string(bad.empty() ? "" : "; ") + "a body that is not the JSON object this request takes";
    refusals.emplace_back("415", "A body that is not JSON (Content-Type: application/json)");
  }
  if (!bad.empty()) refusals.emplace_back("400", bad);
  refusals.emplace_back("413", route.largest_body == 0
                                   ? "A body: this request takes none"
                                   : "A body of more than " + std::to_string(route.largest_body) +
                                         " bytes, refused before it is read");
  for (const auto& [status, description] : refusals) {
    if (responses.contains(status)) continue;
    const char* reference =
        status == "401" ? "#/components/responses/Unauthorized" : "#/components/responses/Refused";
    responses[status] = {{"$ref", reference}, {"description", description}};
  }
}

}  // namespace

OpenApi MakeOpenApi() {
  Json given = Json::parse(kApiDescriptions);
  // The limits the descriptions' schemas hold are the public header's, set here rather than written there.
  given.at("components").at("parameters").at("Slot").at("schema")["maximum"] = QUORVIN_DEVICE_LIST_SIZE - 1;
  given.at("routes")
      .at("POST /api/generator/waveform")
      .at("requestBody")
      .at("content")
      .at("application/json")
      .at("schema")
      .at("properties")
      .at("samples")["maxItems"] = QUORVIN_DOWNLOAD_MAX_SAMPLES;
  const Json& descriptions = given.at("routes");
  OpenApi api;
  Json paths = Json::object();
  std::set<std::string> described;
  for (const Route& route : Routes()) {
    const std::string key = std::string(route.method) + " " + route.path;
    if (!descriptions.contains(key)) {
      api.problems.push_back(key + " has no description in tools/quorvin/serve/api_descriptions.json");
      continue;
    }
    described.insert(key);
    Json operation = descriptions.at(key);
    AddRefusals(route, operation);
    if (operation.contains("requestBody") && route.largest_body > 0)
      operation["requestBody"]["description"] =
          "At most " + std::to_string(route.largest_body) + " bytes of JSON";
    paths[route.path][Lower(route.method)] = operation;
  }
  for (const auto& item : descriptions.items())
    if (described.count(item.key()) == 0)
      api.problems.push_back(item.key() + " is described, but the server has no such route");

  Json info = given.at("info");
  info["version"] = ToolVersion();
  api.document = {{"openapi", "3.1.0"},
                  {"info", info},
                  {"servers", given.at("servers")},
                  {"tags", given.at("tags")},
                  {"security", Json::array({{{"token", Json::array()}}})},
                  {"paths", paths},
                  {"components", given.at("components")}};
  return api;
}

std::string OpenApiText() {
  return MakeOpenApi().document.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

void OpenApiAnswer(Api&, const Request&, Response& response) {
  static const std::string text = OpenApiText();  // the same for the server's whole life
  response.content_type = "application/json";
  response.body = text;
}

}  // namespace tool::serve
