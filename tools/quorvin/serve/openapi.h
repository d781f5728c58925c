// The HTTP API as an OpenAPI 3.1 document, served at GET /api/openapi.json and installed as
// share/quorvin/openapi.json. Which routes there are, their methods and what each admits are the server's
// route table (api.cpp); what each does is its entry in api_descriptions.json, keyed by method and path ("GET
// /api/meter") and embedded when the tool is built. The document is made from both, so that a route added to
// the table is in it at once.
#pragma once

#include <string>
#include <vector>

#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/serve/api.h"

namespace tool::serve {

struct OpenApi {
  Json document;
  // A route without a description ("GET /api/x has no description ..."), or a description without a route.
  std::vector<std::string> problems;
};
OpenApi MakeOpenApi();

// The document as served and installed, indented.
std::string OpenApiText();

// GET /api/openapi.json.
void OpenApiAnswer(Api& api, const Request& request, Response& response);

}  // namespace tool::serve
