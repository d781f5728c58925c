// The way into the panel: the printed URL carries a one-time code, never the token. The page exchanges the
// code for the token (POST /api/token), keeps the token in its own tab's sessionStorage, which only its own
// origin (scheme, host and port) can read, and sends it as Authorization: Bearer; the code is void from then
// on. A panel already in gives a fresh one-time URL for another (POST /api/code), and so does the server when
// asked (SIGUSR1 on Linux: it prints one more URL). No cookie carries the token: browsers send cookies to
// every port of a host, another account's server on the same machine included.
//
//   POST /api/token   {"code": C} -> {"token": T}; 403 for a code that is not one of the server's (or that
//                     was used already). Needs no token (it is how the page gets one).
//   POST /api/code    {} -> {"code": C, "url": "http://127.0.0.1:PORT/#code=C"}; needs the token.
#pragma once

#include <string>

#include "tools/quorvin/serve/api.h"

namespace tool::serve {

// The panel's URL carrying `code` (in the fragment, which the browser never sends to any server, and which
// the page removes from the address bar and the history entry once it has exchanged it); `base` as is
// without a code.
std::string PanelUrl(const std::string& base, const std::string& code);

void TokenForCode(Api& api, const Request& request, Response& response);
void NewCode(Api& api, const Request& request, Response& response);

}  // namespace tool::serve
