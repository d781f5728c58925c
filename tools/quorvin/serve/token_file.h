// The token file of --token-file, read as ssh reads a private key: a regular file that only its owner may
// read or write, owned by the account that runs the server or by root. Only its first line counts, and no
// more than kTokenFileBytes of it are ever read (so that /dev/zero or a huge file costs nothing).
#pragma once

#include <cstddef>
#include <string>

namespace tool::serve {

// The longest token (128 characters) and its line's end.
inline constexpr std::size_t kTokenFileBytes = 129;

// What is wrong with a token file of `mode` (the st_mode bits) owned by `owner` for a server run by
// `caller`, with the fix; "" when nothing is.
std::string TokenFileRefusal(const std::string& path, unsigned mode, unsigned owner, unsigned caller);

// The token on the first line of `path`, blanks and a carriage return at its end removed. Throws
// tool::Failure (exit code 2) for a file that cannot be read or that breaks the rule above. On Windows the
// rule about who may read it is the folder's (the user's profile), not checked here.
std::string ReadTokenFile(const std::string& path);

}  // namespace tool::serve
